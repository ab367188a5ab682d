#!/usr/bin/env bash
# An application outside the tree: the build installed into a prefix (the providers registered
# on a private machine, the install folder in the registry), a small program built against that
# prefix with find_package and with pkg-config, and each build signing on the emulated card
# through "Zorvak SC Cryptographic Provider 1" (PIN on the PIN pad), checked by OpenSSL.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$(cd "$BIN/.." && pwd)

work="$ZORVAK_MACHINE_ROOT/outside"
"$here/tests/outside/run" "$build" "$work" 2>&1 | grep -v -e '^QStandardPaths' -e 'does not support setting window masks'
echo "What the install put into the prefix (headers left out):"
(cd "$work/prefix" && find . -type f ! -path './include/*' | sort | sed 's/^\.\//  /')
