#!/usr/bin/python3
"""32-bit documents of BITPIX 32, 64, -64 and scaled -32 data saved back in
their source's encoding, judged by astropy and fitsverify.

An unchanged `convert` (and `session` open and save) writes the source's data bytes and astropy reads the
same values; a document edited as a float TIFF (tifffile, the kept header
and record in tag 65000) with edits that fit stays in the original BITPIX,
the edits exact; an edit that does not fit, or a source changed since the
open, gives BITPIX -32 and the box that says why.

Usage: exact_save_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import shutil
import sys

import numpy as np
import tifffile
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-exact-save-')
check, path, run = peer.check, peer.path, peer.run

FLOAT_BOX = 'saved as 32-bit float'


def card(text):
    return text.ljust(80)[:80].encode('ascii')


def write_raw(name, bitpix, stored, extra=()):
    """A primary image of `stored` (big-endian as BITPIX says), with these cards."""
    rows, cols = stored.shape[-2:]
    planes = stored.shape[0] if stored.ndim == 3 else 1
    cards = ['SIMPLE  =                    T', 'BITPIX  = %20d' % bitpix,
             'NAXIS   = %20d' % stored.ndim, 'NAXIS1  = %20d' % cols, 'NAXIS2  = %20d' % rows]
    if stored.ndim == 3:
        cards.append('NAXIS3  = %20d' % planes)
    cards += list(extra) + ["OBJECT  = 'exact'", 'END']
    head = b''.join(card(c) for c in cards)
    head += b' ' * (-len(head) % 2880)
    data = stored.tobytes()
    data += b'\0' * (-len(data) % 2880)
    with open(path(name), 'wb') as f:
        f.write(head + data)


def data_bytes(p):
    """The bytes after the primary header's END block."""
    raw = open(p, 'rb').read()
    for i in range(0, len(raw), 80):
        if raw[i:i + 8] == b'END     ':
            return raw[(i // 2880 + 1) * 2880:]
    return b''


def values(p):
    with fits.open(p) as h:
        return np.array(h[0].data, dtype=np.float64), h[0].header['BITPIX']


rng = np.random.default_rng(7)
shape = (9, 13)
i32 = rng.integers(-2**31 + 1, 2**31 - 1, size=shape, dtype=np.int64)
i32[0, 0] = -2**31  # BLANK
i32[1, :3] = [2**31 - 1, 2**31 - 2, -2**31 + 1]
i64 = (2**62 + rng.integers(-2**40, 2**40, size=shape)).astype('>i8')
i64[0, 1] = -2**62 + 3
f64 = rng.standard_normal(shape) * 1e5
f64[0, :4] = [1 / 3, 1e-300, np.pi, -2.0 / 7]
f32 = (rng.standard_normal(shape) * 300).astype('>f4')
f32[2, 2] = np.nan

# name: (BITPIX, stored values, cards, a physical value that fits, one that does not)
cases = {
    'int32_bzero_blank': (32, i32.astype('>i4'), ['BZERO   =           2147483648', 'BSCALE  =                  1.0',
                                                  'BLANK   =          -2147483648'], 4000.0, 0.5),
    'int64': (64, i64, [], 12345.0, float('nan')),
    'float64': (-64, f64.astype('>f8'), [], 0.25, None),
    'float32_scaled': (-32, f32, ['BSCALE  =                  0.1', 'BZERO   =               1000.0'], 1000.5, None),
    'int32_nan_to_blank': (32, i32.astype('>i4'), ['BLANK   =          -2147483648'], float('nan'), 7.25),
}

for name, (bitpix, stored, extra, fits_edit, misfit) in cases.items():
    src = path(name + '.fits')
    write_raw(name + '.fits', bitpix, stored, extra)
    orig, _ = values(src)

    # Unchanged: the same data bytes, the same values, the BITPIX and scaling as they were.
    out = path(name + '-out.fits')
    r = run('convert', src, '-o', out)
    check(name + ' convert', r.returncode == 0 and FLOAT_BOX not in r.stdout + r.stderr, r.stdout + r.stderr)
    check(name + ' data bytes', data_bytes(out) == data_bytes(src), 'differ')
    got, bp = values(out)
    check(name + ' values', bp == bitpix and np.array_equal(got, orig, equal_nan=True), 'BITPIX %d' % bp)
    with fits.open(out) as h:
        hdr = h[0].header
        check(name + ' header', 'opened as 32-bit float' not in str(hdr.get('HISTORY', ''))
              and all(c.split('=')[0].strip() in hdr for c in extra), repr(hdr))
    peer.verified(name + ' unchanged', out)

    # A session's open and save alike.
    sess = path(name + '-session.fits')
    r = run('session', 'open', src, 'save', name, sess)
    check(name + ' session', r.returncode == 0 and data_bytes(sess) == data_bytes(src), r.stdout + r.stderr)

    # From a gzipped source, read through its stream.
    with open(src, 'rb') as f, gzip.open(path(name + '.fits.gz'), 'wb') as z:
        z.write(f.read())
    r = run('convert', path(name + '.fits.gz'), '-o', path(name + '-gz.fits'))
    check(name + ' gzip source', data_bytes(path(name + '-gz.fits')) == data_bytes(src), r.stdout + r.stderr)

    # Edited as a float TIFF: TIFF row 0 is the image's top, FITS row 0 its bottom.
    tif = path(name + '.tif')
    r = run('open', src, '-o', tif)
    check(name + ' open -o tif', r.returncode == 0, r.stdout + r.stderr)
    with tifffile.TiffFile(tif) as t:
        page = t.pages[0]
        kept = page.tags[65000]
        keep_tag = [(65000, int(kept.dtype), kept.count, kept.value, True)]
        pixels = page.asarray().copy()

    def saved_from(edits, label):
        """The TIFF with `edits` ((tiff row, col): value) saved to FITS: values, BITPIX, output."""
        px = pixels.copy()
        for (y, x), v in edits.items():
            px[y, x] = v
        tifffile.imwrite(path(label + '.tif'), px, extratags=keep_tag)
        r = run('save', path(label + '.tif'), '-o', path(label + '.fits'))
        check(label + ' save', r.returncode == 0, r.stdout + r.stderr)
        peer.verified(label, path(label + '.fits'))
        got, bp = values(path(label + '.fits'))
        return got, bp, r.stdout + r.stderr

    rows = shape[0]
    edits = {(0, 5): fits_edit, (3, 0): fits_edit}
    got, bp, said = saved_from(edits, name + '-fit')
    want = orig.copy()
    for (y, x), v in edits.items():
        want[rows - 1 - y, x] = v
    check(name + ' edit that fits', bp == bitpix and FLOAT_BOX not in said, 'BITPIX %d: %s' % (bp, said))
    check(name + ' edit values', np.array_equal(got, want, equal_nan=True), 'values differ')

    if misfit is not None:
        got, bp, said = saved_from({(1, 1): misfit}, name + '-misfit')
        check(name + ' misfit', bp == -32 and FLOAT_BOX in said, 'BITPIX %d: %s' % (bp, said))
        want = orig.astype(np.float32).astype(np.float64)
        # BLANK is NaN in a float document (astropy reads unsigned data past it).
        blank = [int(c.split('=')[1]) for c in extra if c.startswith('BLANK')]
        if blank:
            want[np.asarray(stored) == blank[0]] = np.nan
        want[rows - 2, 1] = misfit
        check(name + ' misfit values', np.array_equal(got, want, equal_nan=True),
              'values differ at %s' % (np.argwhere(~((got == want) | (np.isnan(got) & np.isnan(want)))).tolist()))

    # A source touched since the open: nothing is taken from it, -32 as before.
    os.utime(src, (1, 1))
    got, bp, said = saved_from(edits, name + '-changed')
    check(name + ' changed source', bp == -32 and 'Only the image' in said, 'BITPIX %d: %s' % (bp, said))

# A -32 file without scaling keeps its float path: BITPIX -32, the same data bytes.
plain = f32.copy()
write_raw('plain32.fits', -32, plain)
r = run('convert', path('plain32.fits'), '-o', path('plain32-out.fits'))
check('plain -32', values(path('plain32-out.fits'))[1] == -32 and
      data_bytes(path('plain32-out.fits')) == data_bytes(path('plain32.fits')), r.stdout + r.stderr)

# A cube opened whole as RGB keeps its encoding in every plane.
cube = (2**62 + rng.integers(-2**30, 2**30, size=(3,) + shape)).astype('>i8')
write_raw('cube64.fits', 64, cube)
r = run('convert', path('cube64.fits'), '-o', path('cube64-out.fits'))
check('cube of 64', data_bytes(path('cube64-out.fits')) == data_bytes(path('cube64.fits')), r.stdout + r.stderr)

# An extension's image in a file of several HDUs: the image's data bytes as
# the source's, every other HDU carried.
sci = fits.ImageHDU((i32 + 2**31).astype(np.uint32), name='SCI')
err = fits.ImageHDU(f64, name='ERR')
fits.HDUList([fits.PrimaryHDU(), sci, err]).writeto(path('mef.fits'))
r = run('convert', path('mef.fits') + '[SCI]', '-o', path('mef-out.fits'))
with fits.open(path('mef.fits')) as a, fits.open(path('mef-out.fits')) as b:
    raw_a, raw_b = open(path('mef.fits'), 'rb').read(), open(path('mef-out.fits'), 'rb').read()

    def unit(h, raw, i):
        info = h.fileinfo(i)
        return raw[info['datLoc']:info['datLoc'] + info['datSpan']]
    check('MEF [SCI]', len(b) == 3 and b[1].header['BITPIX'] == 32 and unit(a, raw_a, 1) == unit(b, raw_b, 1)
          and unit(a, raw_a, 2) == unit(b, raw_b, 2), r.stdout + r.stderr)
peer.verified('MEF [SCI]', path('mef-out.fits'))

# A tile-compressed layout asked for: lossless float tiles as before.
r = run('convert', path('int64.fits'), '-o', path('int64.fits.fz'))
check('.fz of 64', r.returncode == 0, r.stdout + r.stderr)
peer.verified('.fz of 64', path('int64.fits.fz'))

peer.finish('exact saves: %d sources judged' % len(cases))
