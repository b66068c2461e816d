#!/usr/bin/env bash
# Runs a command with a private Wine prefix, a persistent wineserver and a virtual X display,
# so that test binaries start quickly and can open real windows.
#   with-wine.sh ctest --test-dir build/win32 ...   (CTest starts each .exe through wine)
#   with-wine.sh build/win32/tests/kestro_test_platform.exe [args]   (a .exe is run through wine)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/.wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win32
# No crash debugger: a crashing test must end at once, not wait in winedbg holding our pipes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
mkdir -p "$WINEPREFIX"

started_x=""
xdir=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$started_x" ]; then
    kill "$started_x" >/dev/null 2>&1 || true
    wait "$started_x" 2>/dev/null || true
  fi
  if [ -n "$xdir" ]; then rm -rf "$xdir"; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  # Xvfb picks a free display itself and reports it, so parallel runs never collide.
  xdir=$(mktemp -d)
  mkfifo "$xdir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$xdir/display" >/dev/null 2>&1 &
  started_x=$!
  if read -r -t 20 n <"$xdir/display" && [ -n "$n" ]; then
    export DISPLAY=":$n"
  else
    echo "with-wine: Xvfb did not start; running without a display" >&2
    kill "$started_x" >/dev/null 2>&1 || true
    wait "$started_x" 2>/dev/null || true
    started_x=""
  fi
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
wineserver -p >/dev/null 2>&1 || true
# Start Wine's own services now, detached from our output: started by the first test instead, they
# would inherit its pipes and keep CTest waiting after the test has ended.
wineboot </dev/null >/dev/null 2>&1 || true

case "${1:-}" in
  *.exe|*.EXE) wine "$@" ;;
  *) "$@" ;;
esac
