#!/usr/bin/python3
"""32-bit float documents, judged by astropy, fitsverify and funpack.

`plughost convert` asks the main edition for 32-bit float documents. For each
file of float_cases.py (BITPIX -32 with NaN and infinities, scaled -32, -64,
32 with BLANK and BZERO 2147483648, scaled 32, 64 with BLANK, cubes) the
converted file (--only: the record dropped) must pass fitsverify, say BITPIX -32 with no stale scaling or
BLANK, name the original BITPIX in a HISTORY card, keep the other cards, and
hold astropy's physical values of the input rounded to float32 (NaN where
undefined, infinities kept); -32 data without scaling keep their bytes. Its
.fz form (lossless GZIP_2 tiles) and .gz form hold the same values, also as
funpack and gzip unpack them, and an unchanged second convert keeps the data
bytes; with the record kept, an unchanged convert of 32, 64, -64 or scaled
-32 data keeps the source's BITPIX and data bytes. `open --all-planes -o X.tif` of a cube writes every plane as a
sample of one float TIFF, saved back as the cube. `session` opens and saves as convert does (with --16-bit as
convert --16-bit does). `open -o X.tif` writes the float document as a float TIFF, and its
`save` gives back the same FITS file; float TIFFs tifffile writes save as
BITPIX -32 with their values. With --16-bit the output is, card for card and byte for byte, the one
the module wrote before float documents existed (mapped/, made then; only the
identification card, which names the version, is not compared).

Usage: precision_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import tifffile
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import float_cases  # noqa: E402

plughost, plugins = sys.argv[1], sys.argv[2]
plugin = os.path.join(plugins, 'Starvane.8bi')
here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix='starvane-precision-')
failures = []


def check(name, ok, why):
    if not ok:
        failures.append('%s: %s' % (name, why))
    return ok


def run(*args):
    return subprocess.run([plughost, *args, '--plugin', plugin], capture_output=True, text=True)


def verified(name, path):
    v = subprocess.run(['fitsverify', '-q', path], capture_output=True, text=True).stdout
    check(name, 'verification OK' in v, 'fitsverify: %s' % v.strip())


def header_end(raw, start=0):
    """The offset after the header block holding END, from `start`."""
    at = start
    while at + 80 <= len(raw):
        if raw[at:at + 8] == b'END     ':
            return start + ((at - start) // 2880 + 1) * 2880
        at += 80
    return len(raw)


def primary_data(raw):
    return raw[header_end(raw):]


def cards_of(raw):
    end = header_end(raw)
    return [raw[i:i + 80].decode('ascii') for i in range(0, end, 80)]


def same_values(got, want):
    """NaN where NaN, infinities alike, finite values within one float32 step."""
    got = np.asarray(got, dtype=np.float32)
    want = np.asarray(want, dtype=np.float32)
    if got.shape != want.shape:
        return 'shape %s, want %s' % (got.shape, want.shape)
    if not np.array_equal(np.isnan(got), np.isnan(want)):
        return 'NaN at %s, want %s' % (np.argwhere(np.isnan(got)).tolist(), np.argwhere(np.isnan(want)).tolist())
    inf = np.isinf(want)
    if not np.array_equal(got[inf], want[inf]) or np.isinf(got[~inf]).any():
        return 'infinities differ'
    finite = np.isfinite(want)
    err = np.abs(got[finite].astype(np.float64) - want[finite].astype(np.float64))
    step = np.spacing(np.abs(want[finite]))
    bad = err > step
    if bad.any():
        return 'values differ by more than float32 rounding: got %s want %s' % (got[finite][bad], want[finite][bad])
    return None


def astropy_physical(path, blank, stored):
    """astropy's physical values of the input, BLANK samples undefined."""
    with fits.open(path) as h:
        values = np.asarray(h[0].data, dtype=np.float64)
    if blank is not None:
        values[stored == blank] = np.nan
    with np.errstate(over='ignore'):
        return values.astype(np.float32)


def bits(values):
    # The float32 bits, big-endian, whatever order the array was read in.
    return np.asarray(values).astype('>f4').tobytes()


