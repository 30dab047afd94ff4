#!/usr/bin/python3
"""Choosing the image and the planes through plughost, judged by astropy and fitsverify.

Files astropy writes: several image extensions (one tile-compressed, two
sharing an EXTNAME), cubes of 5 and 40 planes (plain, gzipped, tile-compressed,
and of four axes). Each image opened by number and by name, one plane and every
plane, converted back to FITS: astropy must find that image's stored values,
fitsverify no error, and an unchanged round trip of every plane the same data
bytes and header cards. Names and planes the file lacks are refused with what
the file holds; `plughost info` lists the HDUs from their headers.

Usage: choose_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import re
import shutil
import sys

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-choose-')
check, path, run, failures = peer.check, peer.path, peer.run, peer.failures
rng = np.random.default_rng(11)
verified = peer.verified


def cards(header):
    return [c.image for c in header.cards]


STRUCTURAL = re.compile(r'(SIMPLE|XTENSION|BITPIX|NAXIS[0-9]*|PCOUNT|GCOUNT|EXTEND)$')


def judged_cards(header_cards, exact):
    """Each card's image, or for a structural card when not EXACT its keyword and value."""
    return [c.image if exact or not STRUCTURAL.match(c.keyword) else (c.keyword, c.value) for c in header_cards]


def raw_image(p):
    """The saved image's raw stored values (no scaling) and its HDU list."""
    with fits.open(p, do_not_scale_image_data=True) as hdul:
        hdul.verify('exception')
        for hdu in hdul:
            if hdu.is_image and hdu.header.get('NAXIS', 0) >= 2:
                return np.array(hdu.data), [h.name for h in hdul], hdu.header.copy()
    return None, None, None


# -- The files ---------------------------------------------------------------------

sci1 = rng.integers(-3000, 3000, (37, 53)).astype('>i2')
sci2 = rng.integers(0, 250, (37, 53)).astype(np.uint8)
err = (rng.random((37, 53)) * 5 + 1).astype('>f4')
dq = rng.integers(-500, 500, (37, 53)).astype('>i2')
primary = fits.PrimaryHDU()
primary.header['TELESCOP'] = 'CHOOSER'
mef = fits.HDUList([primary,
                    fits.ImageHDU(sci1, name='SCI', ver=1),
                    fits.ImageHDU(err, name='ERR'),
                    fits.CompImageHDU(dq, name='DQ', compression_type='RICE_1'),
                    fits.ImageHDU(sci2, name='SCI', ver=2)])
mef.writeto(path('mef.fits'))
with open(path('mef.fits'), 'rb') as f, gzip.open(path('mefgz.fits.gz'), 'wb') as g:
    g.write(f.read())
table = fits.BinTableHDU.from_columns([fits.Column(name='FLUX', format='E', array=np.arange(7.0))],
                                      name='CATALOG')
fits.HDUList([fits.PrimaryHDU(), table]).writeto(path('table.fits'))

cube5 = rng.integers(-30000, 30000, (5, 23, 17)).astype('>i2')
fits.PrimaryHDU(cube5).writeto(path('cube5.fits'))
cube40 = rng.integers(0, 255, (40, 9, 11)).astype(np.uint8)
fits.PrimaryHDU(cube40).writeto(path('cube40.fits'))
with open(path('cube40.fits'), 'rb') as f, gzip.open(path('cube40gz.fits.gz'), 'wb') as g:
    g.write(f.read())
tiled5 = rng.integers(-900, 900, (5, 14, 12)).astype('>i2')
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(tiled5, name='CUBE', compression_type='RICE_1')]
             ).writeto(path('tiled5.fits'))
four = rng.integers(0, 255, (2, 3, 6, 5)).astype(np.uint8)  # NAXIS4 2, NAXIS3 3: 6 planes
fits.PrimaryHDU(four).writeto(path('four.fits'))
floats = (rng.random((4, 8, 9)) * 100 - 20).astype('>f4')
fits.PrimaryHDU(floats).writeto(path('floats.fits'))
# A file whose name really ends in brackets opens as it is.
shutil.copy(path('cube5.fits'), path('odd.fits[2]'))

