#!/usr/bin/env bash
# The browser host's eID side: the middleware's PKCS#11 module named in the registry, an eID card
# (an eID-like token of the testbed) behind it, and the holder's identity and address asked for
# through the built host by a browser whose program carries a trusted signature.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/vumo.sh
. "$HERE/../lib/vumo.sh"

work="$ZORVAK_MACHINE_ROOT/vumo-eid-demo"
mkdir -p "$work" "$ZORVAK_MACHINE_ROOT/drive_c/Logs"

module=
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -e "$candidate" ] && { module=$candidate; break; }
done
[ -n "$module" ] || { echo "SoftHSM2's PKCS#11 module is not installed (Debian package softhsm2)" >&2; exit 1; }

echo "An eID card in the reader: an eID-like token made in $work/token"
"$BIN/zorvak-eidtoken" --dir "$work/token" --optional-fields >/dev/null
export SOFTHSM2_CONF="$work/token/softhsm2.conf"
echo "The eID middleware's module, as the installation names it:"
"$BIN/zreg" add 'HKLM\Software\Zorvak\KRN' /v EidPkcs11Module /t REG_SZ /d "$module" /f >/dev/null
"$BIN/zreg" query 'HKLM\Software\Zorvak\KRN' /v EidPkcs11Module

echo
echo "The browser, signed with a code-signing certificate whose root the machine trusts:"
vumo_signed_browser "$work"

pretty() { python3 -c 'import json, sys; print(json.dumps(json.loads(sys.stdin.read()), indent=2, ensure_ascii=False))'; }
for method in getBeidCardOwnerId getBeidCardOwnerAddress; do
  request="{\"method\":\"$method\"}"
  echo
  echo "Sending $request to the host:"
  reply=$(vumo_ask "$work/browser/chrome" "$request")
  printf '%s\n' "$reply" | pretty
  code=$(printf '%s' "$reply" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("error_code"))')
  [ "$code" = 0 ] || { echo "$method answered error_code $code" >&2; exit 1; }
done
echo
echo "The host read the card's identity and address files through the middleware's module and answered them."
