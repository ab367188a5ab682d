#!/usr/bin/env bash
# The CA certificate installer: a new root of the maker replaces its older namesakes in every
# store (batch and interactive runs), and the command line's edge cases end with the installer's
# exit codes. (A refused elevation, which leaves every root in place, is shown by Rootdrop's tests:
# the demo's private machine is its user's own.)
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"

common="$ZORVAK_MACHINE_ROOT/rootdrop-common"
mkdir -p "$common"
"$BIN/zreg" add 'HKLM\Software\Zorvak' /v CommonRoot /t REG_SZ /d "$common" /f >/dev/null
make_root() { # file serial
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
    -subj "/C=BE/O=Zorvak/CN=Zorvak Demo Root CA" -set_serial "$2" -days 3650 -outform DER -out "$1" 2>/dev/null
}
make_root "$common/old.cer" 0x0A1B2C3D4E5F60
make_root "$common/CA.CER" 0x22
for store in ROOT CA MY; do
  "$BIN/zcertutil" -user -addstore "$store" "$common/old.cer" >/dev/null
  "$BIN/zcertutil" -addstore "$store" "$common/old.cer" >/dev/null
done
echo "The older root (serial 0A1B2C3D4E5F60) is in the ROOT, CA and MY stores of the user and of the machine."

expect_code() { # expected, then the command
  local want=$1; shift
  set +e; "$@"; local got=$?; set -e
  echo "  exit code $got"
  [ "$got" = "$want" ] || { echo "expected exit code $want" >&2; exit 1; }
}

echo; echo "Interactive run: yes to the installation, no for the user's ROOT store, yes to the rest:"
printf 'y\nn\ny\ny\ny\ny\ny\n' | expect_code 0 "$BIN/Rootdrop" "/FILE:$common/CA.CER"

echo; echo "Batch run, as the control panel starts it:"
expect_code 0 "$BIN/Rootdrop" "/FILE:$common/CA.CER" "/LOGFILE:$common/Rootdrop.log" /BATCH
echo "  (nothing on the console); its log:"
sed 's/^/  log: /' "$common/Rootdrop.log"

echo; echo "The machine's ROOT store afterwards:"
"$BIN/zcertutil" -store ROOT
for args in "/FILE:" "/FILE:||" "/FILEX" "/batch"; do
  echo; echo "Rootdrop $args:"
  case "$args" in /FILE:*) want=0 ;; *) want=1 ;; esac
  expect_code "$want" "$BIN/Rootdrop" "$args"
done
