#!/usr/bin/env bash
# NAT traversal shown behind real Linux NATs (run as root): for each router profile it builds network
# namespaces (a public segment with the relay and rendezvous servers, two NAT routers, a user behind
# each), runs two kestro_natpeer users, prints their lines side by side and removes what it made.
#   cone       both routers keep the port: direct, to the public address the rendezvous server gave
#   next-port  one router maps the user anew toward the peer (port + 1): direct, through a predicted port
#   symmetric  one router maps at random: punching fails, the users go through the relay
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TESTS=OFF >/dev/null
cmake --build build/demo -j "${JOBS:-4}" --target kestro_relayd kestro_rendezvousd kestro_natpeer
profiles=("$@")
[ ${#profiles[@]} -eq 0 ] && profiles=(cone next-port symmetric)
for p in "${profiles[@]}"; do
  KESTRO_NETNS=required bash tests/netns/nat_profile.sh "$p" build/demo/tools/kestro_relayd \
    build/demo/tools/kestro_rendezvousd build/demo/tools/kestro_natpeer
  echo
done
