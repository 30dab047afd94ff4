#!/usr/bin/env bash
# The command line as a user runs it: exit statuses, outputs that never
# replace an input or each other, temporary files, sessions and batches that
# go on past a failure, and messages that name the cause.
set -euo pipefail
plughost=$(realpath "$1")
plugins=$(realpath "$2")
main=$plugins/Starvane.8bi
legacy=$plugins/StarvaneLegacy.8bi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

# run STATUS ARGS...: runs plughost, its output (both streams) in $out, and
# fails unless it ends with STATUS.
run() {
  local want=$1 got=0
  shift
  out=$("$plughost" "$@" 2>&1) || got=$?
  [ "$got" = "$want" ] || fail "plughost $*: status $got, not $want: $out"
}
has() { grep -qF -- "$1" <<<"$out" || fail "no '$1' in: $out"; }
hasnt() { ! grep -qF -- "$1" <<<"$out" || fail "'$1' in: $out"; }

/usr/bin/python3 - <<'PY'
import os, struct, zlib
import numpy as np
from astropy.io import fits
for name, obj, data in (('a.fts', 'first', np.arange(12, dtype=np.uint16).reshape(3, 4)),
                        ('b.fts', 'second', np.arange(6, dtype=np.uint8).reshape(2, 3))):
    h = fits.PrimaryHDU(data)
    h.header['OBJECT'] = obj
    h.writeto(name)
fits.PrimaryHDU(np.arange(12, dtype=np.uint8).reshape(3, 4)).writeto('g.fits')
fits.PrimaryHDU(np.arange(36, dtype=np.uint8).reshape(3, 3, 4)).writeto('rgb.fits')
fits.PrimaryHDU(np.arange(60, dtype=np.uint8).reshape(5, 3, 4)).writeto('five.fits')
fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.arange(60, dtype=np.uint8).reshape(5, 3, 4))]).writeto('five_ext.fits')
fits.PrimaryHDU(np.arange(24, dtype=np.uint8).reshape(2, 3, 4)).writeto('two.fits')
fits.PrimaryHDU(np.arange(72, dtype=np.uint8).reshape(2, 3, 3, 4)).writeto('four_axes.fits')
fits.PrimaryHDU(np.linspace(0, 1, 12, dtype=np.float32).reshape(3, 4)).writeto('fl.fits')
fits.PrimaryHDU(np.arange(12, dtype=np.int64).reshape(3, 4)).writeto('i64.fits')
fits.PrimaryHDU(np.arange(10, dtype=np.uint8)).writeto('one_axis.fits')
fits.PrimaryHDU(np.arange(32767, dtype=np.uint8).reshape(32767, 1)).writeto('tall.fits')
rng = np.random.default_rng(7)
fits.PrimaryHDU(rng.integers(0, 65535, (3, 1500, 1500), dtype=np.uint16)).writeto('noise.fits')
os.makedirs('d1')
os.makedirs('d2')
fits.PrimaryHDU(np.zeros((2, 2), np.uint8)).writeto('d1/x.fits')
fits.PrimaryHDU(np.ones((2, 2), np.uint8)).writeto('d2/x.fits')
fits.PrimaryHDU(np.ones((2, 2), np.uint8)).writeto('d2/x.fts')
# Leading blanks are part of an EXTNAME; '  LEAD' is not 'LEAD'.
fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.arange(12, dtype=np.uint8).reshape(3, 4), name='SCI'),
              fits.ImageHDU(np.arange(6, dtype=np.int16).reshape(2, 3), name='ERR'),
              fits.ImageHDU(np.arange(20, dtype=np.uint8).reshape(4, 5), name='  LEAD')]).writeto('multi.fits')

def png(name, width, height, raw=None):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    if raw is None:
        raw = b''.join(b'\0' + bytes(width) for _ in range(height))
    head = struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)
    with open(name, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(raw)) +
                chunk(b'IEND', b''))
