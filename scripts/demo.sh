#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build the library and the demo host, and
# send a file over loopback through the library's exports. Arguments go to the demo host
# (default: loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)" --target kestro_demo kestro
# No arguments: the file transfer, then a 10-second audio call between two processes.
if [ $# -eq 0 ]; then
  build/demo/tools/kestro_demo loopback
  exec build/demo/tools/kestro_demo call loopback --talk 10
fi
# "call" alone: the 10-second audio call as two processes on 127.0.0.1 (speech one way, tones back;
# prints delay and quality). "call loopback --route relay|proxy|proxy-relay" checks the connection only.
if [ "$1" = call ] && [ $# -eq 1 ]; then set -- call loopback --talk 10; fi
exec build/demo/tools/kestro_demo "$@"
