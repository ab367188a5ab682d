#!/usr/bin/env bash
# The provider on the maker's card: a program acquires "Zorvak SC Cryptographic Provider 1"
# through the CryptoAPI, the PIN is entered on a PIN-pad reader (scripted keypad) or typed into
# the provider's PIN dialog, the card signs, and OpenSSL checks each signature with the card's
# certificate; a SIMPLEBLOB made for the card's key is decrypted on the card. Each run has its
# own machine and card world. The last run times one signature against the bare card commands.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

runs=$("$BIN/zorvak_csp_provider_tests" --gtest_list_tests \
         --gtest_filter='*SigningWithKeySize*:TypedPinSigning.ATypedPin*:*KeyImportWithPadding*:SignBenchmark.*' |
       awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
for run in $runs; do
  out=$("$BIN/zorvak_csp_provider_tests" --gtest_filter="$run" 2>&1) || {
    printf '%s\n' "$out" | tail -n 30 >&2
    echo "FAILED: $run" >&2
    exit 1
  }
  echo "shown: $run"
  printf '%s\n' "$out" | grep -iE 'ratio|per signature' || true
done
echo "Signatures made on the emulated card through the provider verify with OpenSSL; the card decrypts key blobs."