png('1x40000.png', 1, 40000)
png('1x65537.png', 1, 65537)
png('40000x1.png', 40000, 1)
png('huge.png', 1000000, 1000000, raw=b'\0' * 10)  # 68 bytes claiming 10^12 pixels
PY

echo "== the legacy edition's held header"
# Saving a after opening b writes b's header, and every open after the first warns.
run 0 session --plugin "$legacy" open a.fts save a x1.fts open b.fts save a x2.fts open a.fts
[ "$(grep -c 'STARVANE: Will Overwrite previous header!' <<<"$out")" = 2 ] || fail "warnings: $out"
grep -aq "OBJECT  = 'first" x1.fts || fail "x1 lacks the first header"
grep -aq "OBJECT  = 'second" x2.fts || fail "x2 lacks the held header of b"
fitsverify -q x2.fts | grep -q 'verification OK' || fail "fitsverify on x2"

echo "== one version: --version, the about box, the identification card"
run 0 --version
[[ $out =~ ^plughost\ ([0-9]+\.[0-9]+\.[0-9]+)$ ]] || fail "--version: $out"
version=${BASH_REMATCH[1]}
run 0 about --plugin "$main"
has "Version $version "
run 0 convert g.fits -o card.fits --plugin "$main"
grep -aq "STARVANE= 'Photoshop Plugin $version " card.fits || fail "identification card of $version"

echo "== exit statuses"
run 2
run 2 open g.fits
run 2 open g.fits -o x.png --no-such-option
run 2 session open
run 0 --help
has "Exit status: 0 when everything succeeded, 1 when a file failed"
[ ! -e x.png ] || fail "a usage error wrote x.png"

echo "== a file that is not FITS, and one refused for its content"
printf 'not a fits file at all, just text that is long enough to hold one card of eighty...\n' > bad.fits
run 1 open bad.fits -o bad.png --plugin "$main"
has 'bad.fits: cannot open: cannot read this file (-30501)'
[ ! -e bad.png ] || fail "bad.png was left behind"
# The plug-in's own box text beside the code; -128 after a box is a refusal.
run 1 open one_axis.fits -o o.png --plugin "$main"
has 'one_axis.fits: cannot open: cannot read this file (-30501): Cannot open this FITS file: NAXIS 1'
run 1 open i64.fits -o o.png --plugin "$legacy"
has 'i64.fits: cannot open: cannot read this file (-30501): BITPIX 64 is not supported'
# The main edition maps 64-bit data, and its header says how.
run 0 header i64.fits --plugin "$main"
has 'HISTORY Starvane: BITPIX 64 mapped, range 0 to 11'

echo "== a PNG whose header chunk is damaged"
# The header rides in a zTXt chunk: a damaged one fails the read, never gives
# a document that a save would write with a new header.
run 0 open a.fts -o withheader.png --plugin "$main"
/usr/bin/python3 - <<'PY'
import struct, zlib
png = open('withheader.png', 'rb').read()
at = 8
while True:
    n, kind = struct.unpack('>I4s', png[at:at + 8])
    if kind == b'zTXt':
        break
    at += 12 + n
data = bytearray(png[at + 8:at + 8 + n])
# A flipped byte: the chunk's CRC fails.
bad = bytearray(png)
bad[at + 8 + n - 1] ^= 0xFF
open('badcrc.png', 'wb').write(bad)
# Compressed text that does not inflate, under a good CRC.
key_end = data.index(0) + 2
data[key_end:] = b'\x78\x9c' + b'\xff' * (len(data) - key_end - 2)
crc = struct.pack('>I', zlib.crc32(b'zTXt' + bytes(data)) & 0xFFFFFFFF)
open('badztxt.png', 'wb').write(png[:at + 8] + bytes(data) + crc + png[at + 12 + n:])
PY
for f in badcrc badztxt; do
  run 1 save $f.png -o $f.fits --plugin "$main"
  has "$f.png: cannot read PNG"
  [ ! -e $f.fits ] || fail "$f.fits written from a PNG that lost its header"
done

