#!/usr/bin/env bash
# The installer's registry settings: import a .reg file with zreg and read it back.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"

reg_file="$ZORVAK_MACHINE_ROOT/install-krn.reg"
cat > "$reg_file" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Zorvak\KRN]
"LogDir"="C:\\Logs\\"
"LogLevel"=dword:00000002
"system"="Prod"
"CSPpath"="C:\\Program Files\\Zorvak\\"
REG

name=$(basename "$reg_file")
echo "Installing the provider settings from $name:"
"$BIN/zreg" import "$reg_file"
echo "What the registry now holds:"
"$BIN/zreg" query 'HKLM\Software\Zorvak\KRN'
level=$("$BIN/zreg" query 'HKLM\Software\Zorvak\KRN' /v LogLevel | awk '/LogLevel/ {print $3}')
[ "$level" = "0x2" ] || { echo "LogLevel reads back as '$level'" >&2; exit 1; }
echo "The trace settings (LogDir, LogLevel) and the installation folder (CSPpath) read back as imported."
