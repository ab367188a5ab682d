#!/usr/bin/env bash
# The export tool: the older suite's tools (stand-ins) export the counterparties and convert
# them into an XML file for upload, driven through the tool's window (offscreen).
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"

tools="$BIN/../testbed/legacy/bin"
drive="$ZORVAK_MACHINE_ROOT/drive_c"
install="$drive/Program Files/Zorvak/Ledgerkin"
mkdir -p "$install" "$drive/WQZ5/BIN" "$drive/Windows" "$drive/Users/demo/Documents/Exports"
cp "$tools/Paydex" "$install/Paydex.exe"
cp "$tools/Rekcli" "$install/Rekcli.exe"
printf '[Fake]\r\nLanguage=French\r\nDelayMs=400\r\n' > "$install/Paydex.script.ini"
: > "$drive/WQZ5/BIN/Zorvak.exe"
printf '[ZORVAK]\r\nDIRECTORY=C:\\WQZ5\r\n' > "$drive/Windows/win.ini"
echo "The older suite is installed (WIN.INI [ZORVAK] DIRECTORY=C:\\WQZ5); its export tool answers 'French'."

QT_QPA_PLATFORM=offscreen "$BIN/ledgerkin_demo" 'C:\Program Files\Zorvak\Ledgerkin' \
  'C:\Users\demo\Documents\Exports\counterparties' "$ZORVAK_MACHINE_ROOT/ledgerkin.png" 2>/dev/null

exports="$drive/Users/demo/Documents/Exports"
echo "The folder now holds: $(cd "$exports" && ls)"
echo "The file to upload:"
cat "$exports/counterparties.xml"
grep -q 'iban="BE97001234567890"' "$exports/counterparties.xml"
echo "The tools were started with these arguments:"
sed 's/^/  Paydex /' "$install/Paydex.calls"
sed 's/^/  Rekcli /' "$install/Rekcli.calls"
