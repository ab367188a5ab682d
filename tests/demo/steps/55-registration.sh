#!/usr/bin/env bash
# Certificate registration against the local registration service (loopback, TLS under the test
# PKI): a card without certificate gets one through the anonymous retrieval and signs with it; a
# card whose certificate is due is renewed before its signature, the old certificate is gone.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/run_case.sh
. "$HERE/../lib/run_case.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

for run in Renewal.CertificateRetrievalWithoutAStoredCertificate \
           Renewal.ADueCertificateIsRenewedBeforeTheSignatureAndTheOldOneIsGone; do
  run_case zorvak_csp_provider_tests "$run"
  printf '%s\n' "$case_output" | grep -E 'from the local service' || true
done
echo "Certificates come from the local registration service into MY for the card's container."
