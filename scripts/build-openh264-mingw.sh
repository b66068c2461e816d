#!/usr/bin/env bash
# Builds libopenh264.a for the i686 Windows target from Debian's source package of the installed
# libopenh264-dev version. apt runs with a private source list and state inside OUT, so the
# machine's apt configuration is untouched. The unpacked source and the library are cached in OUT.
set -euo pipefail
OUT=${1:?output folder}
JOBS=${2:-4}
mkdir -p "$OUT"
cd "$OUT"
if [ -f src/libopenh264.a ]; then exit 0; fi
VERSION=$(dpkg-query -W -f='${Version}' libopenh264-dev)
mkdir -p apt/etc/sources.list.d apt/lists/partial apt/cache/archives/partial
: > apt/etc/sources.list
# deb-src entries made from the machine's own deb entries.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types: deb$/Types: deb-src/' "$f" > "apt/etc/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && grep -E '^deb ' "$f" | sed 's/^deb /deb-src /' >> apt/etc/sources.list || true
done
APT=(-o Dir::Etc::SourceList="$PWD/apt/etc/sources.list" -o Dir::Etc::SourceParts="$PWD/apt/etc/sources.list.d"
     -o Dir::State::Lists="$PWD/apt/lists" -o Dir::Cache="$PWD/apt/cache" -o APT::Sandbox::User=root)
if ! ls openh264_*.dsc >/dev/null 2>&1; then
  apt-get "${APT[@]}" -q update >/dev/null
  apt-get "${APT[@]}" -q source --download-only "openh264=$VERSION" >/dev/null
fi
rm -rf src
dpkg-source -x openh264_*.dsc src >/dev/null
make -C src -j"$JOBS" OS=mingw_nt ARCH=i386 USE_ASM=No CC=i686-w64-mingw32-gcc-posix CXX=i686-w64-mingw32-g++-posix \
  AR=i686-w64-mingw32-ar libopenh264.a >make.log 2>&1 || { tail -n 40 make.log; exit 1; }
