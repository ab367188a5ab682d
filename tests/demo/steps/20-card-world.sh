#!/usr/bin/env bash
# The card world: a private pcscd with our reader driver, a plain reader with the maker's card
# and two PIN-pad readers; a standard PC/SC tool sees it like any other reader.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
export ZORVAK_TESTBED_BIN="$BIN/testbed_world"

eval "$("$here/testbed/up" --demo-card 0)"
trap 'eval "$("$here/testbed/down")"' EXIT
echo "Private PC/SC service at $PCSCLITE_CSOCK_NAME"
echo "Readers as opensc-tool lists them:"
timeout 20 opensc-tool -l
echo "The card's answer to reset:"
timeout 20 opensc-tool -r 0 -a
