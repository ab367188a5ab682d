#!/usr/bin/env bash
# The card-activation wizard as its user goes through it: a new card of the maker in a plain
# reader of the emulated card world, the activation service's stand-in on 127.0.0.1 (TLS under
# the test PKI), the wizard's window offscreen. The user types the letter's PIN, chooses a new
# one, agrees to the holder's data and takes the card out; every screen is photographed.
# (The wizard's own test mode asks the bank's activation host, which this machine cannot reach;
# pointing it at a local service is a switch of test builds only.)
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/run_case.sh
. "$HERE/../lib/run_case.sh"
export QT_QPA_PLATFORM=offscreen

shots=$(cd "$BIN/.." && pwd)/screenshots
rm -f "$shots"/kindler_ZOR_LAYER_[0-9][0-9]_*.png
run=Brandings/WholeActivation.FromReaderCheckToActivatedCard/0
run_case kindler_wizard_tests "$run"
echo "(the ZOR_LAYER branding)"
echo "The card went from \"new\" to activated: getToken, verifyToken and sendData reached the service,"
echo "and the wizard closed on its last screen. The screens the user saw, in order:"
found=0
for picture in "$shots"/kindler_ZOR_LAYER_[0-9][0-9]_*.png; do
  [ -e "$picture" ] || continue
  found=$((found + 1))
  echo "  screenshot: $picture"
done
[ "$found" -gt 0 ] || { echo "no screenshot was taken" >&2; exit 1; }