echo "== images larger than the plug-in's property list allows"
for edition in "$main" "$legacy"; do
  for image in 1x40000 1x65537 40000x1; do
    run 1 save $image.png -o $image.fts --plugin "$edition"
    has "the image is ${image/x/ x } pixels; the plug-in"
    has "takes at most 32767 x 32767"
    [ ! -e $image.fts ] || fail "$image.fts written"
  done
done

echo "== outputs that clash, or would replace an input"
run 2 open d1/x.fits d2/x.fits d2/x.fts -o dup
has 'd1/x.fits and d2/x.fits would both be written to dup/x.png'
[ ! -e dup ] || fail "dup was made"
cp g.fits keep.fits
run 2 open g.fits -o g.fits
has 'the output g.fits is the input g.fits; give --overwrite'
run 2 convert fl.fits -o ./fl.fits
cmp -s g.fits keep.fits || fail "g.fits was replaced"
run 2 session open g.fits save g g.fits
cmp -s g.fits keep.fits || fail "g.fits was replaced by a session"
run 0 convert g.fits -o g.fits --overwrite
fitsverify -q g.fits | grep -q 'verification OK' || fail "g.fits after --overwrite"

echo "== temporary files"
# Links planted where a predictable temporary name would be are not followed:
# the subshell knows its PID before it becomes plughost.
echo precious > precious.txt
(
  for name in planted.png.plughost-$BASHPID planted.png.plughost-$BASHPID-0; do ln -s precious.txt "$name"; done
  exec "$plughost" open g.fits -o planted.png --plugin "$main" >/dev/null 2>&1
) || fail "open beside planted links"
[ "$(cat precious.txt)" = precious ] || fail "a planted link was followed"
run 0 save planted.png -o back.fits --plugin "$main"
# The file replaced keeps its mode; a name at the longest the folder takes
# gets a shorter temporary name.
touch mode.png mode.fits
chmod 640 mode.png
chmod 604 mode.fits
run 0 open g.fits -o mode.png --plugin "$main"
run 0 convert g.fits -o mode.fits --plugin "$main"
[ "$(stat -c %a mode.png)" = 640 ] || fail "mode.png is $(stat -c %a mode.png)"
[ "$(stat -c %a mode.fits)" = 604 ] || fail "mode.fits is $(stat -c %a mode.fits)"
long=$(printf 'n%.0s' $(seq 250))
run 0 open g.fits -o "$long.png" --plugin "$main"
run 0 convert g.fits -o "$long.fits" --plugin "$main"
[ -z "$(find . -name '*plughost-*' ! -type l)" ] || fail "temporaries left: $(find . -name '*plughost-*')"
# SIGTERM while the PNG is written removes its temporary file (named from
# the start, as where the file system has no unnamed files, to be seen).
mkdir term
PLUGHOST_NAMED_TEMPORARIES=1 "$plughost" open noise.fits -o term/noise.png --plugin "$main" >/dev/null 2>&1 &
pid=$!
seen=
for _ in $(seq 2000); do
  if compgen -G 'term/*plughost-*' >/dev/null; then seen=1; break; fi
  sleep 0.005
done
[ -n "$seen" ] || fail "the PNG was written before SIGTERM could reach it"
kill -TERM $pid
status=0
wait $pid || status=$?
[ "$status" = 143 ] || fail "status $status after SIGTERM"
[ -z "$(ls term)" ] || fail "left after SIGTERM: $(ls term)"

echo "== outputs that are not regular files"
# A pipe, a device or a folder is refused before anything is written, never
# replaced by the file renamed into place.
mkfifo pipe.fits pipe.png
ln -s pipe.fits pipe-link.fits
mkdir -p notreg/g.fits
mkfifo notreg/a.fts
run 0 open g.fits -o notreg.png --plugin "$main"
for args in "convert g.fits -o pipe.fits" "convert g.fits -o pipe-link.fits" "open g.fits -o pipe.png" \
  "save notreg.png -o pipe.fits" "session open g.fits save g s17.fits save g pipe.fits" \
  "convert a.fts g.fits -o notreg"; do
  # shellcheck disable=SC2086
  run 2 $args --plugin "$main"
  hasnt 'wrote '
