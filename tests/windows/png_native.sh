#!/bin/sh
# png_native.sh WINE NATIVE_BUILD EDITION WIN_PLUGHOST WIN_PLUGIN WIN_DUMP INPUT WORK
# One input opened to PNG by the native build (libpng) and by the Windows
# build under wine (WIC): each build decodes both PNG files to the same
# pixels and kept header (png_dump), and each saves both back to the same
# FITS file as the native build's own convert.
# Exits 77 (skipped) when the native build is not there.
set -eu
wine=$1 native=$2 edition=$3 winhost=$4 winplugin=$5 windump=$6 input=$7 work=$8
nhost=$native/plughost/plughost
nplugin=$native/plugins/$edition.8bi
ndump=$native/tests/png_dump
if [ ! -x "$nhost" ] || [ ! -f "$nplugin" ] || [ ! -x "$ndump" ]; then
  echo "no native build at $native"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
name=$(basename "$input" .fits)
work=$work/$name
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$nhost" open --plugin "$nplugin" "$input" -o native.png >/dev/null
"$wine" "$winhost" open --plugin "$winplugin" "$input" -o windows.png >/dev/null

# Decoded pixels and header text, by both decoders, of both files.
"$ndump" native.png >native-by-native.txt
"$ndump" windows.png >windows-by-native.txt
"$wine" "$windump" native.png | tr -d '\r' >native-by-windows.txt
"$wine" "$windump" windows.png | tr -d '\r' >windows-by-windows.txt
# The main edition keeps the header with the document.
if [ "$edition" = Starvane ]; then
  grep -q '^card ' native-by-native.txt || fail "no header in the native PNG"
fi
for f in windows-by-native.txt native-by-windows.txt windows-by-windows.txt; do
  cmp -s native-by-native.txt "$f" || { diff native-by-native.txt "$f" | head -n 8; fail "$f differs"; }
done

# Saved again: each build's save of each PNG is the native build's save of
# its own PNG, and for the main edition, which keeps the header with the
# document, that is its convert of the input.
"$nhost" save --plugin "$nplugin" native.png -o reference.fits >/dev/null
if [ "$edition" = Starvane ]; then
  "$nhost" convert --plugin "$nplugin" "$input" -o converted.fits >/dev/null
  cmp -s reference.fits converted.fits || fail "the native PNG saved is not the native convert"
fi
"$nhost" save --plugin "$nplugin" windows.png -o windows-by-native.fits >/dev/null
"$wine" "$winhost" save --plugin "$winplugin" native.png -o native-by-windows.fits >/dev/null
"$wine" "$winhost" save --plugin "$winplugin" windows.png -o windows-by-windows.fits >/dev/null
for f in windows-by-native.fits native-by-windows.fits windows-by-windows.fits; do
  cmp -s reference.fits "$f" || fail "$f differs from the native save of native.png"
done
# A failed open writes no PNG.
status=0
"$wine" "$winhost" open --plugin "$winplugin" "$(dirname "$input")/notfits.txt" -o failed.png >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "open of a text file: exit $status"
[ ! -e failed.png ] || fail "a failed open left failed.png"
echo "$name: $(head -n 1 native-by-native.txt), $(grep -c '^card ' native-by-native.txt) cards: same in both builds"
