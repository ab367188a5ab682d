# shellcheck shell=bash
# Shared by the demo steps of the browser host (sourced): a browser whose program carries a
# signature the machine trusts, and one framed request sent through the host.

# vumo_signed_browser WORK: makes a code-signing root, trusts it in the machine's Root store and
# signs a stand-in browser with it; prints nothing but the signature check. The browser is
# WORK/browser/chrome.
vumo_signed_browser() {
  local work=$1
  mkdir -p "$work/browser"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Demo Code Signing Root" \
    -keyout "$work/root.key" -out "$work/root.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Demo Browser Maker" \
    -keyout "$work/signer.key" -out "$work/signer.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$work/signer.ext"
  openssl x509 -req -in "$work/signer.csr" -CA "$work/root.pem" -CAkey "$work/root.key" -CAcreateserial \
    -days 30 -extfile "$work/signer.ext" -out "$work/signer.pem" 2>/dev/null
  "$BIN/zcertutil" -addstore Root "$work/root.pem" >/dev/null
  cp "$BIN/vumo_fake_browser" "$work/browser/chrome"
  "$BIN/zcertutil" -signfile "$work/signer.key" "$work/signer.pem" "$work/browser/chrome" >/dev/null
  "$BIN/zcertutil" -verifyfile "$work/browser/chrome"
}

# vumo_ask BROWSER JSON: sends one request framed as a browser frames it (4 bytes of length,
# little-endian, then the text) through the host started by BROWSER; prints the reply's text.
vumo_ask() {
  local browser=$1 request=$2
  python3 -c 'import struct, sys; t = sys.argv[1].encode(); sys.stdout.buffer.write(struct.pack("<I", len(t)) + t)' "$request" |
    "$browser" "$BIN/vumo" |
    python3 -c '
import struct, sys
data = sys.stdin.buffer.read()
if len(data) < 4:
    sys.exit("no reply from the host")
(length,) = struct.unpack("<I", data[:4])
if length != len(data) - 4:
    sys.exit("reply framed as %d bytes, %d received" % (length, len(data) - 4))
sys.stdout.write(data[4:].decode() + "\n")'
}
