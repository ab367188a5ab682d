#!/usr/bin/env bash
# Installs the host manifests through which Chromium, Chrome and Firefox find the host, for
# one user (below HOME) or, with --system, for the machine.
#
#   install-manifests.sh [--system] <path of the vumo program>
#
# The extension ids come from CHROME_EXTENSION_ID and FIREFOX_EXTENSION_ID (the ids under which
# the service's extension is published); the defaults are placeholders to be replaced by them.
# Prints the path of every manifest written.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
system=0
if [ "${1:-}" = "--system" ]; then
  system=1
  shift
fi
program=${1:?usage: install-manifests.sh [--system] <path of the vumo program>}
case "$program" in
  /*) ;;
  *) echo "the program path must be absolute: $program" >&2; exit 2 ;;
esac
[ -x "$program" ] || { echo "not an executable program: $program" >&2; exit 2; }

chrome_id=${CHROME_EXTENSION_ID:-mkhlgofbejbnjocmhpjaclcjcmlncbdm}
firefox_id=${FIREFOX_EXTENSION_ID:-vumo@zorvak.extension}
# Chrome extension ids are 32 letters a-p; Firefox ids are an e-mail-like name or a {GUID}.
[[ "$chrome_id" =~ ^[a-p]{32}$ ]] || { echo "not a Chrome extension id: $chrome_id" >&2; exit 2; }
[[ "$firefox_id" =~ ^([A-Za-z0-9._+-]+@[A-Za-z0-9._-]+|\{[0-9A-Fa-f-]{36}\})$ ]] ||
  { echo "not a Firefox extension id: $firefox_id" >&2; exit 2; }

if [ $system -eq 1 ]; then
  chromium_dirs=(/etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts)
  firefox_dirs=(/usr/lib/mozilla/native-messaging-hosts)
else
  home=${HOME:?HOME is not set}
  chromium_dirs=("$home/.config/chromium/NativeMessagingHosts" "$home/.config/google-chrome/NativeMessagingHosts")
  firefox_dirs=("$home/.mozilla/native-messaging-hosts")
fi

# The program path goes into JSON text: escape backslashes and quotation marks.
json_path=$(printf '%s' "$program" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')

write_manifest() { # template, folder
  mkdir -p "$2"
  local target="$2/com.zorvak.vumo.json"
  sed -e "s|@VUMO_PATH@|$(printf '%s' "$json_path" | sed -e 's/[&|]/\\&/g')|" \
      -e "s|@CHROME_EXTENSION_ID@|$chrome_id|" \
      -e "s|@FIREFOX_EXTENSION_ID@|$firefox_id|" "$1" > "$target.tmp"
  chmod 644 "$target.tmp"
  mv -f "$target.tmp" "$target"
  echo "$target"
}

for d in "${chromium_dirs[@]}"; do write_manifest "$HERE/chromium.json.in" "$d"; done
for d in "${firefox_dirs[@]}"; do write_manifest "$HERE/firefox.json.in" "$d"; done
