#!/usr/bin/env bash
# The demo's send mode ends with an error when the transfer stops moving: here the receiver refuses the
# name (a partial-file name), so nothing is ever acknowledged and nothing completes.
set -u
demo=$1
work=$(mktemp -d)
trap 'kill "$recv_pid" 2>/dev/null; wait "$recv_pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$((30000 + RANDOM % 20000))
mkdir -p "$work/in"
head -c 100000 /dev/urandom > "$work/planted.TPELK"
"$demo" recv "$work/in" "$port" > "$work/recv.log" 2>&1 &
recv_pid=$!
"$demo" send "$work/planted.TPELK" 127.0.0.1 "$port" --idle-seconds 2 > "$work/send.out" 2> "$work/send.err"
status=$?
cat "$work/send.out" "$work/send.err"
if [ "$status" -eq 0 ]; then echo "FAIL: the refused send ended with status 0"; exit 1; fi
if ! grep -q "send failed: no progress" "$work/send.err"; then echo "FAIL: no failure message"; exit 1; fi
if grep -q "100.0%" "$work/send.out"; then echo "FAIL: the bar showed 100% for a failed send"; exit 1; fi
if ls "$work/in" | grep -qi tpelk; then echo "FAIL: a partial file was planted"; exit 1; fi
echo "stalled send ended with status $status and a message"
