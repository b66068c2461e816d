#!/usr/bin/env bash
# One NAT traversal profile behind real Linux NATs in network namespaces:
#   nat_profile.sh PROFILE RELAYD RENDEZVOUSD NATPEER      PROFILE: cone | next-port | symmetric | same-nat
# A "public" namespace (203.0.113.0/24, both servers on 203.0.113.1) and NAT namespaces, each with a
# public address, a LAN (10.77.1.0/24, 10.77.2.0/24), nft masquerade on its public side and a forward
# chain that admits from outside only established/related traffic; a host namespace per user behind
# them. Namespaces are joined only to each other by veth pairs: nothing reaches the root namespace
# and nothing leaves the machine. Without root, iproute2 or nftables the test is skipped (exit 77),
# unless KESTRO_NETNS=required, under which a setup failure fails.
set -uo pipefail
PROFILE=$1 RELAYD=$2 RENDEZVOUSD=$3 NATPEER=$4
id=$$
NS_PUB=kpub$id NS_NA=kna$id NS_NB=knb$id NS_HA=kha$id NS_HB=khb$id
created=()
pids=()
work=$(mktemp -d)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for ns in "${created[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

skip() {
  if [ "${KESTRO_NETNS:-}" = required ]; then
    echo "FAIL: network namespaces required but setup failed ($1)"
    exit 1
  fi
  echo "skipped: network namespaces need root, iproute2 and nftables ($1)"
  exit 77
}
run() { # a setup step; its failure skips (or fails under KESTRO_NETNS=required)
  local out
  out=$("$@" 2>&1) || skip "$*: ${out:-failed}"
}
[ "$(id -u)" = 0 ] || skip "id -u: not root"
command -v ip >/dev/null || skip "ip: not found"
command -v nft >/dev/null || skip "nft: not found"

mkns() { run ip netns add "$1"; created+=("$1"); run ip -n "$1" link set lo up; }
# link NS_A IF_A NS_B IF_B: a veth pair between two namespaces.
link() { run ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"; run ip -n "$1" link set "$2" up; run ip -n "$3" link set "$4" up; }

mkns "$NS_PUB"
run ip -n "$NS_PUB" link add br0 type bridge
run ip -n "$NS_PUB" addr add 203.0.113.1/24 dev br0
run ip -n "$NS_PUB" link set br0 up

# nat NS PUBIP LANNET MODE: a NAT namespace with a LAN bridge.
nat() {
  local ns=$1 pubip=$2 lan=$3 mode=$4
  mkns "$ns"
  link "$ns" pub0 "$NS_PUB" "p$ns"
  run ip -n "$NS_PUB" link set "p$ns" master br0
  run ip -n "$ns" addr add "$pubip/24" dev pub0
  run ip -n "$ns" link add brl type bridge
  run ip -n "$ns" addr add "$lan.1/24" dev brl
  run ip -n "$ns" link set brl up
  run ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  local masq="masquerade"
  [ "$mode" = symmetric ] && masq="masquerade random,fully-random"
  local snat=""
  if [ "$mode" = next-port ]; then
    # The user's socket (port 5000) maps to P toward the rendezvous server, P+1 toward everyone else.
    snat="ip saddr $lan.2 udp sport 5000 ip daddr 203.0.113.1 udp dport 3479 oifname \"pub0\" snat to $pubip:5000
          ip saddr $lan.2 udp sport 5000 oifname \"pub0\" snat to $pubip:5001"
  fi
  cat >"$work/$ns.nft" <<NFT
table ip nat {
  chain outbound {
    type nat hook postrouting priority 100; policy accept;
    $snat
    oifname "pub0" $masq
  }
}
table ip filter {
  chain admit {
    type filter hook forward priority 0; policy drop;
    iifname "brl" accept
    ct state established,related accept
  }
  # The router serves nothing itself. Dropped here, an unsolicited datagram leaves no conntrack
  # entry behind, which would otherwise take the port its user's own reply is about to use.
  chain local {
    type filter hook input priority 0; policy accept;
    iifname "pub0" ct state new drop
  }
}
NFT
  run ip netns exec "$ns" nft -f "$work/$ns.nft"
}
# host NS NATNS IFNAME ADDR GW
host() {
  mkns "$1"
  link "$1" eth0 "$2" "$3"
  run ip -n "$2" link set "$3" master brl
  run ip -n "$1" addr add "$4/24" dev eth0
  run ip -n "$1" route add default via "$5"
}

case "$PROFILE" in
  cone) nat "$NS_NA" 203.0.113.10 10.77.1 cone; nat "$NS_NB" 203.0.113.20 10.77.2 cone ;;
  next-port) nat "$NS_NA" 203.0.113.10 10.77.1 cone; nat "$NS_NB" 203.0.113.20 10.77.2 next-port ;;
  symmetric) nat "$NS_NA" 203.0.113.10 10.77.1 cone; nat "$NS_NB" 203.0.113.20 10.77.2 symmetric ;;
  same-nat) nat "$NS_NA" 203.0.113.10 10.77.1 cone ;;
  *) echo "unknown profile $PROFILE"; exit 2 ;;