done
has 'notreg/a.fts: is a named pipe (FIFO), not a regular file; outputs are written whole and renamed into place'
run 2 convert g.fits -o pipe.fits --plugin "$main"
has 'pipe.fits: is a named pipe (FIFO), not a regular file'
run 2 convert g.fits b.fts -o notreg --plugin "$main"
has 'notreg/g.fits: is a folder, not a regular file'
[ -p pipe.fits ] && [ -p pipe.png ] && [ -L pipe-link.fits ] && [ -p notreg/a.fts ] && [ -d notreg/g.fits ] ||
  fail "an output that is not a regular file was replaced: $(ls -l pipe.* pipe-link.fits notreg)"
[ ! -e s17.fits ] || fail "a session with a refused output ran"
[ -z "$(find . -name '*plughost-*' ! -type l)" ] || fail "temporaries left: $(find . -name '*plughost-*')"
# Devices too, /dev/null among them: a save cannot be thrown away through it.
run 2 convert g.fits -o /dev/null --plugin "$main"
has '/dev/null: is a character device, not a regular file'
[ -c /dev/null ] || fail "/dev/null was replaced"

# An output named through links is written where they lead, as cp does; the
# links stay links, even where the file is made anew (a link to nothing).
mkdir -p linked
cp g.fits linked/real.fits
ln -s linked/real.fits link-to-real.fits
ln -s link-to-real.fits link-to-link.fits
ln -s linked/new.fits link-to-new.fits
run 0 convert rgb.fits -o link-to-link.fits --plugin "$main"
run 0 convert g.fits -o link-to-new.fits --plugin "$main"
[ -L link-to-real.fits ] && [ -L link-to-link.fits ] && [ -L link-to-new.fits ] ||
  fail "a link was replaced: $(ls -l link-to-*)"
[ -f linked/real.fits ] && [ -f linked/new.fits ] || fail "not written through the links: $(ls -l linked)"
run 0 header linked/real.fits --plugin "$main"
has 'NAXIS3  =                    3'
[ -z "$(find . linked -maxdepth 1 -name '*plughost-*' ! -type l)" ] || fail "temporaries left beside a link"

echo "== outputs as cp takes them: link loops, files the user may not write"
ln -s loop-b.fits loop-a.fits
ln -s loop-a.fits loop-b.fits
ln -s loop-b.png loop-a.png
ln -s loop-a.png loop-b.png
! cp g.fits loop-a.fits 2>/dev/null || fail "cp wrote through a link loop"
run 2 convert g.fits -o loop-a.fits --plugin "$main"
has 'loop-a.fits: Too many levels of symbolic links'
run 2 open g.fits -o loop-a.png --plugin "$main"
has 'loop-a.png: Too many levels of symbolic links'
[ -L loop-a.fits ] && [ -L loop-b.fits ] && [ -L loop-a.png ] && [ -L loop-b.png ] ||
  fail "a link of a loop was replaced: $(ls -l loop-*)"
# A read-only output is replaced where cp replaces it and refused where cp
# says "Permission denied": as root (who may write it) both replace, so a
# root run also tries as nobody, where that user can run plughost.
as=()
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  if "${nobody[@]}" "$plughost" --version >/dev/null 2>&1; then as=("${nobody[@]}"); fi
fi
mkdir rodir
chmod 777 rodir
for f in ro.fits ro-cp.fits ro.png; do cp g.fits rodir/$f; chmod 444 rodir/$f; done
cp_status=0
"${as[@]}" cp rgb.fits rodir/ro-cp.fits 2>cp.err || cp_status=$?
for args in "convert rgb.fits -o rodir/ro.fits" "open rgb.fits -o rodir/ro.png" \
  "session open rgb.fits save rgb rodir/ro.fits"; do
  status=0
  # shellcheck disable=SC2086
  out=$("${as[@]}" "$plughost" $args --plugin "$main" 2>&1) || status=$?
  if [ "$cp_status" != 0 ]; then
    grep -q 'Permission denied' cp.err || fail "cp: $(cat cp.err)"
    [ "$status" = 1 ] || fail "plughost $args: status $status where cp was refused: $out"
    has ": cannot replace: Permission denied"
    cmp -s rodir/ro.fits g.fits && cmp -s rodir/ro.png g.fits || fail "a read-only output was replaced"
  else
    [ "$status" = 0 ] || fail "plughost $args: status $status where cp replaced the file: $out"
  fi
