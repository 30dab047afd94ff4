#!/usr/bin/env bash
# cmake --install as a packager runs it: plughost in bin/, its library in
# lib/, the plug-ins in lib/starvane/plugins, the manual and the README; the
# installed plughost finds its plug-ins and its library from where it lies,
# with nothing of the build tree in its run path nor the build's plug-in
# folder in its constant data (sanitizer builds name source files there).
set -euo pipefail
cmake=$1
build=$(realpath "$2")
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
cd "$work"
for f in bin/plughost lib/starvane/plugins/Starvane.8bi lib/starvane/plugins/StarvaneLegacy.8bi \
         share/man/man1/plughost.1 share/doc/starvane/README share/doc/starvane/LICENSE \
         share/bash-completion/completions/plughost; do
  [ -f "prefix/$f" ] || fail "$f not installed"
done
library=$(ls prefix/lib/libplughost.so.* 2>/dev/null | head -n 1)
[ -n "$library" ] || fail "libplughost not installed: $(ls prefix/lib)"

# Moved elsewhere, as a package unpacks it: only $ORIGIN can find the library.
mv prefix moved
runpath=$(readelf -d moved/bin/plughost | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "RUNPATH of plughost: '$runpath'"
for elf in moved/bin/plughost moved/lib/libplughost.so.* moved/lib/starvane/plugins/*.8bi; do
  dynamic=$(readelf -d "$elf")
  data=$(readelf -p .rodata "$elf" 2>/dev/null || true)
  ! grep -E 'R(UN)?PATH' <<<"$dynamic" | grep -qF "$build" || fail "$elf: run path into the build"
  ! grep -qF "$build/plugins" <<<"$data" || fail "$elf: the build's plug-in folder in its data"
done

unset STARVANE_PLUGINS LD_LIBRARY_PATH
plughost=$work/moved/bin/plughost
[ "$("$plughost" --version)" = "plughost $version" ] || fail "--version: $("$plughost" --version)"
listed=$("$plughost" plugins)
grep -qxF "Starvane  $work/moved/lib/starvane/plugins/Starvane.8bi" <<<"$listed" || fail "plugins: $listed"
grep -qxF "FITS  $work/moved/lib/starvane/plugins/StarvaneLegacy.8bi" <<<"$listed" || fail "plugins: $listed"

/usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
fits.PrimaryHDU(np.arange(12, dtype=np.uint16).reshape(3, 4)).writeto('in.fits')"
"$plughost" open in.fits -o in.png >/dev/null
"$plughost" save in.png -o out.fits >/dev/null
fitsverify -q out.fits | grep -q 'verification OK' || fail "fitsverify on out.fits"
about=$("$plughost" about)
grep -qF "Version $version " <<<"$about" || fail "about box of $version: $about"
echo "install ok"