# -- Images chosen by number and by name --------------------------------------------

images = [
    ('1', sci1, 'SCI'), ('SCI', sci1, 'SCI'), ('sci ,1', sci1, 'SCI'), ('SCI,2', sci2, 'SCI'),
    ('4', sci2, 'SCI'), ('3', dq, 'DQ'), ('dq', dq, 'DQ'),
]
for source in ('mef.fits', 'mefgz.fits.gz'):
    for selector, values, extname in images:
        name = '%s[%s]' % (source, selector)
        out = path('img-%s-%s.fits' % (source.split('.')[0], selector.replace(',', '-').replace(' ', '')))
        r = run('convert', path(source) + '[' + selector + ']', '--only', '-o', out)
        check(name, r.returncode == 0, r.stdout + r.stderr)
        if r.returncode:
            continue
        data, names, header = raw_image(out)
        # The document holds the stored values: 16-bit data are written back as read.
        check(name, data is not None and data.dtype.itemsize == values.dtype.itemsize and
              np.array_equal(data, values), 'values differ')
        check(name, names == ['PRIMARY', extname], 'HDUs %s' % names)
        with fits.open(out) as h:
            check(name, h[0].header.get('TELESCOP') == 'CHOOSER', 'primary header not kept')
            check(name, h[1].header.get('EXTNAME') == extname, 'EXTNAME %r' % h[1].header.get('EXTNAME'))
        verified(name, out)

# The float image, as a 32-bit document: the extension's values exactly,
# its header still the extension's (the image alone: --only).
out = path('img-err-float.fits')
r = run('convert', path('mef.fits') + '[ERR]', '--only', '-o', out)
check('ERR float', r.returncode == 0 and '32-bit float' in r.stdout, r.stdout + r.stderr)
if r.returncode == 0:
    with fits.open(out) as h:
        check('ERR float', h[1].header['BITPIX'] == -32 and h[1].header.get('EXTNAME') == 'ERR',
              repr(h[1].header))
        check('ERR float', np.array_equal(h[1].data, err), 'values differ')
    verified('ERR float', out)

# Mapped onto 16 bits when asked: physical values within half a step.
out = path('img-err.fits')
r = run('convert', path('mef.fits') + '[ERR]', '--16-bit', '--only', '-o', out)
check('ERR', r.returncode == 0, r.stderr)
if r.returncode == 0:
    with fits.open(out) as h:
        step = float(h[1].header['BSCALE'])
        got = h[1].data.astype(np.float64)
    check('ERR', np.max(np.abs(got - err.astype(np.float64))) <= step / 2 + 1e-6 * np.max(np.abs(err)),
          'physical values differ by more than half a step')
    verified('ERR', out)

# PNG output through the same choice: the stored 16-bit values, +32768.
r = run('open', path('mef.fits') + '[SCI]', '-o', path('sci.png'))
check('open [SCI]', r.returncode == 0 and os.path.exists(path('sci.png')), r.stderr)

# -- Refusals: what the file holds ----------------------------------------------------

holds = ('this file has 5 HDUs: 0 (no data), 1 SCI,1 53 x 37 16-bit, 2 ERR 53 x 37 32-bit float, '
         '3 DQ 53 x 37 16-bit RICE_1, 4 SCI,2 53 x 37 8-bit')
refusals = [
    ('mef.fits[7]', [], 'HDU 7 asked; ' + holds),
    ('mef.fits[NOPE]', [], "EXTNAME 'NOPE' asked; " + holds),
    ('mef.fits[SCI,3]', [], "EXTNAME 'SCI' EXTVER 3 asked; " + holds),
    ('mef.fits[0]', [], 'HDU 0 asked, and HDU 0 has no data; ' + holds),
    ('table.fits[1]', [], 'HDU 1 asked, and HDU 1 is CATALOG table, not an image; this file has 2 HDUs: '
                          '0 (no data), 1 CATALOG table'),
    ('cube5.fits', ['--plane', '6'], 'plane 6 asked; the image (HDU 0) has 5 planes: 17 x 23 x 5 16-bit'),
    ('mef.fits[SCI]', ['--plane', '2'], 'plane 2 asked; the image (HDU 1) has 1 plane: SCI,1 53 x 37 16-bit'),
    ('cube40.fits', ['--all-planes'], 'it has 40 planes, more than the 24 channels a document holds; open one '
                                      'plane at a time (planes 1 to 40)'),
]
for given, options, message in refusals:
    out = path('refused.fits')
    r = run('convert', path(given), *options, '-o', out)
    check(given, r.returncode == 1, 'status %d' % r.returncode)
    check(given, '(-30501)' in r.stderr and message in r.stderr, r.stderr)
    check(given, not os.path.exists(out), 'an output was left')

