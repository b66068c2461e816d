#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build the library and the demo host, and
# send a file over loopback through the library's exports. Arguments go to the demo host
# (default: loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)" --target kestro_demo kestro H264Encoder H264Decoder
# No arguments: the file transfer, then a 10-second audio call and a 10-second video call, each between
# two processes on 127.0.0.1 (the video call's last line names the folder of the pictures each end showed).
if [ $# -eq 0 ]; then
  build/demo/tools/kestro_demo loopback
  build/demo/tools/kestro_demo call loopback --talk 10
  exec build/demo/tools/kestro_demo call loopback --video-only --seconds 10
fi
# "call" alone: the 10-second audio call as two processes on 127.0.0.1 (speech one way, tones back;
# prints delay and quality). "call loopback --route relay|proxy|proxy-relay" checks the connection only.
if [ "$1" = call ] && [ $# -eq 1 ]; then set -- call loopback --talk 10; fi
exec build/demo/tools/kestro_demo "$@"
