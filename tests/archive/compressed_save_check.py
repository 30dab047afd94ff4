#!/usr/bin/python3
"""Saves in the layout the name asks, through plughost, judged by peers.

Each input (8-bit, 16-bit unsigned through BZERO 32768, signed, scaled with
BLANK, a 3-plane cube, an image born in an extension, a PNG with no header)
is converted to NAME.fits.fz and NAME.fits.gz. The .fz file must pass
fitsverify, be a RICE_1 image behind a primary header (the kept primary when
the image came from an extension), and give astropy and funpack exactly the
input's stored values and cards; the .gz file must pass fitsverify after
gzip -dc and give astropy the same values. The .fz file's tiles must be
the bytes fpack -r codes for the same input, so that it is no larger. Both
must open again through Starvane as the same document (the same pixels,
the same image cards). A name with two compression suffixes is refused and
leaves no file.

Usage: compressed_save_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import subprocess
import sys

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-compressed-save-')
check, path, run, failures = peer.check, peer.path, peer.run, peer.failures
rng = np.random.default_rng(22)


def raw_hdu(hdul):
    for hdu in hdul:
        if hdu.header.get('NAXIS', 0) >= 2 and (hdu.is_image or isinstance(hdu, fits.CompImageHDU)):
            return hdu
    return None


def tiles(p):
    """The coded bytes of each tile of a tile-compressed file."""
    with fits.open(p, disable_image_compression=True) as hdul:
        t = next(h for h in hdul if h.header.get('ZIMAGE'))
        return [bytes(np.asarray(row).tobytes()) for row in t.data['COMPRESSED_DATA']]


def stored(p):
    """The stored integers and the image header, as astropy reads them unscaled."""
    with fits.open(p, do_not_scale_image_data=True, disable_image_compression=False) as hdul:
        hdul.verify('exception')
        hdu = raw_hdu(hdul)
        return np.array(hdu.data), fits.Header(hdu.header), len(hdul)


def physical(p):
    with fits.open(p) as hdul:
        return np.asarray(raw_hdu(hdul).data, dtype=np.float64)


def sky(shape, lo, hi, dtype):
    data = rng.normal((lo + hi) / 2, (hi - lo) / 20, size=shape)
    data.flat[0], data.flat[1] = lo, hi
    return np.clip(np.round(data), lo, hi).astype(dtype)


# The cards each input's header holds beyond the structure, which every
# layout must carry as they are.
KEPT = ('OBJECT', 'TELESCOP', 'BZERO', 'BSCALE', 'BLANK', 'EXPTIME')


def hdr(**cards):
    h = fits.Header()
    for k, v in cards.items():
        h[k] = v
    return h


inputs = {}


def primary(name, data, **cards):
    h = hdr(OBJECT='M 42', TELESCOP='Starvane test', EXPTIME=30.0, **cards)
    hdu = fits.PrimaryHDU(data, header=h, do_not_scale_image_data=True)
    for k, v in cards.items():
        hdu.header[k] = v
    hdu.writeto(path(name), overwrite=True, output_verify='exception')
    inputs[name] = False


primary('gray8.fits', sky((40, 61), 0, 255, np.uint8))
primary('u16.fits', (sky((45, 70), 0, 65535, np.uint16).astype(np.int32) - 32768).astype(np.int16), BZERO=32768)
primary('s16.fits', sky((33, 47), -32768, 32767, np.int16))
scaled = sky((30, 50), -30000, 30000, np.int16)
scaled[2, 3] = -32768
primary('scaled16.fits', scaled, BZERO=100.0, BSCALE=2.5, BLANK=-32768)
primary('cube8.fits', sky((3, 20, 31), 0, 255, np.uint8))
# Rows enough for several batches of tiles coded on threads.
primary('tall16.fits', sky((1500, 700), -32768, 32767, np.int16))
# An image born in an extension: the primary header stands before it, as read.
fits.HDUList([fits.PrimaryHDU(header=hdr(OBJECT='NGC 1', ORIGIN='archive')),
              fits.ImageHDU(sky((25, 36), -2000, 3000, np.int16), name='SCI',
                            header=hdr(TELESCOP='ext scope', EXPTIME=12.5))]).writeto(path('ext16.fits'))
inputs['ext16.fits'] = True

for name, from_extension in inputs.items():
    src = path(name)
    want, want_header, _ = stored(src)
    with fits.open(src) as a:
        want_primary = fits.Header(a[0].header)
    # The document as Starvane opens the input, saved plain.
    plain = path(name + '.plain.fits')
    r = run('convert', src, '-o', plain)
    check(name, r.returncode == 0, 'convert failed: %s' % r.stderr.strip())
    plain_data, plain_header, _ = stored(plain)
    for suffix in ('.fz', '.gz'):
        case = name + suffix
        out = path(case)
        r = run('convert', src, '-o', out)
        if r.returncode != 0:
            check(case, False, 'convert failed: %s' % r.stderr.strip())
            continue
        if suffix == '.fz':
            # Tiles coded (and decoded) on threads are the bytes of one at a time.
            one = path(name + '.one-thread.fits.fz')
            back, back_one = path(name + '.back.fits'), path(name + '.back-one.fits')
            single = dict(os.environ, STARVANE_THREADS='1')
            tail = ['--plugin', peer.plugin]
            r1 = subprocess.run([peer.plughost, 'convert', src, '-o', one, *tail], capture_output=True, env=single)
            with open(out, 'rb') as a, open(one, 'rb') as b:
                check(case, r1.returncode == 0 and a.read() == b.read(), 'coded on one thread, the file differs')
            r2 = subprocess.run([peer.plughost, 'convert', out, '-o', back, *tail], capture_output=True)
            r3 = subprocess.run([peer.plughost, 'convert', out, '-o', back_one, *tail], capture_output=True, env=single)
            with open(back, 'rb') as a, open(back_one, 'rb') as b:
                check(case, r2.returncode == 0 and r3.returncode == 0 and a.read() == b.read(),
                      'decoded on one thread, the file differs')
        verified = out
        if suffix == '.gz':
            verified = path(name + '.gunzipped.fits')
            with gzip.open(out, 'rb') as z, open(verified, 'wb') as f:
                f.write(z.read())
        peer.verified(case, verified)
        got, got_header, hdus = stored(out)
        check(case, got.shape == want.shape and np.array_equal(got, want), 'stored values differ')
        check(case, np.array_equal(physical(out), physical(src), equal_nan=True), 'physical values differ')
        for k in KEPT:
            check(case, got_header.get(k) == want_header.get(k),
                  '%s is %r, want %r' % (k, got_header.get(k), want_header.get(k)))
        if suffix == '.fz':
            with fits.open(out, disable_image_compression=True) as b:
                t = b[1].header
                check(case, len(b) == 2 and t.get('ZIMAGE') is True and t.get('ZCMPTYPE') == 'RICE_1',
                      'not a RICE_1 tile-compressed image: %s' % [h.name for h in b])
                check(case, t.get('ZTILE1') == want.shape[-1] and t.get('ZTILE2') == 1,
                      'tiles %r x %r' % (t.get('ZTILE1'), t.get('ZTILE2')))
                check(case, t.get('ZBITPIX') == want_header['BITPIX'], 'ZBITPIX %r' % t.get('ZBITPIX'))
                check(case, ('ZTENSION' in t) == from_extension and ('ZSIMPLE' in t) != from_extension,
                      'ZSIMPLE/ZTENSION as the image was born')
                if from_extension:
                    check(case, b[0].header.get('OBJECT') == want_primary.get('OBJECT') and
                          b[0].header.get('ORIGIN') == want_primary.get('ORIGIN'), 'primary header changed')
                    check(case, t.get('EXTNAME') == 'SCI', 'EXTNAME %r' % t.get('EXTNAME'))
                else:
                    check(case, b[0].header.get('NAXIS') == 0, 'the primary header is not empty')
            # The same code as fpack's, tile for tile.
            packed = path(name + '.fpacked.fits.fz')
            with open(packed, 'wb') as f:
                u = subprocess.run(['fpack', '-r', '-S', src], stdout=f, stderr=subprocess.PIPE)
            check(case, u.returncode == 0, 'fpack: %s' % u.stderr)
            if u.returncode == 0:
                ours, theirs = tiles(out), tiles(packed)
                check(case, len(theirs) > 0 and ours == theirs, 'tiles differ from fpack -r\'s: %d of %d' %
                      (sum(a != b for a, b in zip(ours, theirs)), len(theirs)))
            unpacked = path(name + '.funpacked.fits')
            with open(unpacked, 'wb') as f:
                u = subprocess.run(['funpack', '-S', out], stdout=f, stderr=subprocess.PIPE)
            check(case, u.returncode == 0, 'funpack: %s' % u.stderr)
            if u.returncode == 0:
                fgot, fheader, _ = stored(unpacked)
                check(case, np.array_equal(fgot, want), 'funpack reads other values')
                for k in KEPT:
                    check(case, fheader.get(k) == want_header.get(k), 'funpack: %s is %r' % (k, fheader.get(k)))
        # The same document again: its pixels and the image's own cards, as
        # a plain save of each shows them.
        again = path(case + '.again.fits')
        r = run('convert', out, '-o', again)
        check(case, r.returncode == 0, 'reopen failed: %s' % r.stderr.strip())
        if r.returncode == 0:
            again_data, again_header, _ = stored(again)
            check(case, again_data.tobytes() == plain_data.tobytes(), 'reopens with other pixels')
            for k in KEPT:
                check(case, again_header.get(k) == plain_header.get(k),
                      'reopened with %s %r, want %r' % (k, again_header.get(k), plain_header.get(k)))
        # A compressed file converted into a folder keeps its name and layout.
        folder = path(case + '.dir')
        os.mkdir(folder)
        r = run('convert', out, '-o', folder)
        kept = os.path.join(folder, case)
        check(case, r.returncode == 0 and os.path.exists(kept), 'convert into a folder: %s' % r.stderr.strip())
        if r.returncode == 0 and os.path.exists(kept):
            with open(kept, 'rb') as f:
                magic = f.read(6)
            check(case, magic[:2] == b'\x1f\x8b' if suffix == '.gz' else magic == b'SIMPLE',
                  'the folder copy is not in its layout')
            check(case, np.array_equal(stored(kept)[0], want), 'the folder copy has other values')

# A document with no header (a PNG) saved under both names.
png = path('gray8.png')
run('open', path('gray8.fits'), '-o', png)
for suffix in ('.fz', '.gz'):
    out = path('fromPNG.fits' + suffix)
    r = run('save', png, '-o', out)
    check(out, r.returncode == 0, 'save failed: %s' % r.stderr.strip())
    if r.returncode == 0:
        got, _, _ = stored(out)
        want, _, _ = stored(path('gray8.fits'))
        check(out, np.array_equal(got, want), 'values differ')

# Two compression suffixes: refused, nothing left.
for name in ('twice.fits.fz.gz', 'twice.fits.gz.fz', 'TWICE.FITS.GZ.GZ'):
    out = path(name)
    r = run('convert', path('gray8.fits'), '-o', out)
    check(name, r.returncode != 0 and 'two compression suffixes' in r.stderr, 'not refused: %s' % r.stderr)
    check(name, not os.path.exists(out), 'output left behind')
# Any case of the suffix asks for the layout.
out = path('upper.FITS.FZ')
r = run('convert', path('s16.fits'), '-o', out)
with open(out, 'rb') as f:
    check(out, r.returncode == 0 and b"ZIMAGE  =" in f.read(8640), 'an upper-case .FZ is not tile-compressed')

peer.finish('compressed saves ok: %d inputs, both layouts' % len(inputs))