# -- Planes ---------------------------------------------------------------------------

planes = [
    ('cube5.fits', ['--plane', '3'], cube5[2:3]),
    ('cube5.fits', ['--all-planes'], cube5),
    ('cube5.fits', [], cube5),                 # convert keeps every plane by default
    ('cube40.fits', ['--plane', '7'], cube40[6:7]),
    ('cube40.fits', ['--plane', '40'], cube40[39:40]),
    ('cube40gz.fits.gz', ['--plane', '7'], cube40[6:7]),
    ('tiled5.fits', ['--plane', '4'], tiled5[3:4]),
    ('tiled5.fits', ['--all-planes'], tiled5),
    ('four.fits', ['--plane', '5'], four.reshape(-1, 6, 5)[4:5]),  # counted as astropy flattens them
    ('four.fits', [], four.reshape(-1, 6, 5)),
    ('odd.fits[2]', ['--plane', '2'], cube5[1:2]),
]
for number, (given, options, want) in enumerate(planes):
    name = given + ' ' + ' '.join(options)
    out = path('planes-%d.fits' % number)
    r = run('convert', path(given), *options, '--only', '-o', out)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    if r.returncode:
        continue
    data, names, header = raw_image(out)
    got = data.reshape(-1, data.shape[-2], data.shape[-1]) if data is not None else None
    check(name, got is not None and np.array_equal(got, want), 'values differ')
    # Every plane of the four-axis cube written: its axes kept, as astropy read them.
    axes = 4 if given == 'four.fits' and len(want) == 6 else 2 if len(want) == 1 else 3
    said = 1
    for n in range(3, (header['NAXIS'] if header is not None else 0) + 1):
        said *= header['NAXIS%d' % n]
    check(name, header is not None and header['NAXIS'] == axes and said == len(want),
          'NAXIS/NAXIS3... do not say %d planes in %d axes' % (len(want), axes))
    if axes == 4:
        check(name, data is not None and data.shape == four.shape, 'shape %s' % (data.shape,))
    verified(name, out)

# An unchanged open of every plane and a save: the same data bytes, the same
# cards (the identification card added).
for source in ('cube5.fits', 'tiled5.fits'):
    out = path('same-' + source)
    r = run('convert', path(source), '--all-planes', '-o', out)
    check(source + ' round trip', r.returncode == 0, r.stderr)
    if r.returncode:
        continue
    with fits.open(path(source), do_not_scale_image_data=True, disable_image_compression=False) as a, \
            fits.open(out, do_not_scale_image_data=True) as b:
        ia = [h for h in a if h.is_image and h.header.get('NAXIS', 0) >= 2][0]
        ib = [h for h in b if h.is_image and h.header.get('NAXIS', 0) >= 2][0]
        # As FITS stores them: big-endian (astropy hands decompressed tiles over in native order).
        stored = [np.asarray(x.data, dtype=x.data.dtype.newbyteorder('>')).tobytes() for x in (ia, ib)]
        check(source + ' round trip', stored[0] == stored[1], 'data bytes differ')
        if source == 'cube5.fits':
            with open(path(source), 'rb') as f, open(out, 'rb') as g:
                fa, fb = f.read(), g.read()
            check(source + ' round trip', fa[2880:] == fb[2880:], 'the data array is not byte for byte the same')
        # A tile-compressed source's cards are its plain header as astropy shows it; the
        # comments of its structural cards are each writer's own (astropy and funpack
        # take them from the Z cards), so those are judged by keyword and value.
        exact = source == 'cube5.fits'
        kept = judged_cards([c for c in ib.header.cards if c.keyword != 'STARVANE'], exact)
        source_cards = judged_cards(ia.header.cards, exact)
        check(source + ' round trip', kept == source_cards,
              'cards differ: %s' % [c for c in kept + source_cards if (c in kept) != (c in source_cards)])
        check(source + ' round trip', cards(b[0].header) == cards(a[0].header) or ia is a[0],
              'the primary header differs')
    verified(source + ' round trip', out)

