#!/usr/bin/env bash
# Builds the Debian packages from a Release build of their own.
# Usage: tools/package.sh RELEASE_BUILD_DIR OUT_DIR
# RELEASE_BUILD_DIR is configured for the prefix /usr (the tests off); the
# .deb files are copied into OUT_DIR.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
release=$1 out=$2
cmake -S "$source" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTARVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DSTARVANE_GZIP_DOCS=ON >/dev/null
cmake --build "$release" -j "${JOBS:-$(nproc)}"
rm -rf "$release/cpack"
cpack --config "$release/CPackConfig.cmake" -B "$release/cpack" >/dev/null

# CPack gives a package with a shared library maintainer scripts that only
# call ldconfig. The package's ldconfig trigger does that already, and with
# no postrm `apt remove` leaves nothing in dpkg's records either: such
# scripts are dropped, any other script is kept.
drop_ldconfig_scripts() {
  local deb=$1 dir changed=0
  dir=$(mktemp -d)
  dpkg-deb -R "$deb" "$dir/root"
  if grep -qx 'activate-noawait ldconfig' "$dir/root/DEBIAN/triggers" 2>/dev/null; then
    for script in postinst postrm; do
      local f=$dir/root/DEBIAN/$script
      [ -f "$f" ] || continue
      if ! grep -qvE '^(#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|[[:space:]]*ldconfig|fi|)$' "$f"; then
        rm "$f"
        changed=1
      fi
    done
  fi
  [ "$changed" = 0 ] || dpkg-deb --root-owner-group -b "$dir/root" "$deb" >/dev/null
  rm -rf "$dir"
}

mkdir -p "$out"
for deb in "$release"/cpack/*.deb; do
  drop_ldconfig_scripts "$deb"
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
