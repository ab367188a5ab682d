#!/usr/bin/env bash
# The update agent for the user: zorcertupdate runs against the local registration service
# (loopback, TLS under the card CA in the machine's ROOT store). A card of that CA without a
# certificate goes into the plain reader; the agent's card monitor reads it, its worker asks the
# service, and within seconds the card's certificate is in the user's MY store.
# The agent runs its exchanges only while the host name resolves to an address other than
# loopback: it runs in a host-name namespace of its own named after a documentation address.
set -euo pipefail
: "${BIN:?set BIN to the bin folder of the build}"
: "${ZORVAK_MACHINE_ROOT:?set ZORVAK_MACHINE_ROOT to the demo machine}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
export ZORVAK_TESTBED_BIN="$BIN/testbed_world"
export QT_QPA_PLATFORM=offscreen

work="$ZORVAK_MACHINE_ROOT/update-agent"
mkdir -p "$work"
service_pid="" agent_pid="" world_up=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "$world_up" ] && eval "$("$here/testbed/down")" || true
}
trap cleanup EXIT

# The card CA (in the machine's ROOT store, as the administrator installs it), the environment's
# request-signing key, the key the service issues the card's certificate for, and the
# registration service on a free loopback port.
"$BIN/zorcertupdate_demo_ca" "$work/service"
"$BIN/zcertutil" -addstore ROOT "$work/service/ca.der" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$BIN/zorcertupdate_soak_service" "$work/service" "$port" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/service.log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/service.log")
[ -n "$url" ] || { cat "$work/service.log" >&2; echo "the registration service did not start" >&2; exit 1; }
echo "Registration service: $url"

# The installation's settings, as zreg shows them.
keys="$ZORVAK_MACHINE_ROOT/drive_c/ProgramData/Zorvak/keys"
logs="$ZORVAK_MACHINE_ROOT/drive_c/ProgramData/Zorvak/logs"
mkdir -p "$keys" "$logs"
cp "$work/service/environment.pem" "$keys/IDR_RC_PROD_KEY.pem"
winpath() { printf 'C:%s' "$(printf '%s' "$1" | sed "s|^$ZORVAK_MACHINE_ROOT/drive_c||; s|/|\\\\|g")"; }
suite='HKLM\Software\Zorvak\KRN'
"$BIN/zreg" add "$suite" /v system /t REG_SZ /d prod /f >/dev/null
"$BIN/zreg" add "$suite" /v IDR_RC_PROD_KEY /t REG_SZ /d "$(winpath "$keys/IDR_RC_PROD_KEY.pem")" /f >/dev/null
"$BIN/zreg" add "$suite" /v LogDir /t REG_SZ /d "$(winpath "$logs")\\" /f >/dev/null
"$BIN/zreg" add "$suite" /v LogLevel /t REG_DWORD /d 1 /f >/dev/null
"$BIN/zreg" add "$suite\\GetCertificate\\prod" /v URI /t REG_SZ /d "$url" /f >/dev/null
"$BIN/zreg" add "$suite\\GetCertificate\\prod" /v nb_days_bef_exp /t REG_DWORD /d 30 /f >/dev/null
"$BIN/zreg" add "$suite\\GetCertificate\\prod" /v check_freq /t REG_DWORD /d 24 /f >/dev/null
"$BIN/zreg" query "$suite" /s

# The provider registered as the install registers it: among what it registers are the maker's
# card types in the machine's card database, the only cards the agent looks for.
"$BIN/zregsvr" /s "$BIN/libzorvak_sc_csp1.so"

# The card world: one plain reader, no card yet.
eval "$("$here/testbed/up" --reader "Zorvak Test Reader")"
world_up=1
card_id=800044906331
"$BIN/testbed_card_profile" --out "$work/card-$card_id.json" --ca-key "$work/service/ca.key" --card-id "$card_id" \
  --key "$work/service/user.key" >/dev/null

echo "The user's MY store before:"
"$BIN/zcertutil" -user -store MY

# The agent, as the user's session starts it.
unshare --user --map-current-user --uts sh -c 'hostname 192.0.2.10 && exec "$0"' "$BIN/zorcertupdate" \
  >"$work/agent.out" 2>&1 &
agent_pid=$!
sleep 2
kill -0 "$agent_pid" || { cat "$work/agent.out" >&2; echo "the agent did not start" >&2; exit 1; }

echo "Card $card_id (no certificate yet) inserted at $(date -u +%T)"
"$BIN/testbed_world" insert 0 "$work/card-$card_id.json"
found=""
for _ in $(seq 60); do
  if "$BIN/zcertutil" -user -store MY | grep -q "$card_id"; then found=1; break; fi
  sleep 0.5
done
echo "The user's MY store at $(date -u +%T):"
"$BIN/zcertutil" -user -store MY
echo "The agent's trace ($logs), its last lines:"
cat "$logs"/* 2>/dev/null | grep -E '^[0-9]{2}/[0-9]{2}/[0-9]{4} ' | sed 's/^\([^-]*\)- [^:]*:[^:]*: /\1 /' | tail -n 25
record=$(find "$ZORVAK_MACHINE_ROOT/objects" -name "*zorcertupdate_ipc_*" 2>/dev/null | head -n 1)
if [ -n "$record" ]; then
  # The record is the first bytes of the mapping's 4096, at the end of the object's file.
  echo "The agent's shared record (zorcertupdate_ipc_$(id -un), $record):"
  python3 - "$record" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()[-4096:]
text = lambda a, n: data[a:a + n].split(b"\0")[0].decode("latin-1")
print("  detectionId=%d writeTime=%s detectionDate=%s fileId=%s detectedIds=%s" % (
    struct.unpack_from("<i", data, 0)[0], text(4, 16), text(20, 16) or "-", text(36, 16) or "-",
    text(52, 1024) or "-"))
PY
fi
[ -n "$found" ] || { echo "no certificate for card $card_id in MY" >&2; cat "$work/agent.out" >&2; exit 1; }
echo "The update agent registered the inserted card's certificate for the user."
