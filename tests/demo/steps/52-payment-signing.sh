#!/usr/bin/env bash
# Payment signing on the emulated card: a version 2 payment message of three payments, signed by
# the payment server (test PKI, OCSP responder on loopback), is hashed and signed through
# CryptSignHash. The payment confirmation dialog "Auth_DlgBox_EP" is paged through, the PIN is
# entered once on the PIN-pad reader's keys and once typed into the dialog on a plain reader,
# the card signs each payment, and the response is read as the server reads it and checked with
# the card's certificate.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/run_case.sh
. "$HERE/../lib/run_case.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# The dialog's pictures of this run only.
rm -f "$BIN"/../screenshots/payment_card_*.png "$BIN"/../screenshots/payment_typed_*.png
for run in PaymentSigning.ThreePaymentsConfirmedOnThePinPadAreSignedOneByOne \
           TypedPinPayment.ThreePaymentsConfirmedWithATypedPinAreSigned; do
  run_case zorvak_csp_provider_tests "$run"
  printf '%s\n' "$case_output" | sed -n 's/^signed: /  /p'
done
echo "Payments confirmed in the dialog are signed one by one on the card; the server side verifies every signature."
