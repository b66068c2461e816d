#!/usr/bin/env bash
# Runs a command with a private Wine prefix, a persistent wineserver and a virtual X display,
# so that test binaries start quickly and can open real windows.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/.wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

started_x=""
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e /tmp/.X$n-lock ]; then
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
      started_x=$!
      export DISPLAY=":$n"
      break
    fi
  done
  sleep 0.5
fi

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$started_x" ] && kill "$started_x" >/dev/null 2>&1 || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
wineserver -p >/dev/null 2>&1 || true
"$@"
