#!/usr/bin/env bash
# The provider on the maker's card: a program acquires "Zorvak SC Cryptographic Provider 1"
# through the CryptoAPI, the PIN is entered on a PIN-pad reader (scripted keypad) or typed into
# the provider's PIN dialog, the card signs, and OpenSSL checks each signature with the card's
# certificate; a SIMPLEBLOB made for the card's key is decrypted on the card. Each run has its
# own machine and card world. The last run times one signature against the bare card commands.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/run_case.sh
. "$HERE/../lib/run_case.sh"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

runs=$("$BIN/zorvak_csp_provider_tests" --gtest_list_tests \
         --gtest_filter='*SigningWithKeySize*:TypedPinSigning.ATypedPin*:*KeyImportWithPadding*:SignBenchmark.*' |
       awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
for run in $runs; do
  run_case zorvak_csp_provider_tests "$run"
  printf '%s\n' "$case_output" | grep -iE 'ratio|per signature' || true
done
echo "Signatures made on the emulated card through the provider verify with OpenSSL; the card decrypts key blobs."
