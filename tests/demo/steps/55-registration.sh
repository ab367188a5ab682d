#!/usr/bin/env bash
# Certificate registration against the local registration service (loopback, TLS under the test
# PKI): a card without certificate gets one through the anonymous retrieval and signs with it; a
# card whose certificate is due is renewed before its signature, the old certificate is gone.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

for run in Renewal.CertificateRetrievalWithoutAStoredCertificate \
           Renewal.ADueCertificateIsRenewedBeforeTheSignatureAndTheOldOneIsGone; do
  out=$("$BIN/zorvak_csp_provider_tests" --gtest_filter="$run" 2>&1) || {
    printf '%s\n' "$out" | tail -n 30 >&2
    echo "FAILED: $run" >&2
    exit 1
  }
  echo "shown: $run"
  printf '%s\n' "$out" | grep -E 'from the local service' || true
done
echo "Certificates come from the local registration service into MY for the card's container."