done
[ "$cp_status" != 0 ] || ! cmp -s rodir/ro.fits g.fits || fail "plughost did not replace what cp replaced"
[ -z "$(find rodir -name '*plughost-*')" ] || fail "temporaries left: $(ls rodir)"

echo "== inputs that are not regular files"
# A pipe is refused at once, never waited on for a writer.
mkfifo in-pipe.fits in-pipe.png
for args in "open in-pipe.fits -o p.png --plugin $main" "convert in-pipe.fits -o p.fits --plugin $main" \
  "header in-pipe.fits --plugin $main" "probe in-pipe.fits --plugin $main" "info in-pipe.fits" \
  "save in-pipe.png -o p.fits --plugin $main"; do
  status=0
  # shellcheck disable=SC2086
  out=$(timeout 60 "$plughost" $args 2>&1) || status=$?
  [ "$status" = 1 ] || fail "plughost $args: status $status: $out"
  grep -qE 'in-pipe\.(fits|png): is a named pipe \(FIFO\), not a regular file; only files are read' <<<"$out" ||
    fail "plughost $args: $out"
done
[ ! -e p.png ] && [ ! -e p.fits ] || fail "an output was written from a pipe"

echo "== paths a plug-in would be told cut short"
# The plug-in is told 255 bytes of the path and writes the layout its end
# asks (.fz, .gz): a longer path is refused before anything is written.
deep=deep-$(printf 'd%.0s' $(seq 120))/$(printf 'd%.0s' $(seq 120))
mkdir -p "$deep"
long_out=$deep/g.fits.fz
run 2 convert g.fits -o "$long_out" --plugin "$main"
has "$long_out: the path is ${#long_out} bytes, more than the 255 a plug-in is told"
run 2 session open g.fits save g "$long_out" --plugin "$main"
has "the path is ${#long_out} bytes"
run 2 save planted.png -o "$long_out" --plugin "$main"
[ -z "$(ls "$deep")" ] || fail "written under a long path: $(ls "$deep")"
# A PNG is no plug-in's output; a shorter name of the same file keeps the layout.
run 0 open g.fits -o "$deep/g.png" --plugin "$main"
out=$(cd "$deep" && "$plughost" convert "$work/g.fits" -o g.fits.fz --plugin "$main" 2>&1) || fail "$out"
run 0 info "$long_out"
has 'compressed image RICE_1'

