#!/usr/bin/env bash
# package_test.sh STEP SOURCE WORK VERSION
# The Debian packages as `make package` builds them, in WORK:
#   build        the Release build and the .deb files (WORK/debs)
#   contents     each package's files and its Depends line
#   lintian      no error from lintian on any package
#   tree         unpacked with dpkg-deb -x (never installed): plughost runs
#                from there and finds its library and plug-ins from itself
#   second-host  a small host built against the unpacked tree, once through
#                find_package and once through pkg-config, opens a file
set -euo pipefail
step=$1 source=$2 work=$3 version=$4
debs=$work/debs
fail() { echo "FAIL: $*"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
deb() { echo "$debs/${1}_${version}_${arch}.deb"; }

# The folder the loader takes libplughost.so.1 from for a program.
library_dir() {
  local at
  at=$(ldd "$1" | sed -n 's/^[[:space:]]*libplughost\.so\.1 => \(.*\) (0x.*/\1/p')
  [ -n "$at" ] && dirname "$(realpath "$at")"
}

# Every package unpacked into a fresh root, as dpkg would lay it out.
unpack() {
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$root"; done
  unset STARVANE_PLUGINS LD_LIBRARY_PATH
}

case $step in
build)
  rm -rf "$debs"
  "$source/tools/package.sh" "$work/release" "$debs"
  ;;

