#!/usr/bin/env bash
# Builds the archive a Windows user downloads from a Windows build tree.
# Usage: tools/package-windows.sh WINDOWS_BUILD_DIR ARCH OUT_DIR
# ARCH is win64 or win32; OUT_DIR gets starvane-VERSION-ARCH.zip.
#
# starvane-VERSION-ARCH/ holds bin/plughost.exe, plugins/ with both
# editions (plughost finds them there from its bin/), README.txt and
# LICENSE.txt with CRLF line ends. Entries in name order, every time stamp
# SOURCE_DATE_EPOCH (the last commit's when not set): the same build gives
# the same archive.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=$1 arch=$2 out=$3
case $arch in
  win64) bits=64 ;;
  win32) bits=32 ;;
  *) echo "ARCH is win64 or win32, not $arch" >&2; exit 2 ;;
esac
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "$build is no configured build tree" >&2; exit 1; }
for f in plughost/plughost.exe plugins/Starvane.8bi plugins/StarvaneLegacy.8bi; do
  [ -f "$build/$f" ] || { echo "$build/$f is not built (make windows)" >&2; exit 1; }
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
fi

name=starvane-$version-$arch
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/bin" "$stage/$name/plugins"
cp "$build/plughost/plughost.exe" "$stage/$name/bin/"
cp "$build/plugins/Starvane.8bi" "$build/plugins/StarvaneLegacy.8bi" "$stage/$name/plugins/"
# Without the symbols and debug information the build keeps.
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
"$strip" --strip-all "$stage/$name/bin/plughost.exe" "$stage/$name/plugins/"*.8bi
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$@"; }
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@BITS@/$bits/g" \
  "$source/packaging/README-windows.txt" | crlf >"$stage/$name/README.txt"
crlf "$source/LICENSE" >"$stage/$name/LICENSE.txt"

find "$stage/$name" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
# zip keeps local times: UTC for every builder. -X: no owners or extra
# time fields.
(cd "$stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -9 -q "$out/$name.zip" -@)
echo "$out/$name.zip"