echo "== full disks"
(
  ulimit -f 16
  trap '' XFSZ
  run 1 open noise.fits -o big.png --plugin "$main"
  has 'big.png: cannot write PNG: File too large'
)
if unshare -rm true 2>/dev/null; then
  mkdir small
  out=$(unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs small && "$1" open noise.fits -o small/n.png --plugin "$2"' \
    sh "$plughost" "$main" 2>&1) && fail "a PNG larger than the disk was written"
  has 'small/n.png: cannot write PNG: No space left on device'
else
  echo "(no mount namespace here: the ENOSPC case is not run)"
fi
run 1 save huge.png -o huge.fits --plugin "$main"
has 'huge.png: cannot read PNG: not a valid PNG: 1000000 x 1000000 pixels cannot come from 68 bytes'

echo "== sessions"
# Each failed step is reported and the later ones still run.
run 1 session --plugin "$main" open g.fits save g nodir/x.fits open missing.fits save g s2.fits save nodoc s3.fits
has 'nodir/x.fits: cannot create: No such file or directory'
has 'missing.fits: No such file or directory'
has 'nodoc: no document of that name'
[ -e s2.fits ] || fail "the save after a failed one did not run"
# A document is named as convert names the file it writes, and its line says so.
gzip -c g.fits > zipped.fits.gz
gzip -c g.fits > bare.gz
run 1 session --plugin "$main" open zipped.fits.gz open bare.gz open a.fts save zipped sz.fits save bare sb.fits \
  save zipped.fits nodoc.fits
has 'zipped.fits.gz: document zipped, 4 x 3 gray'
has 'bare.gz: document bare, 4 x 3 gray'
has 'a.fts: document a, 4 x 3 gray'
has 'zipped.fits: no document of that name (the session holds a, bare, zipped)'
for f in sz.fits sb.fits; do fitsverify -q $f | grep -q 'verification OK' || fail "fitsverify on $f"; done
[ ! -e nodoc.fits ] || fail "nodoc.fits written"
# Memory stays bounded: 300 opens of a 32767-row image peak where one does
# (under AddressSanitizer with no quarantine of freed blocks, which would
# count as held).
peak() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0" /usr/bin/python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$plughost" session --plugin "$main" "$@"
}
once=$(peak open tall.fits)
steps=()
for _ in $(seq 300); do steps+=(open tall.fits); done
many=$(peak "${steps[@]}")
[ $((many - once)) -lt 20000 ] || fail "300 opens peak at $many kB, one at $once kB"

echo "== --plugin"
# A library cut short is refused from its file before the loader maps it.
size=$(stat -c %s "$main")
head -c $((size / 2)) "$main" > Cut.8bi
run 1 probe g.fits --plugin Cut.8bi
has 'Cut.8bi: cut short'
# A bare name is a file of the current folder.
mkdir bare
cp "$main" bare/Starvane.8bi
out=$(cd bare && "$plughost" probe ../g.fits --plugin Starvane.8bi 2>&1) || fail "bare --plugin: $out"
has '../g.fits: Starvane.8bi accepts it'

echo "== inputs named FILE[...]"
# An output is compared with the file the request names, brackets taken off,
# by device and inode: saving one image over it would drop the rest.
cp multi.fits multi-keep.fits
cp five.fits five-keep.fits
ln -s multi.fits multi-link.fits
run 2 convert 'multi.fits[SCI]' -o multi.fits --plugin "$main"
has 'the output multi.fits is the input multi.fits; give --overwrite'
run 2 convert 'multi.fits[1]' -o ./multi.fits --plugin "$main"
run 2 convert 'multi-link.fits[ERR]' -o multi.fits --plugin "$main"
has 'the output multi.fits is the input multi-link.fits'
run 2 convert 'five.fits[0]' --plane 2 -o five.fits --plugin "$main"
run 2 convert g.fits 'multi.fits[SCI]' -o . --plugin "$main"
run 2 session open 'multi.fits[SCI]' save multi multi.fits --plugin "$main"
has 'the output multi.fits is the input multi.fits'
cmp -s multi.fits multi-keep.fits && cmp -s five.fits five-keep.fits || fail "an input was replaced"
cp multi.fits multi-over.fits
run 0 convert 'multi-over.fits[SCI]' -o multi-over.fits --overwrite --plugin "$main"
has 'wrote '
# info takes FILE[...] as the other verbs do, and lists that HDU.
run 0 info 'multi.fits[2]'
has 'Filename: multi.fits[2]'
has '  2  ERR         1  image'
hasnt '  1  SCI'
run 0 info 'multi.fits[err]' 'multi.fits[  LEAD]'
has '  2  ERR'
has '  3    LEAD'
hasnt '  1  SCI'
run 1 info 'multi.fits[7]' g.fits
has 'multi.fits[7]: HDU 7 asked; the file has 4 HDUs (0 to 3)'
has 'Filename: g.fits'
# A number of any length is an HDU number; a name keeps its leading blanks.
run 2 header 'multi.fits[99999999999]' --plugin "$main"
has 'multi.fits[99999999999]: HDU 99999999999 is out of range: HDU numbers go from 0 to 2147483647'
run 2 info 'multi.fits[-1]'
has 'multi.fits[-1]: HDU -1: HDU numbers start at 0, the primary'
run 2 convert 'multi.fits[,2]' -o comma.fits --plugin "$main"
has 'multi.fits[,2]: the EXTNAME before the comma is missing'
run 2 header 'multi.fits[SCI,99999999999]' --plugin "$main"
has 'the version after the comma must be a number from 1 to 2147483647'
# EXTVER counts from 1: 0 is refused as the message says, not looked for.
for v in 0 00 -0; do
  run 2 info "multi.fits[SCI,$v]"
  has "multi.fits[SCI,$v]: the version after the comma must be a number from 1 to 2147483647"
