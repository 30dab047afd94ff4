#!/usr/bin/env bash
# archive_test.sh WINE SOURCE BUILD ARCH WORK
# The archive a Windows user downloads (tools/package-windows.sh), built from
# this tree and unzipped into a fresh folder: its files, CRLF text files, and
# plughost.exe run under wine from there with nothing of the build tree on
# the path: --version, plugins (both editions, found beside its bin/), and a
# convert that astropy and fitsverify judge.
set -euo pipefail
wine=$1 source=$2 build=$3 arch=$4 work=$5
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=starvane-$version-$arch

rm -rf "$work"
mkdir -p "$work"
zip=$("$source/tools/package-windows.sh" "$build" "$arch" "$work/out")
[ "$zip" = "$work/out/$name.zip" ] || fail "archive $zip, expected $work/out/$name.zip"
listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' bin/plughost.exe plugins/Starvane.8bi plugins/StarvaneLegacy.8bi README.txt LICENSE.txt |
  sed "s|^|$name/|" | sort)
[ "$listed" = "$expected" ] || fail "the archive holds: $listed"

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
(cd "$fresh" && unzip -q "$zip")
top=$fresh/$name

for text in README.txt LICENSE.txt; do
  lines=$(wc -l <"$top/$text")
  crlf=$(grep -c $'\r$' "$top/$text" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$text: $crlf of $lines lines end in CRLF"
  grep -q $'\r\r' "$top/$text" && fail "$text: a doubled CR"
done
tr -d '\r' <"$top/LICENSE.txt" | cmp -s - "$source/LICENSE" || fail "LICENSE.txt is not LICENSE"
for words in "Starvane $version for Windows ($arch)" 'Plug-ins' 'Command Prompt' 'plughost.exe plugins' \
             'StarvaneLegacy (listed as "FITS")' 'BSD 3-Clause'; do
  grep -qF "$words" "$top/README.txt" || fail "README.txt does not say '$words'"
done
grep -q '@[A-Z]*@' "$top/README.txt" && fail "README.txt: $(grep '@[A-Z]*@' "$top/README.txt")"

# plughost.exe as a user runs it: the environment emptied but for wine's own.
run() {
  env -i HOME="$HOME" PATH=/usr/bin:/bin WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all LANG=C.UTF-8 \
    "$wine" "$top/bin/plughost.exe" "$@" | tr -d '\r'
}
got=$(cd "$top/bin" && run --version)
[ "$got" = "plughost $version" ] || fail "--version: '$got'"
plugins='Z:'$(tr / '\\' <<<"$top/plugins")
listed=$(cd "$top/bin" && run plugins)
grep -qxF "Starvane  $plugins\\Starvane.8bi" <<<"$listed" || fail "plugins: $listed"
grep -qxF "FITS  $plugins\\StarvaneLegacy.8bi" <<<"$listed" || fail "plugins: $listed"
[ "$(grep -c '^[^ ]' <<<"$listed")" = 2 ] || fail "plugins from elsewhere: $listed"

mkdir "$fresh/data"
cd "$fresh/data"
/usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
h = fits.PrimaryHDU(np.arange(-600, 600, dtype=np.int16).reshape(30, 40))
h.header['OBJECT'] = ('M 31', 'kept through the convert')
h.writeto('in.fits')"
run convert in.fits -o out.fits
fitsverify -q out.fits | grep -q 'verification OK' || fail "fitsverify on out.fits: $(fitsverify -q out.fits)"
/usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
a, b = fits.getdata('in.fits'), fits.getdata('out.fits')
assert a.shape == b.shape and np.array_equal(a, b), 'converted values differ'
assert fits.getheader('out.fits')['OBJECT'] == 'M 31', 'OBJECT lost'" || fail "astropy on out.fits"
echo "archive ok: $(basename "$zip") unzipped, plughost.exe $version ran under wine from it"
