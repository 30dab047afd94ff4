#!/usr/bin/env bash
# package_test.sh STEP SOURCE WORK VERSION
# The Debian packages as `make package` builds them, in WORK:
#   build        the Release build and the .deb files (WORK/debs)
#   contents     each package's files, its Depends line, the copyright
#                file and the users' README
#   lintian      no error or warning from lintian on any package, and no
#                hardening tag (Debian's build flags reached every binary)
#   reproducible the working tree copied into two folders of other lengths
#                and built there gives the same .deb files, byte for byte,
#                with no folder of any build in them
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
  has starvane usr/bin/plughost \
    usr/lib/starvane/plugins/Starvane.8bi usr/lib/starvane/plugins/StarvaneLegacy.8bi \
    usr/share/man/man1/plughost.1.gz usr/share/bash-completion/completions/plughost \
    usr/share/doc/starvane/README.gz usr/share/doc/starvane/copyright usr/share/doc/starvane/changelog.gz
  lacks starvane 'include/|libplughost|gimp|README\.md'
  has libplughost1 "usr/lib/$multiarch/libplughost.so.1" usr/share/doc/libplughost1/copyright \
    usr/share/doc/libplughost1/changelog.gz
  lacks libplughost1 'bin/|plugins/|include/|libplughost\.so$'
  has starvane-gimp usr/lib/gimp/2.0/plug-ins/file-starvane/file-starvane \
    usr/lib/gimp/2.0/plug-ins/file-starvane/Starvane.8bi usr/share/doc/starvane-gimp/copyright
  lacks starvane-gimp 'libplughost|plugins/'
  has libplughost-dev usr/include/starvane/plughost/plughost.h "usr/lib/$multiarch/libplughost.so" \
    "usr/lib/$multiarch/cmake/plughost/plughostConfig.cmake" \
    "usr/lib/$multiarch/pkgconfig/plughost.pc" usr/share/doc/libplughost-dev/copyright
  lacks libplughost-dev 'testing\.h|host_impl\.h|libplughost\.so\.'
  # ldconfig through the library's trigger alone: no maintainer script
  # stays behind in dpkg's records after a removal.
  for p in starvane libplughost1 starvane-gimp libplughost-dev; do
    control=$(dpkg-deb --ctrl-tarfile "$(deb $p)" | tar -t)
    grep -qE 'postinst|postrm|preinst|prerm' <<<"$control" && fail "$p has maintainer scripts: $control"
  done
  control=$(dpkg-deb --ctrl-tarfile "$(deb libplughost1)" | tar -t)
  grep -qx './triggers' <<<"$control" || fail "libplughost1 has no triggers: $control"
  # Depends as dpkg-shlibdeps computed them from the binaries, and the
  # packages of this build: the library alone for the programs and the
  # headers, GIMP only for the GIMP plug-in.
  for p in starvane libplughost1 starvane-gimp libplughost-dev; do echo "$p: Depends: $(depends $p)"; done
  grep -q 'libpng16-16' <<<"$(depends libplughost1)" || fail "libplughost1 Depends lacks libpng"
  grep -q 'libelf1' <<<"$(depends libplughost1)" || fail "libplughost1 Depends lacks libelf"
  grep -q 'libtiff6' <<<"$(depends libplughost1)" || fail "libplughost1 Depends lacks libtiff"
  grep -q 'starvane' <<<"$(depends libplughost1)" && fail "libplughost1 depends on starvane"
  grep -qF "libplughost1 (= $version)" <<<"$(depends starvane)" || fail "starvane Depends lacks libplughost1"
  grep -q 'gimp' <<<"$(depends starvane)" && fail "starvane depends on GIMP"
  grep -qF "starvane (= $version)" <<<"$(depends starvane-gimp)" || fail "starvane-gimp Depends lacks starvane"
  grep -q 'libgimp2.0' <<<"$(depends starvane-gimp)" || fail "starvane-gimp Depends lacks libgimp2.0"
  grep -qF 'gimp (>= 2.10)' <<<"$(depends starvane-gimp)" || fail "starvane-gimp Depends lacks gimp (>= 2.10)"
  [ "$(dpkg-deb -f "$(deb starvane-gimp)" Enhances)" = gimp ] || fail "starvane-gimp does not enhance gimp"
  # starvane 1.0.0 held the library: an upgrade takes the file over.
  for field in Replaces Breaks; do
    [ "$(dpkg-deb -f "$(deb libplughost1)" $field)" = 'starvane (<< 1.1.0)' ] ||
      fail "libplughost1 $field: $(dpkg-deb -f "$(deb libplughost1)" $field)"
  done
  [ "$(depends libplughost-dev)" = "libplughost1 (= $version)" ] ||
    fail "libplughost-dev Depends: $(depends libplughost-dev)"
  # Every package's copyright file is the licence as the sources state it.
  for p in starvane libplughost1 starvane-gimp libplughost-dev; do
    dpkg-deb --fsys-tarfile "$(deb $p)" | tar -xO "./usr/share/doc/$p/copyright" | cmp -s - "$source/packaging/copyright" ||
      fail "$p's copyright file is not packaging/copyright"
  done
  grep -qx 'License: BSD-3-Clause' "$source/packaging/copyright" || fail "copyright: no BSD-3-Clause"
  grep -qx 'License: Zlib' "$source/packaging/copyright" || fail "copyright: no Zlib licence"
  grep -q 'zlib is Copyright .* Jean-loup Gailly and Mark Adler' <<<"$(tr '\n' ' ' <"$source/packaging/copyright")" ||
    fail "copyright: the zlib in the main edition is not named"
  # The users' README, gzipped as policy asks (-9, no name or time stamp).
  dpkg-deb --fsys-tarfile "$(deb starvane)" | tar -xO ./usr/share/doc/starvane/README.gz >"$work/README.gz"
  readme=$(od -An -tx1 -N10 "$work/README.gz" | tr -d ' \n')
  [ "${readme:0:8}" = 1f8b0800 ] || fail "README.gz header ${readme:0:8}: a name in it, or no gzip"
  [ "${readme:8:8}" = 00000000 ] || fail "README.gz carries a time stamp: ${readme:8:8}"
  [ "${readme:16:2}" = 02 ] || fail "README.gz not compressed at -9: XFL ${readme:16:2}"
  gunzip -c "$work/README.gz" | cmp -s - "$source/packaging/README.user" || fail "README.gz is not packaging/README.user"
  echo "contents ok"
  ;;

