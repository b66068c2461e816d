#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail

PKGS=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      g++-mingw-w64-i686-posix wine wine32:i386 xvfb xauth
      libopenh264-dev libopus-dev libspandsp-dev libudt-dev libenet-dev strace
      dante-server tinyproxy libv4l-dev dpkg-dev libpng-dev libspeexdsp-dev libasound2-dev iproute2 nftables socat vde2)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
else
  echo "setup: all packages present"
fi

# speexdsp for the Windows cross build: Debian's source package, in a cache folder of the tree.
bash "$(dirname "$0")/fetch-speexdsp.sh"
