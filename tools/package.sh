#!/usr/bin/env bash
# Builds the Debian packages from a Release build of their own.
# Usage: tools/package.sh RELEASE_BUILD_DIR OUT_DIR
# RELEASE_BUILD_DIR is configured for the prefix /usr (the tests off); the
# .deb files are copied into OUT_DIR.
#
# Built with Debian's build flags (dpkg-buildflags, every hardening feature),
# and reproducibly: the same commit built in any folder gives the same .deb
# files, byte for byte. Every time stamp is SOURCE_DATE_EPOCH, from the last
# commit when not set; no path of the source or build folder reaches a
# binary.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
release=$1 out=$2
mkdir -p "$release"
release=$(cd "$release" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
fi
export SOURCE_DATE_EPOCH

# The flags as a Debian package build sets them; the folders mapped to "."
# in debug information and __FILE__, as dpkg-buildflags does for the source.
flags() { (cd "$source" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cppflags=$(flags CPPFLAGS)
maps="-ffile-prefix-map=$source=. -ffile-prefix-map=$release=."
cflags="$(flags CFLAGS) $cppflags $maps"
cxxflags="$(flags CXXFLAGS) $cppflags $maps"
ldflags=$(flags LDFLAGS)

# BUILD_WITH_INSTALL_RPATH: the run path is written once at its installed
# length, not the build folder's path later overwritten in place.
cmake -S "$source" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTARVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DSTARVANE_GZIP_DOCS=ON -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$release" -j "${JOBS:-$(nproc)}"
rm -rf "$release/cpack"
cpack --config "$release/CPackConfig.cmake" -B "$release/cpack" >/dev/null

# Each package unpacked and built again with dpkg-deb: entries in name
# order, owned by root, every time stamp SOURCE_DATE_EPOCH.
#
# CPack gives a package with a shared library maintainer scripts that only
# call ldconfig. The package's ldconfig trigger does that already, and with
# no postrm `apt remove` leaves nothing in dpkg's records either: such
# scripts are dropped, any other script is kept.
rebuild() {
  local deb=$1 dir
  dir=$(mktemp -d)
  dpkg-deb -R "$deb" "$dir/root"
  if grep -qx 'activate-noawait ldconfig' "$dir/root/DEBIAN/triggers" 2>/dev/null; then
    for script in postinst postrm; do
      local f=$dir/root/DEBIAN/$script
      [ -f "$f" ] || continue
      if ! grep -qvE '^(#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|[[:space:]]*ldconfig|fi|)$' "$f"; then
        rm "$f"
      fi
    done
  fi
  # The compiler's .comment is of no use at run time, as dh_strip judges.
  local f changed=0
  while IFS= read -r -d '' f; do
    # (grep reads readelf's whole answer: with pipefail, an early exit of
    # grep -q would be a failure whenever readelf was still writing.)
    if [ "$(od -An -tx1 -N4 "$f" | tr -d ' ')" = 7f454c46 ] && readelf -S "$f" | grep -c ' \.comment ' >/dev/null; then
      objcopy --remove-section=.comment "$f"
      changed=1
    fi
  done < <(find "$dir/root" -path "$dir/root/DEBIAN" -prune -o -type f -print0)
  if [ "$changed" = 1 ]; then
    (cd "$dir/root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
      xargs -0 md5sum >DEBIAN/md5sums)
  fi
  find "$dir/root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz -b "$dir/root" "$deb" >/dev/null
  rm -rf "$dir"
}

mkdir -p "$out"
for deb in "$release"/cpack/*.deb; do
  rebuild "$deb"
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
