#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build the library and the demo host, and
# send a file over loopback through the library's exports. Arguments go to the demo host
# (default: loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)" --target kestro_demo kestro H264Encoder H264Decoder
if [ $# -eq 0 ]; then
  build/demo/tools/kestro_demo loopback
  # Then a 10-second video call between two processes with the synthetic camera; its last line names
  # the folder of the pictures each end showed.
  exec build/demo/tools/kestro_demo call loopback --video-only --seconds 10
fi
# "call" alone: both ends of a call as two processes on 127.0.0.1 (add --route relay|proxy|proxy-relay).
if [ "$1" = call ] && [ $# -eq 1 ]; then set -- call loopback; fi
exec build/demo/tools/kestro_demo "$@"
