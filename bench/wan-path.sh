#!/usr/bin/env bash
# The transport benchmark over an emulated 50-ms round trip: two network namespaces, each with a tap
# on its own vde_switch, the two switches joined by wirefilter (25 ms each way, a share of frames lost).
# Runs bench_transport_peers once at 0% and once at 1% loss and prints our window bound beside it.
# Needs root and vde2; otherwise it says why and exits 0 (nothing to measure here).
#
#   bash bench/wan-path.sh BUILD_DIR [MIB [BENCHMARK_ARGS...]]     (MIB: the file size, 32 by default)
set -euo pipefail

build=${1:?usage: wan-path.sh BUILD_DIR [MIB]}
mib=${2:-32}
bench="$build/bench/bench_transport_peers"
if [[ $(id -u) -ne 0 ]]; then
  echo "wan-path: skipped (needs root for network namespaces)"
  exit 0
fi
for tool in vde_switch vde_plug2tap wirefilter ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "wan-path: skipped ($tool not installed; scripts/setup.sh installs vde2)"
    exit 0
  fi
done
if [[ ! -c /dev/net/tun ]]; then
  echo "wan-path: skipped (no /dev/net/tun for the taps)"
  exit 0
fi
[[ -x $bench ]] || { echo "wan-path: $bench not built" >&2; exit 1; }

run=$(mktemp -d /tmp/kestro-wan.XXXXXX)
tag=kw$$
nsa=${tag}a nsb=${tag}b

down() {
  for f in "$run"/*.pid; do
    [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$run"
}
trap down EXIT

wait_for() {  # a file or socket to appear, at most 5 s
  for _ in $(seq 50); do [[ -e $1 ]] && return 0; sleep 0.1; done
  echo "wan-path: $1 did not appear" >&2
  return 1
}

# Two switches, wirefilter between them, a tap in each namespace; made anew for each loss figure.
# Any step that fails returns 1: a machine that cannot build the path skips the measurement.
up() {
  ip netns add "$nsa" && ip netns add "$nsb" || return 1
  vde_switch -d -s "$run/swa" -p "$run/swa.pid" -M "$run/swa.mgmt" || return 1
  vde_switch -d -s "$run/swb" -p "$run/swb.pid" -M "$run/swb.mgmt" || return 1
  wait_for "$run/swa/ctl" && wait_for "$run/swb/ctl" || return 1
  wirefilter --daemon --pidfile "$run/wf.pid" -v "$run/swa:$run/swb" -d 25 -l "$1" -M "$run/wf.mgmt" || return 1
  ip netns exec "$nsa" vde_plug2tap --daemon -P "$run/pa.pid" -s "$run/swa" tapa || return 1
  ip netns exec "$nsb" vde_plug2tap --daemon -P "$run/pb.pid" -s "$run/swb" tapb || return 1
  local ok=""
  for _ in $(seq 50); do
    if ip netns exec "$nsa" ip link show tapa >/dev/null 2>&1 && ip netns exec "$nsb" ip link show tapb >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  [[ -n $ok ]] || return 1
  ip netns exec "$nsa" sh -c "ip link set lo up && ip addr add 10.77.0.1/24 dev tapa && ip link set tapa up" || return 1
  ip netns exec "$nsb" sh -c "ip link set lo up && ip addr add 10.77.0.2/24 dev tapb && ip link set tapb up" || return 1
  # Neighbour entries up front, so the first datagrams do not wait for resolution.
  local maca macb
  maca=$(ip netns exec "$nsa" cat /sys/class/net/tapa/address) || return 1
  macb=$(ip netns exec "$nsb" cat /sys/class/net/tapb/address) || return 1
  ip netns exec "$nsa" ip neigh replace 10.77.0.2 lladdr "$macb" dev tapa nud permanent || return 1
  ip netns exec "$nsb" ip neigh replace 10.77.0.1 lladdr "$maca" dev tapb nud permanent || return 1
}

# The library's window: 128 packets of 1014 payload bytes in flight per 50-ms round trip.
bound=$(awk 'BEGIN { printf "%.2f", 128 * 1014 / 0.050 / 1e6 }')
for loss in 0 1; do
  if ! up "$loss"; then
    echo "wan-path: skipped (this machine could not build the emulated path)"
    exit 0
  fi
  echo "== emulated path: 50 ms round trip, ${loss}% loss each way, ${mib} MiB; our window bound ${bound} MB/s"
  KESTRO_BENCH_PEERS_NETNS="$nsb $nsa" KESTRO_BENCH_PEER_HOST=10.77.0.2 KESTRO_BENCH_PEERS_MIB="$mib" \
    KESTRO_BENCH_FUTEX=0 "$bench" --benchmark_counters_tabular=true "${@:3}"
  down
  run=$(mktemp -d /tmp/kestro-wan.XXXXXX)
done