esac
host "$NS_HA" "$NS_NA" "la$id" 10.77.1.2 10.77.1.1
if [ "$PROFILE" = same-nat ]; then
  host "$NS_HB" "$NS_NA" "lb$id" 10.77.1.3 10.77.1.1
else
  host "$NS_HB" "$NS_NB" "lb$id" 10.77.2.2 10.77.2.1
fi

ip netns exec "$NS_PUB" "$RELAYD" --listen 203.0.113.1:3478 2>"$work/relay.err" & pids+=($!)
ip netns exec "$NS_PUB" "$RENDEZVOUSD" --listen 203.0.113.1:3479 2>"$work/rdv.err" & pids+=($!)
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/relay.err" 2>/dev/null && grep -q "listening on" "$work/rdv.err" 2>/dev/null && break
  sleep 0.05
done
peer_args=(--port 5000 --rendezvous 203.0.113.1:3479 --relay 203.0.113.1:3478 --messages 200 --size 20000 --timeout 30)
ip netns exec "$NS_HA" "$NATPEER" --name alice --peer bob "${peer_args[@]}" >"$work/a.out" 2>&1 &
a=$!
ip netns exec "$NS_HB" "$NATPEER" --name bob --peer alice "${peer_args[@]}" >"$work/b.out" 2>&1
wait $a
echo "--- $PROFILE: alice | bob"
paste -d'|' "$work/a.out" "$work/b.out"
ra=$(grep '^RESULT' "$work/a.out"); rb=$(grep '^RESULT' "$work/b.out")
fail() { echo "FAIL: $PROFILE: $*"; exit 1; }
for r in "$ra" "$rb"; do
  case "$r" in *" ok") ;; *) fail "no ok RESULT: $r" ;; esac
done
case "$PROFILE" in
  cone)
    for f in a b; do grep -q '^RESULT path=direct ' "$work/$f.out" || fail "$f not direct"; done
    # Direct to the public address the rendezvous server gave.
    grep -q '^rendezvous answer: peer public 203.0.113.20:5000' "$work/a.out" || fail "unexpected answer"
    grep -q '^RESULT path=direct peer=203.0.113.20:5000 ' "$work/a.out" || fail "alice not at bob's public address" ;;
  next-port)
    for f in a b; do grep -q '^RESULT path=direct ' "$work/$f.out" || fail "$f not direct"; done
    grep -q '^rendezvous answer: peer public 203.0.113.20:5000' "$work/a.out" || fail "unexpected answer"
    grep -q '^RESULT path=direct peer=203.0.113.20:5001 ' "$work/a.out" || fail "alice not at the predicted port" ;;
  symmetric)
    grep -q '^punch: status 1' "$work/a.out" || fail "punching did not fail"
    for f in a b; do grep -q '^RESULT path=relayed ' "$work/$f.out" || fail "$f not relayed"; done ;;
  same-nat)
    grep -q 'same-address 1$' "$work/a.out" || fail "answer byte 67 is not 1"
    grep -q '^RESULT path=direct peer=10.77.1.3:5000 ' "$work/a.out" || fail "alice not at bob's LAN address" ;;
esac
echo "ok: $PROFILE"