done
run 0 header 'multi.fits[0000000000000000002]' --plugin "$main"
has "EXTNAME = 'ERR     '"
run 0 header 'multi.fits[  LEAD]' --plugin "$main"
has "EXTNAME = '  LEAD  '"
run 0 header 'multi.fits[sci  ]' --plugin "$main"
has "EXTNAME = 'SCI     '"
run 1 header 'multi.fits[LEAD]' --plugin "$main"
has "EXTNAME 'LEAD' asked"

echo "== header cards up to END"
# The kept header holds END's block as the file did; what is shown and
# counted stops at each header's END.
for args in "header g.fits" "header multi.fits[SCI]" "open g.fits -o cards.png --overwrite --header"; do
  # shellcheck disable=SC2086
  run 0 $args --plugin "$main"
  cards=$(grep -aE '^.{80}$' <<<"$out" || true)
  [ -z "$(grep -aE '^ {80}$' <<<"$cards")" ] || fail "$args: blank padding shown as cards: $out"
  tail -n 1 <<<"$cards" | grep -aq '^END *$' || fail "$args: the last card is not END: $out"
done
run 0 header 'multi.fits[SCI]' --plugin "$main"
[ "$(grep -ac '^END *$' <<<"$out")" = 2 ] || fail "two headers, two ENDs: $out"
run 0 open g.fits -o cards.png --header --plugin "$main"
said=$(sed -n 's/.*, \([0-9]*\) header cards$/\1/p' <<<"$out")
[ "$said" = "$(grep -acE '^.{80}$' <<<"$out")" ] || fail "the open line counts $said cards: $out"

echo "== probe and inputs"
run 1 probe g.fits missing.fits a.fts
has 'g.fits: Starvane.8bi accepts it'
has 'plughost: missing.fits: No such file or directory'
has 'a.fts: Starvane.8bi accepts it'
run 2 open g.fits -o ''
has '-o needs a file or folder name'
run 2 open g.fits a.fts -o both.png
has '2 inputs need -o FOLDER'
[ ! -e both.png ] || fail "both.png was made"
run 1 open g.fits -o nodir/x.png
has 'plughost: nodir/x.png: cannot create: No such file or directory'
hasnt 'plughost-'
touch plain
run 1 open g.fits a.fts -o plain/sub
[ "$(wc -l <<<"$out")" = 1 ] || fail "more than one line: $out"
has 'plain/sub: cannot create the folder: Not a directory'
run 1 open d1 -o d1.png
has 'd1: is a folder, not a file'

echo "== batches go on past a bad file"
run 1 open g.fits bad.fits a.fts -o batch
[ -e batch/g.png ] && [ -e batch/a.png ] || fail "batch: $(ls batch)"
run 1 convert g.fits bad.fits rgb.fits -o conv
[ -e conv/g.fits ] && [ -e conv/rgb.fits ] && [ ! -e conv/bad.fits ] || fail "convert batch: $(ls conv)"
fitsverify -q conv/rgb.fits | grep -q 'verification OK' || fail "fitsverify on conv/rgb.fits"

