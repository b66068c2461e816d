#!/usr/bin/env bash
# The relay and rendezvous server programs as processes on 127.0.0.1:
#   server_programs.sh RELAYD RENDEZVOUSD UDPCHECK [wine]
# Natively: port 0 read from "listening on", one pairing and one forward through the relay, one
# pairing through the rendezvous server, SIGTERM ends each with exit 0 within a second and the
# counters logged, a taken port gives exit 1 with its message, bad arguments exit 2.
# With "wine": each cross-built server echoes one probe and stops by itself (--max-seconds), since
# a signal does not reach a Windows console program under Wine.
set -uo pipefail
RELAYD=$1 RENDEZVOUSD=$2 UDPCHECK=$3 MODE=${4:-native}
RUN=()
[ "$MODE" = wine ] && RUN=(wine)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/b.out" 2>/dev/null; kill -TERM "${relay_pid:-0}" 2>/dev/null; sleep 0.2; for f in "$work"/*.err; do echo "--- $f"; cat "$f"; done; exit 1; }

# start NAME PROGRAM ARGS...: runs it in the background, waits for its port.
start() {
  local name=$1; shift
  "${RUN[@]}" "$@" 2>"$work/$name.err" &
  pids+=($!)
  eval "${name}_pid=$!"
  for _ in $(seq 1 200); do
    port=$(grep -m1 -o 'listening on 127.0.0.1:[0-9]*' "$work/$name.err" | sed 's/.*://')
    [ -n "$port" ] && { eval "${name}_port=$port"; return 0; }
    sleep 0.05
  done
  fail "$name did not report its port"
}
le16() { printf '%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
be16() { printf '%02x%02x' $((($1 >> 8) & 255)) $(($1 & 255)); }
zeros() { printf '%0*d' $(($1 * 2)) 0; }
check() { "${RUN[@]}" "$UDPCHECK" "$@" 2>/dev/null | tr -d '\r'; }

probe="02ffff$(zeros 15)"
# stop NAME: SIGTERM, exit 0 within a second, counters logged.
stop() {
  local name=$1 pid
  eval "pid=\${${name}_pid}"
  kill -TERM "$pid"
  for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "$name still runs a second after SIGTERM"
  wait "$pid"; local rc=$?
  [ "$rc" = 0 ] || fail "$name exit $rc after SIGTERM"
  grep -q '^stopped; counters: in=' "$work/$name.err" || fail "$name logged no counters"
}

if [ "$MODE" = wine ]; then
  for prog in "$RELAYD" "$RENDEZVOUSD"; do
    name=$(basename "$prog" .exe)
    start "$name" "$prog" --listen 127.0.0.1:0 --max-seconds 6
    eval "p=\${${name}_port}"
    if [ "$name" = kestro_relayd ]; then
      got=$(check "127.0.0.1:$p" "$probe" --wait 3000)
      [ "$got" = "$probe" ] || fail "no probe echo from $name: '$got'"
    else
      # The rendezvous server answers nothing to one register: check that it was counted.
      check "127.0.0.1:$p" "01ffff$(zeros 7)64$(zeros 40)" --wait 300 >/dev/null
    fi
    eval "pid=\${${name}_pid}"
    wait "$pid"; rc=$?
    [ "$rc" = 0 ] || fail "$name exit $rc"
    grep -q 'stopped; counters: in=1' "$work/$name.err" || fail "$name did not count the datagram"
  done
  echo "ok: both server programs served one datagram under Wine and stopped"
  exit 0
fi

# ---- relay: probe echo, pairing, forward
start relay "$RELAYD" --listen 127.0.0.1:0 --verbose
got=$(check "127.0.0.1:$relay_port" "$probe")
[ "$got" = "$probe" ] || fail "no probe echo: '$got'"

own_a=4369 own_b=8738  # 0x1111, 0x2222: pair key 0x11112222
pa=$((20000 + RANDOM % 20000)) pb=$((pa + 1))
key="$(le16 $own_b)$(le16 $own_a)"
server_key="0000$(be16 "$relay_port")7f000001"
join_a="04ffff$(zeros 7)${server_key}${key}$(le16 $own_a)$(le16 $own_b)$(zeros 33)"
join_b="04ffff$(zeros 7)${server_key}${key}$(le16 $own_b)$(le16 $own_a)$(zeros 33)"
check "127.0.0.1:$relay_port" "$join_a" --from-port $pa --wait 200 >/dev/null
# b joins (both answered) and then waits for a's forward.
"$UDPCHECK" "127.0.0.1:$relay_port" "$join_b" --from-port $pb --wait 1500 --count 2 >"$work/b.out" &
bpid=$!
# b is listening once its join answer is in.
for _ in $(seq 1 100); do grep -q "^04" "$work/b.out" 2>/dev/null && break; sleep 0.02; done
relayed="08e3ff$(zeros 6)1c7f000001$(be16 $pb)${key}$(printf 'hello' | od -An -tx1 | tr -d ' \n')"
check "127.0.0.1:$relay_port" "$relayed" --from-port $pa --wait 100 >/dev/null
wait $bpid
grep -q "^04" "$work/b.out" || fail "b got no join answer"
grep -qx "$relayed" "$work/b.out" || fail "the forward did not reach b byte for byte"
grep -q "^paired 127.0.0.1:$pa and 127.0.0.1:$pb\|^paired 127.0.0.1:$pb and 127.0.0.1:$pa" "$work/relay.err" ||
  fail "no pairing line"

# ---- a taken port and bad arguments
"$RELAYD" --listen "127.0.0.1:$relay_port" 2>"$work/taken.err"; rc=$?
[ "$rc" = 1 ] || fail "a taken port gave exit $rc"
grep -q "^cannot bind 127.0.0.1:$relay_port: " "$work/taken.err" || fail "no bind message"
"$RELAYD" --listen nowhere 2>/dev/null; rc=$?
[ "$rc" = 2 ] || fail "bad arguments gave exit $rc"
"$RENDEZVOUSD" --max-pairs 3 2>/dev/null; rc=$?
[ "$rc" = 2 ] || fail "a relay option on the rendezvous server gave exit $rc"
stop relay
grep -q 'forwarded=1 ' "$work/relay.err" || fail "the forward was not counted"

# ---- rendezvous: pairing
start rdv "$RENDEZVOUSD" --listen 127.0.0.1:0 --verbose
reg() { # own remote reported-port
  echo "01ffff$(zeros 7)64${key}$(zeros 16)$(le16 $1)02$(zeros 1)$(be16 $3)7f000001$(zeros 8)$(le16 $2)"
}
check "127.0.0.1:$rdv_port" "$(reg $own_a $own_b 5000)" --from-port $pa --wait 200 >/dev/null
got=$(check "127.0.0.1:$rdv_port" "$(reg $own_b $own_a 5001)" --from-port $pb --wait 1500)
[ "${#got}" = 136 ] || fail "no 68-byte answer: '$got'"
[ "${got:20:2}" = 6c ] || fail "not an answer: '$got'"
grep -q "^paired" "$work/rdv.err" || fail "no pairing line"
stop rdv
grep -q 'answers=2 ' "$work/rdv.err" || fail "the answers were not counted"
echo "ok: relay and rendezvous server programs"