def image_of(path):
    with fits.open(path) as h:
        h.verify('exception')
        hdu = next(x for x in h if x.data is not None)
        return np.array(hdu.data), hdu.header


for name, bitpix, stored, cards, bscale, bzero, blank in float_cases.CASES + [float_cases.LARGE]:
    src = os.path.join(work, name + '.fits')
    with open(src, 'wb') as f:
        f.write(float_cases.fits_bytes(bitpix, stored, cards))
    want = astropy_physical(src, blank, stored)
    # The module's own formula agrees with astropy's reading.
    check(name, same_values(float_cases.physical(stored, bscale, bzero, blank), want) is None, 'case table')

    # The float document's own save, BITPIX -32: the record dropped, so
    # that the source's encoding is not kept (checked further down).
    out = os.path.join(work, name + '.out.fits')
    r = run('convert', src, '--only', '-o', out)
    if not check(name, r.returncode == 0, 'convert failed: %s' % r.stderr.strip()):
        continue
    check(name, '32-bit float' in r.stdout, 'the open line does not say 32-bit float: %s' % r.stdout)
    verified(name, out)
    got, header = image_of(out)
    check(name, header['BITPIX'] == -32, 'BITPIX %r' % header['BITPIX'])
    why = same_values(got, want)
    check(name, why is None, why)
    check(name, 'BLANK' not in header, 'BLANK kept: %r' % header.get('BLANK'))
    check(name, float(header.get('BSCALE', 1.0)) == 1.0 and float(header.get('BZERO', 0.0)) == 0.0,
          'stale scaling: BSCALE %r BZERO %r' % (header.get('BSCALE'), header.get('BZERO')))
    history = [str(h) for h in header.get('HISTORY', [])]
    named = any('BITPIX %d' % bitpix in h for h in history)
    check(name, named == (bitpix != -32), 'HISTORY %r for BITPIX %d' % (history, bitpix))
    raw_out = open(out, 'rb').read()
    kept = cards_of(raw_out)
    for c in cards:
        if c[:8].strip() in ('BZERO', 'BSCALE', 'BLANK'):
            continue
        check(name, c in kept, 'card lost: %r' % c.strip())
    if bitpix == -32 and bscale == 1.0 and bzero == 0.0:
        check(name, primary_data(raw_out) == primary_data(open(src, 'rb').read()), 'data bytes changed')

    # Carrying the record, an unchanged convert keeps the source's encoding
    # where float32 may not hold its values: the same data bytes.
    whole = os.path.join(work, name + '.whole.fits')
    r = run('convert', src, '-o', whole)
    raw_whole = open(whole, 'rb').read() if r.returncode == 0 else b''
    encoded = bitpix != -32 or bscale != 1.0 or bzero != 0.0
    if check(name + ' whole', r.returncode == 0, r.stderr.strip()):
        verified(name + ' whole', whole)
        # As written: astropy's header of scaled data says the BITPIX it scaled to.
        written = fits.getheader(whole)['BITPIX']
        check(name + ' whole', written == (bitpix if encoded else -32), 'BITPIX %r' % written)
        check(name + ' whole', primary_data(raw_whole) == primary_data(open(src, 'rb').read())
              if encoded or got.ndim == 2 or got.shape[0] <= 3 else True, 'data bytes changed')

    # A session's open asks for floats as convert does: the same file, the
    # same values; with --16-bit it maps as convert --16-bit does. It opens a
    # cube's default planes (convert asks for all of five), and its save of
    # the whole file carries the planes not opened.
    default_planes = want.ndim == 2 or want.shape[0] <= 3
    sess = os.path.join(work, name + '.session.fits')
    r = run('session', 'open', src, 'save', name, sess)
    if check(name + ' session', r.returncode == 0 and '32-bit float' in r.stdout, r.stdout + r.stderr):
        verified(name + ' session', sess)
        s_got, s_header = image_of(sess)
        if encoded:
            # Kept in the source's encoding, as convert with the record keeps it.
            written = fits.getheader(sess)['BITPIX']
            check(name + ' session', written == bitpix, 'BITPIX %r' % written)
        else:
            why = same_values(s_got, want)
            check(name + ' session', why is None and s_header['BITPIX'] == -32, why or 'BITPIX %r' % s_header['BITPIX'])
        if default_planes:
            check(name + ' session', open(sess, 'rb').read() == (raw_whole if encoded else raw_out),
                  'not the file convert writes')
    sess16 = os.path.join(work, name + '.session16.fits')
    conv16 = os.path.join(work, name + '.convert16.fits')
    r = run('session', '--16-bit', 'open', src, 'save', name, sess16)
    c = run('convert', '--16-bit', src, '-o', conv16)
    if check(name + ' session --16-bit', r.returncode == 0 and c.returncode == 0, r.stderr + c.stderr):
        verified(name + ' session --16-bit', sess16)
        check(name + ' session --16-bit', fits.getheader(sess16)['BITPIX'] == 16, 'not mapped onto 16 bits')
        if default_planes:
            check(name + ' session --16-bit', open(sess16, 'rb').read() == open(conv16, 'rb').read(),
                  'not the file convert --16-bit writes')

    # An unchanged open and save of the output keeps its data bytes.
    again = os.path.join(work, name + '.again.fits')
    r = run('convert', out, '-o', again)
    check(name, r.returncode == 0 and primary_data(open(again, 'rb').read()) == primary_data(raw_out),
          'a second convert changed the data: %s' % r.stderr.strip())

    # Lossless tiles, read by astropy and unpacked by funpack.
    fz = os.path.join(work, name + '.out.fits.fz')
    r = run('convert', src, '-o', fz)
    if check(name + '.fz', r.returncode == 0, r.stderr.strip()):
        verified(name + '.fz', fz)
        with fits.open(fz, disable_image_compression=True) as h:
            table = h[1].header
            check(name + '.fz', table.get('ZCMPTYPE') == 'GZIP_2' and table.get('ZQUANTIZ') == 'NONE',
                  'ZCMPTYPE %r ZQUANTIZ %r' % (table.get('ZCMPTYPE'), table.get('ZQUANTIZ')))
        tiled, _ = image_of(fz)
        check(name + '.fz', bits(tiled) == bits(got), 'tile values differ from the plain file')
        unpacked = os.path.join(work, name + '.funpacked.fits')
        u = subprocess.run(['funpack', '-O', unpacked, fz], capture_output=True, text=True)
        if check(name + '.fz', u.returncode == 0, 'funpack: %s' % u.stderr.strip()):
            plain, _ = image_of(unpacked)
            check(name + '.fz', bits(plain) == bits(got), 'funpack gives other values')

    # A gzipped save is the plain file, gzipped.
    gz = os.path.join(work, name + '.out.fits.gz')
    r = run('convert', src, '--only', '-o', gz)
    if check(name + '.gz', r.returncode == 0, r.stderr.strip()):
        with gzip.open(gz, 'rb') as f:
            check(name + '.gz', f.read() == raw_out, 'inflated bytes differ from the plain save')

    # A float TIFF holds the document (its top row first), and saved back it
    # is the same FITS file: the header travels in the TIFF's private tag.
    tif = os.path.join(work, name + '.tif')
    r = run('open', src, '-o', tif)
    if check(name + ' tif', r.returncode == 0 and '32-bit float' in r.stdout, r.stdout + r.stderr):
        pixels = tifffile.imread(tif)
        check(name + ' tif', pixels.dtype == np.float32, 'TIFF samples %s' % pixels.dtype)
        planes = pixels if pixels.ndim == 2 else np.moveaxis(pixels, -1, 0)
        # open takes a cube's first three planes unless asked for others.
        opened = got[:3] if got.ndim == 3 else got
        check(name + ' tif', bits(planes) == bits(np.flip(opened, axis=-2)), 'TIFF values differ')
        back = os.path.join(work, name + '.back.fits')
        r = run('save', tif, '-o', back)
        check(name + ' tif', r.returncode == 0, r.stderr.strip())
        if opened is got:
            check(name + ' tif', open(back, 'rb').read() == raw_whole,
                  'saved back from TIFF, not the file convert wrote: %s' % r.stderr.strip())

    # Every plane of a cube in one float TIFF (a sample each), and saved back
    # the file convert writes of every plane.
    if got.ndim == 3:
        alltif = os.path.join(work, name + '.all.tif')
        r = run('open', src, '--all-planes', '-o', alltif)
        if check(name + ' all-planes tif', r.returncode == 0 and 'every plane a sample of one TIFF' in r.stdout,
                 r.stdout + r.stderr):
            pixels = tifffile.imread(alltif)
            check(name + ' all-planes tif', pixels.dtype == np.float32 and pixels.shape[-1] == want.shape[0],
                  'TIFF samples %s %s' % (pixels.dtype, pixels.shape))
            check(name + ' all-planes tif', bits(np.moveaxis(pixels, -1, 0)) == bits(np.flip(want, axis=-2)),
                  'TIFF values differ')
            back = os.path.join(work, name + '.all.back.fits')
            r = run('save', alltif, '-o', back)
            if check(name + ' all-planes tif', r.returncode == 0, r.stderr.strip()):
                verified(name + ' all-planes back', back)
                b_got, _ = image_of(back)
                check(name + ' all-planes back', bits(b_got) == bits(want), 'saved back with other values')
                check(name + ' all-planes back', primary_data(open(back, 'rb').read()) == primary_data(raw_out),
                      'saved back with other data bytes than convert writes')

    # A host that does not ask: today's mapped output, card for card.
    golden = os.path.join(here, 'mapped', name + '.fits')
    if os.path.exists(golden):
        mapped = os.path.join(work, name + '.mapped.fits')
        r = run('convert', src, '--16-bit', '-o', mapped)
        if check(name + ' --16-bit', r.returncode == 0, r.stderr.strip()):
            new, old = open(mapped, 'rb').read(), open(golden, 'rb').read()
            newc, oldc = cards_of(new), cards_of(old)
            ident = [i for i, c in enumerate(oldc) if c.startswith('STARVANE=')]
            for i in ident:
                if i < len(newc) and newc[i].startswith('STARVANE='):
                    newc[i] = oldc[i]
            check(name + ' --16-bit', newc == oldc, 'header differs from before:\n%s\n%s' % (newc, oldc))
            check(name + ' --16-bit', primary_data(new) == primary_data(old), 'data differ from before')
    elif name != 'f32_large':
        check(name, False, 'no mapped output kept in %s' % golden)