# Every plane as its own PNG, each saved back to FITS as the plane it was.
shutil.rmtree(path('pngs'), ignore_errors=True)
r = run('open', path('cube5.fits'), '--all-planes', '-o', path('pngs'))
check('open --all-planes', r.returncode == 0, r.stderr)
names = sorted(os.listdir(path('pngs'))) if os.path.isdir(path('pngs')) else []
check('open --all-planes', names == ['cube5-plane%02d.png' % i for i in range(1, 6)], names)
if names:
    out = path('plane04.fits')
    r = run('save', os.path.join(path('pngs'), 'cube5-plane04.png'), '-o', out)
    check('plane 4 png', r.returncode == 0, r.stderr)
    data, _, _ = raw_image(out) if r.returncode == 0 else (None, None, None)
    check('plane 4 png', data is not None and np.array_equal(data, cube5[3]), 'values differ')
r = run('open', path('cube5.fits'), '--all-planes', '-o', path('one.png'))
check('open --all-planes -o X.png', r.returncode == 2 and 'give -o a folder' in r.stderr, r.stderr)
r = run('open', path('cube5.fits'), '-o', path('rgb.png'))
check('open cube as png', r.returncode == 0 and '5 planes in the file, 3 opened (--plane P' in r.stdout, r.stdout)

# The float cube: one plane mapped onto the range of that plane alone.
out = path('floatplane.fits')
r = run('convert', path('floats.fits'), '--plane', '2', '--16-bit', '--only', '-o', out)
check('float plane', r.returncode == 0, r.stderr)
if r.returncode == 0:
    with fits.open(out) as h:
        step = float(h[0].header['BSCALE'])
        got = h[0].data.astype(np.float64)
    check('float plane', np.max(np.abs(got - floats[1])) <= step / 2 + 1e-5, 'physical values differ')
    check('float plane', abs(got.min() - floats[1].min()) < step and abs(got.max() - floats[1].max()) < step,
          'the range is not the plane\'s own')

# -- info -----------------------------------------------------------------------------

r = run('info', path('mef.fits'), path('mefgz.fits.gz'), path('cube40.fits'), path('table.fits'),
        path('tiled5.fits'))
check('info', r.returncode == 0, r.stderr)
lines = r.stdout.splitlines()
expected = [
    '  0  PRIMARY     1  empty                            8  ()',
    '  1  SCI         1  image                           16  53 x 37  (opens by default)',
    '  2  ERR         1  image                          -32  53 x 37',
    '  3  DQ          1  compressed image RICE_1         16  53 x 37',
    '  4  SCI         2  image                            8  53 x 37',
]
for want in expected:
    check('info', lines.count(want) >= 2, 'line %r not twice (plain and gzip) in\n%s' % (want, r.stdout))
check('info', 'Filename: %s (gzip)' % path('mefgz.fits.gz') in lines, r.stdout)
check('info', '  0  PRIMARY     1  image                            8  11 x 9 x 40  (opens by default)' in lines,
      r.stdout)
check('info', '  1  CATALOG     1  table                            8  4 x 7' in lines, r.stdout)
check('info', 'no HDU opens by default: the file holds no image' in lines, r.stdout)
check('info', '  1  CUBE        1  compressed image RICE_1         16  12 x 14 x 5  (opens by default)' in lines,
      r.stdout)
r = run('info', path('table.fits') + '.missing')
check('info missing', r.returncode == 1, r.stderr)

peer.finish('choose ok')
