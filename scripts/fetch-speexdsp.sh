#!/usr/bin/env bash
# Fetches Debian's speexdsp 1.2.1-1 source package for the Windows cross build, through a private
# deb-src list in a cache folder: the machine's own apt sources stay untouched, and apt checks the
# signed index (and with it the checksums of the files it downloads).
#   fetch-speexdsp.sh [CACHE_DIR]   (default: <tree>/.deps); leaves CACHE_DIR/speexdsp-1.2.1/
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${1:-${KESTRO_DEPS_DIR:-$ROOT/.deps}}
VERSION=1.2.1
DEBVER=1.2.1-1
SRC="$CACHE/speexdsp-$VERSION"
if [ -f "$SRC/libspeexdsp/mdf.c" ]; then
  echo "speexdsp: source present in $SRC"
  exit 0
fi
mkdir -p "$CACHE/apt/lists/partial" "$CACHE/apt/cache/archives/partial" "$CACHE/download"
cat > "$CACHE/apt/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
LIST
mkdir -p "$CACHE/apt/sources.list.d"
APT_OPTS=(-o "Dir::Etc::SourceList=$CACHE/apt/sources.list"
          -o "Dir::Etc::SourceParts=$CACHE/apt/sources.list.d"
          -o "Dir::State::Lists=$CACHE/apt/lists"
          -o "Dir::Cache=$CACHE/apt/cache"
          -o "Debug::NoLocking=1"
          -o "APT::Sandbox::User=root")
apt-get "${APT_OPTS[@]}" -q update
(cd "$CACHE/download" && apt-get "${APT_OPTS[@]}" -q source --download-only "speexdsp=$DEBVER")
tarball=$(ls "$CACHE/download"/speexdsp_"$VERSION".orig.tar.* | head -n 1)
tar -xf "$tarball" -C "$CACHE"
test -f "$SRC/libspeexdsp/mdf.c"
echo "speexdsp: unpacked $SRC"
