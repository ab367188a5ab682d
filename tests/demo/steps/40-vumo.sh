#!/usr/bin/env bash
# The browser host: its manifests for Chromium/Chrome and Firefox in a user's home, and one
# "version" request sent through the built host by a browser whose program carries a trusted
# signature (a stand-in browser, signed here with a code-signing certificate whose root the
# machine trusts).
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/vumo.sh
. "$HERE/../lib/vumo.sh"
work="$ZORVAK_MACHINE_ROOT/vumo-demo"
mkdir -p "$work"

echo "Installing the host manifests into a home of the demo machine:"
export HOME="$ZORVAK_MACHINE_ROOT/home"
mkdir -p "$HOME"
"$SRC/vumo/manifests/install-manifests.sh" "$BIN/vumo"
echo "The Firefox manifest:"
cat "$HOME/.mozilla/native-messaging-hosts/com.zorvak.vumo.json"

echo
echo "A code-signing root trusted by the machine, and the browser signed with it:"
vumo_signed_browser "$work"

echo
echo "Sending {\"method\":\"version\"} to the host, started by the browser:"
mkdir -p "$ZORVAK_MACHINE_ROOT/drive_c/Logs" # the LogDir of the registry step
request='{"method":"version"}'
reply=$( { printf "\\x$(printf '%02x' ${#request})\\x00\\x00\\x00%s" "$request"; } |
         "$work/browser/chrome" "$BIN/vumo" | od -An -v -tx1 | tr -d ' \n')
length=$((16#${reply:0:2} + 256 * 16#${reply:2:2}))
text=$(printf '%s' "${reply:8}" | sed 's/../\\x&/g')
text=$(printf "$text")
echo "length bytes: ${reply:0:8} ($length)"
echo "reply:        $text"
[ "$text" = '{"error_code":0,"response":{"version":"2.0"}}' ] || { echo "unexpected reply" >&2; exit 1; }
[ "$length" -eq 45 ] || { echo "unexpected length $length" >&2; exit 1; }
if ls "$ZORVAK_MACHINE_ROOT"/drive_c/Logs/vumo_*.log >/dev/null 2>&1; then
  echo "The host's log:"
  tail -n 4 "$ZORVAK_MACHINE_ROOT"/drive_c/Logs/vumo_*.log
fi
echo "The signed browser passed the caller check in production and the host answered \"version\"."