# Float TIFFs other programs write (no kept header): the values saved as
# BITPIX -32, FITS row 0 the TIFF's bottom row.
rgb = float_cases.rng.normal(0.5, 0.2, size=(5, 6, 3)).astype(np.float32)
five = float_cases.rng.normal(0.0, 1.0, size=(5, 3, 4)).astype(np.float32)
peers = [
    ('peer_gray', dict(data=float_cases.f32), float_cases.f32[None]),
    ('peer_gray_deflate', dict(data=float_cases.f32, compression='zlib'), float_cases.f32[None]),
    ('peer_rgb', dict(data=rgb, photometric='rgb'), np.moveaxis(rgb, -1, 0)),
    ('peer_planar_five', dict(data=five, photometric='minisblack', planarconfig='separate'), five),
]
for name, how, planes in peers:
    tif = os.path.join(work, name + '.tif')
    tifffile.imwrite(tif, **how)
    out = os.path.join(work, name + '.fits')
    r = run('save', tif, '-o', out)
    if not check(name, r.returncode == 0, r.stdout + r.stderr):
        continue
    verified(name, out)
    got, header = image_of(out)
    check(name, header['BITPIX'] == -32, 'BITPIX %r' % header['BITPIX'])
    want = np.flip(planes, axis=-2)
    check(name, bits(got) == bits(want if want.shape[0] > 1 else want[0]), 'values differ')