lintian)
  # Errors and warnings fail the step; notes are shown.
  report=$(lintian -I --pedantic --fail-on error,warning "$debs"/*.deb 2>&1) || fail "lintian: $report"
  echo "$report"
  grep -E 'hardening-|binary-has-unneeded-section' <<<"$report" && fail "a binary built without Debian's flags"
  echo "lintian ok: no error or warning"
  ;;

reproducible)
  # The files of the working tree (committed or not) at two other paths,
  # at the time stamp the build step took from the last commit.
  epoch=$(git -C "$source" log -1 --format=%ct) || fail "$source is no git checkout"
  rm -rf "$work/r" "$work/reproduced-in-a-longer-folder"
  n=0
  for tree in "$work/r/s" "$work/reproduced-in-a-longer-folder/source-tree"; do
    mkdir -p "$tree"
    (cd "$source" && git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do
      [ -e "$f" ] && printf '%s\0' "$f"; done | xargs -0 cp -P --parents -t "$tree")
    n=$((n + 1))
    SOURCE_DATE_EPOCH=$epoch "$tree/tools/package.sh" "$tree/../b$n" "$tree/../debs" >/dev/null
    for d in "$debs"/*.deb; do
      cmp "$d" "$tree/../debs/$(basename "$d")" || fail "$(basename "$d") built in $tree differs"
    done
  done
  root=$(mktemp -d)
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$root"; done
  found=$(grep -rlaF -e "$source" -e "$work" "$root" || true)
  rm -rf "$root"
  [ -z "$found" ] || fail "a build folder in $found"
  rm -rf "$work/r" "$work/reproduced-in-a-longer-folder"
  echo "reproducible ok: $(ls "$debs" | tr '\n' ' ')the same from three folders"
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
