#!/usr/bin/env bash
# Two kestro_natpeer users on 127.0.0.1 with both servers: direct after punching, and relayed
# when punching is off. Reads each user's RESULT line.
#   natpeer_loopback.sh RELAYD RENDEZVOUSD NATPEER
set -uo pipefail
RELAYD=$1 RENDEZVOUSD=$2 NATPEER=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
port_of() {
  for _ in $(seq 1 200); do
    p=$(grep -m1 -o 'listening on 127.0.0.1:[0-9]*' "$1" | sed 's/.*://')
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}
"$RELAYD" --listen 127.0.0.1:0 2>"$work/relay.err" & pids+=($!)
"$RENDEZVOUSD" --listen 127.0.0.1:0 2>"$work/rdv.err" & pids+=($!)
rp=$(port_of "$work/relay.err") || { echo "relay did not start"; exit 1; }
zp=$(port_of "$work/rdv.err") || { echo "rendezvous did not start"; exit 1; }
base=$((30000 + RANDOM % 20000))
run() { # expected-path extra-args...
  local want=$1; shift
  "$NATPEER" --name alice --peer bob --port $base --rendezvous 127.0.0.1:$zp --relay 127.0.0.1:$rp \
    --messages 300 --size 30000 --timeout 20 "$@" >"$work/a.out" 2>&1 &
  local a=$!
  "$NATPEER" --name bob --peer alice --port $((base + 1)) --rendezvous 127.0.0.1:$zp --relay 127.0.0.1:$rp \
    --messages 300 --size 30000 --timeout 20 "$@" >"$work/b.out" 2>&1
  wait $a
  paste -d'|' "$work/a.out" "$work/b.out"
  for f in a b; do
    grep -q "^RESULT path=$want peer=127.0.0.1:[0-9]* messages=300 bytes=[0-9]* ok$" "$work/$f.out" ||
      { echo "FAIL: $f did not end with path=$want"; exit 1; }
  done
  base=$((base + 2))
}
run direct
run relayed --no-punch
echo "ok: natpeer direct and relayed on loopback"
