#!/usr/bin/env bash
# The client module as a business application uses it: a plain C program linked only against
# the module begins a session (the user is logged in at the bank's identity provider through the
# browser), sends an XML request document with an attachment to the document server and gets the
# response document and the returned files. The bank's side runs on this machine: an identity
# provider and the document-server simulator over TLS under a local CA, with the installation's
# settings (CA file, addresses, a signed schema cabinet). The desktop's browser is a stand-in
# found on PATH as xdg-open that is already signed in and follows the provider's redirect.
# Then the same session through the module's COM automation server, created by its ProgID.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"
export QT_QPA_PLATFORM=offscreen

work="$ZORVAK_MACHINE_ROOT/client-module-demo"
mkdir -p "$work/desktop" "$work/exchange" "$work/logs"

services_pid=
cleanup() {
  if [ -n "$services_pid" ]; then kill "$services_pid" 2>/dev/null || true; wait "$services_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
"$BIN/qel_demo_services" "$work/services" > "$work/services.out" 2>&1 &
services_pid=$!
for _ in $(seq 200); do grep -q '^ready' "$work/services.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^ready' "$work/services.out" || { cat "$work/services.out" >&2; echo "the bank's side did not start" >&2; exit 1; }

"$BIN/zreg" add 'HKLM\Software\Zorvak\QEL_Module' /v LogDir /t REG_SZ /d "$work/logs/" /f >/dev/null
"$BIN/zreg" add 'HKCU\Software\Zorvak\QEL_Module' /v logActivated /t REG_DWORD /d 1 /f >/dev/null
# The user keeps the received files after the session (else they go with its end).
"$BIN/zreg" add 'HKCU\Software\Zorvak\QEL_Module' /v keepTempFiles /t REG_DWORD /d 1 /f >/dev/null
echo "The installation's settings of the client module for the environment prod:"
"$BIN/zreg" query 'HKLM\Software\Zorvak\QEL_Module\prod'

cat > "$work/desktop/xdg-open" <<OPEN
#!/bin/sh
# The user's browser, signed in at the provider already: it follows the redirect to the module.
to=\$(curl -s --cacert '$work/services/ca.pem' -o /dev/null -w '%{redirect_url}' "\$1") && curl -s -o /dev/null "\$to"
OPEN
chmod +x "$work/desktop/xdg-open"

cat > "$work/request.xml" <<'XML'
<?xml version="1.0"?>
<eBankingRequest xmlns="urn:zorvak:demo"><balance account="BE97001234567890"/></eBankingRequest>
XML
printf 'Invoice 2026-117: 1250.00 EUR\n' > "$work/invoice.txt"
echo
echo "The request document:"
cat "$work/request.xml"
# session PROGRAM: one whole session through PROGRAM (working folder, request, attachment);
# prints its lines, the response document and the returned files.
session() {
  local program=$1 out
  rm -rf "$work/exchange"; mkdir -p "$work/exchange"
  echo "\$ $program $work/exchange request.xml invoice.txt"
  out=$(PATH="$work/desktop:$PATH" timeout 60 "$BIN/$program" "$work/exchange" "$work/request.xml" "$work/invoice.txt" \
        2>"$work/session.err") || {
    printf '%s\n' "$out" >&2
    cat "$work/session.err" >&2
    echo "the session failed" >&2
    exit 1
  }
  printf '%s\n' "$out" | sed 's/^/  /'
  local response received
  response=$(printf '%s\n' "$out" | awk '/^response / {print $2}')
  echo "The response document:"
  cat "$response"; echo
  grep -q '<status>accepted</status>' "$response" || { echo "unexpected response" >&2; exit 1; }
  for received in $(printf '%s\n' "$out" | awk '/^received / {print $2}'); do
    echo "Returned file $(basename "$received"):"
    cat "$received"; echo
  done
}

echo
echo "A C program linked only against the module (libQEL_Module.so):"
session qel_c_session

echo
echo "The same through the module's COM automation server, registered with zregsvr and created by"
echo "its ProgID QELComWrapper.QEL_ComWrapperImpl:"
"$BIN/zregsvr" /s "$BIN/libQELComWrapper.so"
"$BIN/zreg" query 'HKCR\QELComWrapper.QEL_ComWrapperImpl' /s | sed -e '/^$/d' -e 's/^/  /'
session qel_com_session

kill -TERM "$services_pid"; wait "$services_pid" || true; services_pid=
echo
echo "What the document server received:"
grep -v '^ready' "$work/services.out" | sed 's/^/  /'
grep -q 'eBankingRequest' "$work/services.out" || { echo "the server saw no request document" >&2; exit 1; }
echo "The end of the login's log brisauth.log (the code and the tokens are nowhere in it):"
sed 's/^/  /' "$work/logs/brisauth.log" | tail -n 6
if grep -q -e 'demo-authorization-code' -e 'AT-demo-access-token' "$work/logs/brisauth.log"; then
  echo "the login's log holds the code or the token" >&2
  exit 1
fi

