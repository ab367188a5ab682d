#!/usr/bin/env bash
# Certificates: a test PKI made now, its card CA installed into the machine's ROOT store,
# listed as certutil lists it, and a library signed and checked with our signature format.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"

pki="$ZORVAK_MACHINE_ROOT/demo-pki"
"$BIN/zorvak-testpki" --out "$pki" --no-4096 >/dev/null
ca="$pki/ca/card-ca-2048.der"
echo "Test PKI made in $pki; installing $(basename "$ca") into the ROOT store:"
"$BIN/zcertutil" -addstore ROOT "$ca"
echo "The ROOT store now:"
"$BIN/zcertutil" -store ROOT

signer_key="$pki/ca/card-ca-2048.key.pem"
lib="$ZORVAK_MACHINE_ROOT/demo-signed.so"
cp "$BIN/libzorsoftcsp.so" "$lib"
echo "Signing $(basename "$lib") and checking its signature:"
"$BIN/zcertutil" -signfile "$signer_key" "$ca" "$lib"
"$BIN/zcertutil" -verifyfile "$lib"
echo "One changed byte is caught:"
printf 'x' | dd of="$lib" bs=1 seek=100 conv=notrunc status=none
if "$BIN/zcertutil" -verifyfile "$lib"; then
  echo "a modified library passed its check" >&2
  exit 1
fi