# A TIFF of several pages (a stack of frames) is refused, not saved as its
# first page alone; a reduced-resolution page (a thumbnail) is no image of
# its own, and the full page is the one saved, wherever it lies.
frames = float_cases.rng.normal(0.0, 1.0, size=(3, 5, 6)).astype(np.float32)
thumb = frames[0, ::2, ::2].copy()
stacks = [
    ('pages_three', [(frames, {})], '3 images (pages)'),
    ('pages_two_series', [(frames[0], {}), (frames[1], {})], '2 images (pages)'),
    ('page_and_thumbnail', [(frames[0], {}), (thumb, dict(subfiletype=1))], None),
    ('thumbnail_then_page', [(thumb, dict(subfiletype=1)), (frames[0], {})], None),
]
for name, pages, refusal in stacks:
    tif = os.path.join(work, name + '.tif')
    for i, (data, how) in enumerate(pages):
        tifffile.imwrite(tif, data, photometric='minisblack', append=i > 0, **how)
    out = os.path.join(work, name + '.fits')
    r = run('save', tif, '-o', out)
    if refusal:
        check(name, r.returncode == 1 and refusal in r.stderr, 'not refused: %s' % (r.stdout + r.stderr))
        check(name, not os.path.exists(out), 'output left behind')
        continue
    if check(name, r.returncode == 0, r.stdout + r.stderr):
        got, _ = image_of(out)
        check(name, bits(got) == bits(np.flip(frames[0], axis=-2)), 'not the full page\'s values')