contents)
  has() {  # has PACKAGE PATH...: each path is in the package
    local listing
    listing=$(dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./||')
    local p=$1; shift
    for f in "$@"; do grep -qxF "$f" <<<"$listing" || fail "$p lacks $f: $listing"; done
  }
  lacks() {
    local listing
    listing=$(dpkg-deb -c "$(deb "$1")" | awk '{print $6}')
    grep -qE "$2" <<<"$listing" && fail "$1 holds $(grep -E "$2" <<<"$listing")"
    return 0
  }
  depends() { dpkg-deb -f "$(deb "$1")" Depends; }
  has starvane usr/bin/plughost "usr/lib/$multiarch/libplughost.so.1" \
    usr/lib/starvane/plugins/Starvane.8bi usr/lib/starvane/plugins/StarvaneLegacy.8bi \
    usr/share/man/man1/plughost.1.gz usr/share/doc/starvane/README.md \
    usr/share/doc/starvane/copyright usr/share/doc/starvane/changelog.gz
  lacks starvane 'include/|libplughost\.so$|gimp'
  has starvane-gimp usr/lib/gimp/2.0/plug-ins/file-starvane/file-starvane \
    usr/lib/gimp/2.0/plug-ins/file-starvane/Starvane.8bi usr/share/doc/starvane-gimp/copyright
  lacks starvane-gimp 'libplughost|plugins/'
  has libplughost-dev usr/include/starvane/plughost/plughost.h "usr/lib/$multiarch/libplughost.so" \
    "usr/lib/$multiarch/cmake/plughost/plughostConfig.cmake" \
    "usr/lib/$multiarch/pkgconfig/plughost.pc" usr/share/doc/libplughost-dev/copyright
  lacks libplughost-dev 'testing\.h|host_impl\.h|libplughost\.so\.'
  # ldconfig through the trigger alone: no maintainer script stays behind
  # in dpkg's records after a removal.
  control=$(dpkg-deb --ctrl-tarfile "$(deb starvane)" | tar -t)
  grep -qx './triggers' <<<"$control" || fail "starvane has no triggers: $control"
  grep -qE 'postinst|postrm|preinst|prerm' <<<"$control" && fail "starvane has maintainer scripts: $control"
  # Depends as dpkg-shlibdeps computed them from the binaries.
  for p in starvane starvane-gimp libplughost-dev; do echo "$p: Depends: $(depends $p)"; done
  grep -q 'libpng16-16' <<<"$(depends starvane)" || fail "starvane Depends lacks libpng"
  grep -q 'libtiff6' <<<"$(depends starvane)" || fail "starvane Depends lacks libtiff"
  grep -q 'libelf1' <<<"$(depends starvane)" || fail "starvane Depends lacks libelf"
  grep -q 'gimp' <<<"$(depends starvane)" && fail "starvane depends on GIMP"
  grep -qF "starvane (= $version)" <<<"$(depends starvane-gimp)" || fail "starvane-gimp Depends lacks starvane"
  grep -q 'libgimp2.0' <<<"$(depends starvane-gimp)" || fail "starvane-gimp Depends lacks libgimp2.0"
  grep -qF "starvane (= $version)" <<<"$(depends libplughost-dev)" || fail "libplughost-dev Depends lacks starvane"
  echo "contents ok"
  ;;

lintian)
  # Errors fail the step; warnings and notes are shown.
  lintian --fail-on error "$debs"/*.deb || fail "lintian reported errors"
  echo "lintian ok: no error"
  ;;

tree)
  unpack
  plughost=$root/usr/bin/plughost
  [ "$("$plughost" --version)" = "plughost $version" ] || fail "--version: $("$plughost" --version)"
  [ "$(library_dir "$plughost")" = "$root/usr/lib/$multiarch" ] || fail "library: $(ldd "$plughost")"
  listed=$("$plughost" plugins)
  grep -qxF "Starvane  $root/usr/lib/starvane/plugins/Starvane.8bi" <<<"$listed" || fail "plugins: $listed"
  grep -qxF "FITS  $root/usr/lib/starvane/plugins/StarvaneLegacy.8bi" <<<"$listed" || fail "plugins: $listed"
  cd "$root"
  /usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
fits.PrimaryHDU(np.arange(-600, 600, dtype=np.int16).reshape(30, 40)).writeto('in.fits')"
  "$plughost" convert in.fits -o out.fits
  fitsverify -q out.fits | grep -q 'verification OK' || fail "fitsverify on out.fits"
  /usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
a, b = fits.getdata('in.fits'), fits.getdata('out.fits')
assert a.shape == b.shape and np.array_equal(a, b), 'converted data differ'"
  # The GIMP plug-in's module is the packaged main edition.
  [ "$(readlink -f usr/lib/gimp/2.0/plug-ins/file-starvane/Starvane.8bi)" = \
    "$root/usr/lib/starvane/plugins/Starvane.8bi" ] || fail "the GIMP plug-in's Starvane.8bi link"
  echo "tree ok"
  ;;

second-host)
  unpack
  lib=$root/usr/lib/$multiarch
  cd "$root"
  expected=$(/usr/bin/python3 -c "
import numpy as np
from astropy.io import fits
a = (np.arange(35 * 21, dtype=np.int64) * 37 % 65536).astype(np.uint16).reshape(21, 35)
fits.PrimaryHDU(a).writeto('in.fits')
top = np.flipud(a)  # document row 0 is the image's top, FITS row 0 its bottom
print('Starvane 35x21 depth 16 planes 1 sum %d first %d last %d' % (a.sum(), top[0, 0], top[-1, -1]))")
  plugin=$root/usr/lib/starvane/plugins/Starvane.8bi

  cmake -S "$source/tests/package" -B cmake-host -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  found=$(sed -n 's/^plughost_DIR:PATH=//p' cmake-host/CMakeCache.txt)
  [ "$found" = "$lib/cmake/plughost" ] || fail "find_package found $found"
  cmake --build cmake-host >/dev/null
  [ "$(library_dir cmake-host/second_host)" = "$lib" ] || fail "cmake host: $(ldd cmake-host/second_host)"
  got=$(cmake-host/second_host "$plugin" in.fits)
  [ "$got" = "$expected" ] || fail "cmake host: '$got', expected '$expected'"
  echo "find_package: $got"

  export PKG_CONFIG_PATH=$lib/pkgconfig
  flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs plughost)
  grep -qF -- "-I$root/usr/include/starvane" <<<"$flags" || fail "pkg-config --cflags: $flags"
  # shellcheck disable=SC2086
  c++ -std=c++17 "$source/tests/package/second_host.cpp" $flags -Wl,-rpath,"$lib" -o pc_host
  [ "$(library_dir pc_host)" = "$lib" ] || fail "pkg-config host: $(ldd pc_host)"
  got=$(./pc_host "$plugin" in.fits)
  [ "$got" = "$expected" ] || fail "pkg-config host: '$got', expected '$expected'"
  echo "pkg-config: $got"
  ;;
*) fail "no step $step" ;;
esac
