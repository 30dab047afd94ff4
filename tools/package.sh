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
mkdir -p "$out"
for deb in "$release"/cpack/*.deb; do
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
