#!/usr/bin/env bash
# The control panel: its test mode (`QuillbayControlPanel TEST_KRN en`, as the installation and
# the support desk start it) shows the connectivity dialog alone, with its test log; the dialog is
# driven offscreen against two servers on this machine, once with both servers up and once with
# one of them gone, and photographed; the result in the registry. Then the version window's
# reader table (readers, card ids, the PIN pad's firmware) read from the emulated card world,
# with its picture.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"
export QT_QPA_PLATFORM=offscreen

work="$ZORVAK_MACHINE_ROOT/control-panel-demo"
mkdir -p "$work" "$ZORVAK_MACHINE_ROOT/drive_c/Logs"

# listen NAME: a server on 127.0.0.1 that takes every connection; its port goes to work/NAME.port.
pids=()
listen() {
  python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = s.accept()
    c.close()' "$work/$1.port" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && return; sleep 0.05; done
  echo "the server $1 did not start" >&2
  exit 1
}
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
listen service
listen activation
service_port=$(cat "$work/service.port")
activation_port=$(cat "$work/activation.port")

panel='HKLM\Software\Zorvak\KRN\ControlPanel'
"$BIN/zreg" add 'HKLM\Software\Zorvak\KRN' /v LogDir /t REG_SZ /d 'C:\Logs\' /f >/dev/null
"$BIN/zreg" add "$panel\\prod\\Hosts" /v Host1 /t REG_SZ /d "localhost:$service_port" /f >/dev/null
"$BIN/zreg" add "$panel\\prod\\Hosts" /v Host2 /t REG_SZ /d "127.0.0.1:$activation_port" /f >/dev/null
echo "The hosts the installation lists for the environment prod:"
"$BIN/zreg" query "$panel\\prod\\Hosts"

log="$ZORVAK_MACHINE_ROOT/drive_c/Logs/ConnectivityTests.log"
results='HKCU\Software\Zorvak\KRN\ControlPanel\ConnectivityTestResults'
shots=$(cd "$BIN/.." && pwd)/screenshots
mkdir -p "$shots"
# The person at the test mode's dialog: the program's own start sequence in the test program
# `quillbay_dialog_driver` (a QApplication on the offscreen platform) photographs the dialog,
# prints its lines and clicks OK.
run_test() { # expected result (1 or 0)
  echo "\$ QuillbayControlPanel TEST_KRN en"
  local picture="$shots/quillbay_demo_test_mode_$1.png"
  timeout 120 "$BIN/quillbay_test_mode_driver" "$picture" TEST_KRN en 2>/dev/null | sed 's/^/  /' || true
  [ -s "$picture" ] || { echo "the connectivity dialog was not shown" >&2; exit 1; }
  echo "  screenshot: $picture"
  echo "Its test log ${log#"$ZORVAK_MACHINE_ROOT"/}:"
  sed -e '/^[[:space:]]*$/d' -e 's/^/  /' "$log"
  echo "The result in the registry:"
  "$BIN/zreg" query "$results"
  local got
  got=$("$BIN/zreg" query "$results" /v prod | awk '/prod/ {print $3}')
  [ "$got" = "0x$1" ] || { echo "the result for prod reads '$got', expected 0x$1" >&2; exit 1; }
}

echo
echo "Both servers up:"
run_test 1
echo
echo "The second server stopped:"
kill "${pids[1]}"; wait "${pids[1]}" 2>/dev/null || true
run_test 0

echo
echo "The version window's reader table, filled from a private card world (a plain reader with a"
echo "bank card, the maker's PIN pad with a card, PIN pads of other kinds):"
out=$("$BIN/quillbay_version_card_tests" --gtest_filter=VersionWindowReaders.CardIdsAndTheMakersFirmwareData 2>&1) || {
  printf '%s\n' "$out" | tail -n 30 >&2
  echo "the reader table could not be shown" >&2
  exit 1
}
printf '%s\n' "$out" | grep -E '^(Reader|.* \| )' | sed 's/^/  /'
printf '%s\n' "$out" | grep '^screenshot: '