# A gzipped float file opens as the FITS file inside, its values kept.
src = os.path.join(work, 'f32_nan_inf.fits')
zipped = os.path.join(work, 'zipped.fits.gz')
with open(src, 'rb') as f, gzip.open(zipped, 'wb') as z:
    shutil.copyfileobj(f, z)
out = os.path.join(work, 'zipped.out.fits')
r = run('convert', zipped, '-o', out)
if check('gzip input', r.returncode == 0, r.stderr.strip()):
    check('gzip input', primary_data(open(out, 'rb').read()) == primary_data(open(src, 'rb').read()),
          'data bytes changed')

# Quantised float tiles fpack writes open as the floats funpack gives back.
large = os.path.join(work, 'f32_large.fits')
packed = os.path.join(work, 'f32_large.fits.fz')
p = subprocess.run(['fpack', '-O', packed, large], capture_output=True, text=True)
if check('fpack input', p.returncode == 0 and os.path.exists(packed), 'fpack: %s' % p.stderr.strip()):
    unpacked = os.path.join(work, 'f32_large.quantised.funpacked.fits')
    u = subprocess.run(['funpack', '-O', unpacked, packed], capture_output=True, text=True)
    out = os.path.join(work, 'f32_large.fromfz.fits')
    r = run('convert', packed, '-o', out)
    if check('fpack input', r.returncode == 0 and u.returncode == 0, r.stderr.strip() + u.stderr.strip()):
        got, _ = image_of(out)
        want, _ = image_of(unpacked)
        # Equal values; a NaN's payload is each reader's own.
        check('fpack input', np.array_equal(got, want, equal_nan=True), 'values differ from funpack\'s')

# A float image before a table whose padding the file lacks: a session's save
# carries the table as it is and still ends on a whole block.
sci = fits.ImageHDU(float_cases.f32, name='SCI')
tab = fits.BinTableHDU.from_columns([fits.Column(name='A', format='E', array=np.array([1.0, 2.0]))], name='TAB')
whole = os.path.join(work, 'sci_tab.fits')
fits.HDUList([fits.PrimaryHDU(), sci, tab]).writeto(whole)
cut = os.path.join(work, 'sci_tab_cut.fits')
raw = open(whole, 'rb').read()
with open(cut, 'wb') as f:
    f.write(raw[:len(raw) - 2000])
carried = os.path.join(work, 'sci_tab_carried.fits')
r = run('session', 'open', cut, 'save', 'sci_tab_cut', carried)
if check('unpadded table', r.returncode == 0, r.stdout + r.stderr):
    check('unpadded table', os.path.getsize(carried) % 2880 == 0, 'size %d' % os.path.getsize(carried))
    verified('unpadded table', carried)
    with fits.open(carried) as h:
        check('unpadded table', list(h['TAB'].data['A']) == [1.0, 2.0] and bits(h['SCI'].data) == bits(float_cases.f32),
              'values differ')

# PNG holds no floats: open keeps the mapped 16-bit PNG and says so.
png = os.path.join(work, 'f32.png')
r = run('open', src, '-o', png)
check('open png', r.returncode == 0 and '16-bit' in r.stdout and 'mapped' in r.stdout,
      r.stdout + r.stderr)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('precision ok: %d cases' % (len(float_cases.CASES) + 1))