echo "== planes the document cannot hold"
run 0 open five.fits five_ext.fits two.fits four_axes.fits rgb.fits -o planes --plugin "$main"
has 'five_ext.fits -> planes/five_ext.png: 4 x 3 RGB (3 planes), 8-bit, 5 planes in the file, 3 opened'
has 'five.fits -> planes/five.png: 4 x 3 RGB (3 planes), 8-bit, 5 planes in the file, 3 opened'
has 'two.fits -> planes/two.png: 4 x 3 gray (1 plane), 8-bit, 2 planes in the file, 1 opened'
has 'four_axes.fits -> planes/four_axes.png: 4 x 3 gray (1 plane), 8-bit, 6 planes in the file, 1 opened'
has 'rgb.fits -> planes/rgb.png: 4 x 3 RGB (3 planes), 8-bit,'
! grep 'rgb.fits ->' <<<"$out" | grep -q 'in the file' || fail "an RGB file said to lose planes: $out"
# convert asks for every plane of a cube that is not gray or RGB, so none is lost.
run 0 convert five.fits -o five-saved.fits --plugin "$main"
has 'five.fits: 4 x 3 multichannel (5 planes), 8-bit'
! grep -q 'opened' <<<"$out" || fail "convert dropped planes: $out"
fitsverify -q five-saved.fits | grep -q 'verification OK' || fail "fitsverify on five-saved.fits"
run 0 open five.fits -o five.png --plugin "$main"
has '5 planes in the file, 3 opened (--plane P opens plane P, --all-planes -o DIR or -o X.tif writes every plane)'
# Every plane: one TIFF of five samples, which saves back as the cube; a PNG name is refused.
run 0 open five.fits --all-planes -o five.tif --plugin "$main"
has 'five.fits -> five.tif: 4 x 3 multichannel (5 planes), 8-bit, '
has 'every plane a sample of one TIFF'
run 0 save five.tif -o five-back.fits --plugin "$main"
cmp -s <(tail -c 2880 five-back.fits) <(tail -c 2880 five-saved.fits) || fail "five.tif saved back with other data"
run 2 open five.fits --all-planes -o five-all.png --plugin "$main"
has 'give -o a folder (or a .tif name, for one TIFF holding every plane), not the file name five-all.png'
[ ! -e five-all.png ] || fail "five-all.png written"
# Batches: -j converts files at once, each in a process of its own; a line per
# file, the worst status, the same outputs as one at a time, none for a file
# that failed.
mkdir -p batch-in && cp a.fts batch-in/a.fits && cp g.fits batch-in/g.fits && cp bad.fits batch-in/bad.fits
gzip -c g.fits > batch-in/gz.fits.gz && cp five.fits batch-in/five.fits
batch=(batch-in/a.fits batch-in/gz.fits.gz batch-in/bad.fits batch-in/g.fits batch-in/five.fits)
run 1 convert "${batch[@]}" -o batch-one --plugin "$main"
for j in 3 0; do
  run 1 convert "${batch[@]}" -o "batch-$j" -j "$j" --plugin "$main"
  [ "$(grep -c '^\[[0-9]/5\] ' <<<"$out")" = 5 ] || fail "-j $j: not a line per file: $out"
  has 'batch-in/bad.fits -> batch-'"$j"'/bad.fits: failed'
  has 'batch-in/bad.fits: cannot open: cannot read this file (-30501)'
  has 'batch-in/gz.fits.gz -> batch-'"$j"'/gz.fits.gz: ok'
  [ ! -e "batch-$j/bad.fits" ] || fail "-j $j: an output for the file that failed"
  for f in a.fits gz.fits.gz g.fits five.fits; do
    cmp -s "batch-one/$f" "batch-$j/$f" || fail "-j $j: $f differs from one at a time"
  done
done
run 0 convert batch-in/a.fits batch-in/g.fits -o batch-ok -j 2 --plugin "$main"
run 2 convert batch-in/a.fits -o batch-neg -j -1 --plugin "$main"
echo "cli ok"
