#!/usr/bin/python3
"""Archive layouts through plughost, judged by astropy, fpack and fitsverify.

Images behind an empty primary header, tile-compressed images (astropy's
CompImageHDU with each algorithm, fpack -r) and gzipped files: `plughost
convert` must give a file fitsverify accepts, with the primary header as
read and the image as an IMAGE extension, in which astropy finds the physical
values of the input's image (exactly for integers; within half a step of the
saved BSCALE, and float32's own rounding as astropy scales, for floats), and
which opens again to the same data. Bad inputs get their code and message.

Usage: archive_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-archive-')
check, path, run, failures = peer.check, peer.path, peer.run, peer.failures
rng = np.random.default_rng(7)


def image_hdu(hdul):
    # By the header: touching the data first would make astropy drop BSCALE.
    for hdu in hdul:
        if hdu.is_image and hdu.header.get('NAXIS', 0) >= 2:
            return hdu
    return None


def physical(p):
    with fits.open(p) as hdul:
        hdul.verify('exception')
        hdu = image_hdu(hdul)
        scale = abs(float(hdu.header.get('BSCALE', 1.0)))  # astropy drops it once scaled
        return np.asarray(hdu.data, dtype=np.float64), scale, [h.name for h in hdul]


ints = rng.integers(-2000, 3000, size=(37, 53)).astype(np.int16)
small = rng.integers(0, 200, size=(37, 53)).astype(np.int16)
floats = rng.normal(100.0, 5.0, size=(40, 30)).astype(np.float32)
floats[3, 4] = np.nan
ints32 = rng.integers(-10 ** 6, 10 ** 6, size=(20, 31)).astype(np.int32)
cube = rng.integers(0, 4000, size=(3, 17, 19)).astype(np.int16)


def write(name, hdus):
    fits.HDUList(hdus).writeto(path(name), overwrite=True)
    return name


cases = []  # (file, float data)
cases.append((write('mef.fits', [fits.PrimaryHDU(), fits.ImageHDU(ints, name='SCI')]), False))
cases.append((write('mef_table_first.fits', [fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
    [fits.Column(name='a', format='J', array=np.arange(5))]), fits.ImageHDU(ints)]), False))
cases.append((write('mef_cube.fits', [fits.PrimaryHDU(), fits.ImageHDU(cube)]), False))
for alg in ('RICE_1', 'GZIP_1', 'GZIP_2', 'PLIO_1', 'NOCOMPRESS'):
    data = small if alg == 'PLIO_1' else ints
    cases.append((write('c_%s.fits' % alg, [fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=alg)]),
                  False))
cases.append((write('c_rice_tiles.fits', [fits.PrimaryHDU(), fits.CompImageHDU(ints, compression_type='RICE_1',
                                                                                tile_shape=(8, 16))]), False))
cases.append((write('c_int32.fits', [fits.PrimaryHDU(), fits.CompImageHDU(ints32, compression_type='RICE_1')]),
              True))
for q in ('NO_DITHER', 'SUBTRACTIVE_DITHER_1', 'SUBTRACTIVE_DITHER_2'):
    cases.append((write('c_float_%s.fits' % q, [fits.PrimaryHDU(), fits.CompImageHDU(
        floats, compression_type='RICE_1', quantize_method={'NO_DITHER': -1, 'SUBTRACTIVE_DITHER_1': 1,
                                                            'SUBTRACTIVE_DITHER_2': 2}[q])]), True))
# HCOMPRESS_1, lossless and lossy (the scale), smoothed or not; a sky-like
# image, as the codec is meant for.
yy, xx = np.mgrid[0:45, 0:58]
sky = (rng.normal(1200.0, 15.0, (45, 58)) + 3.0 * (yy + xx) +
       900.0 * np.exp(-((yy - 20.0) ** 2 + (xx - 31.0) ** 2) / 5.0))
hcompress = [('c_hcomp.fits', np.round(sky).astype(np.int16), {}),
             ('c_hcomp_scale6_smooth.fits', np.round(sky).astype(np.int16),
              dict(hcomp_scale=6, hcomp_smooth=1, tile_shape=(16, 29))),
             ('c_hcomp_int32_scale3.fits', np.round(sky * 1000).astype(np.int32), dict(hcomp_scale=3)),
             ('c_hcomp_float_smooth.fits', sky.astype(np.float32), dict(hcomp_scale=2, hcomp_smooth=1))]
for name, data, kw in hcompress:
    cases.append((write(name, [fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type='HCOMPRESS_1', **kw)]),
                  data.dtype != np.int16))
# fpack from cfitsio: a primary image packed into an extension.
fits.PrimaryHDU(ints).writeto(path('plain.fits'), overwrite=True)
fits.PrimaryHDU(np.round(sky).astype(np.int16)).writeto(path('sky.fits'), overwrite=True)
# A star saturated at 32767: lossy HCOMPRESS_1 decodes past it, and the
# peers clamp the values there.
saturated = np.clip(np.round(sky + 6.0e4 * np.exp(-((yy - 30.0) ** 2 + (xx - 12.0) ** 2) / 3.0)), -32768, 32767)
fits.PrimaryHDU(saturated.astype(np.int16)).writeto(path('sky_saturated.fits'), overwrite=True)
if shutil.which('fpack'):
    subprocess.run(['fpack', '-r', '-O', path('plain_fpack.fits.fz'), path('plain.fits')], check=True)
    cases.append(('plain_fpack.fits.fz', False))
    for name, flags, source in (('sky_fpack_h.fits.fz', ['-h'], 'sky.fits'),
                                ('sky_fpack_h_s4.fits.fz', ['-h', '-s', '4'], 'sky.fits'),
                                ('sky_saturated_fpack_h_s4.fits.fz', ['-h', '-s', '4'], 'sky_saturated.fits')):
        subprocess.run(['fpack', *flags, '-O', path(name), path(source)], check=True)
        cases.append((name, False))
        hcompress.append((name, None, None))
else:
    failures.append('fpack is not installed')
for name in ('plain.fits', 'mef.fits'):
    with open(path(name), 'rb') as f, gzip.open(path(name + '.gz'), 'wb') as g:
        g.write(f.read())
    cases.append((name + '.gz', False))
# Bytes after the stream that start no member: gzip ignores them (with a
# warning), and so does the open.
with open(path('mef.fits.gz'), 'rb') as f:
    trailing = f.read() + b'\x1f\x00 appended by a tool'
with open(path('mef_trailing.fits.gz'), 'wb') as f:
    f.write(trailing)
cases.append(('mef_trailing.fits.gz', False))

# The judges agree on HCOMPRESS_1: funpack's values are astropy's.
for name, _, _ in hcompress:
    unpacked = path(name + '.funpack.fits')
    r = subprocess.run(['funpack', '-O', unpacked, path(name)], capture_output=True, text=True)
    check(name, r.returncode == 0, 'funpack: %s' % r.stderr.strip())
    if r.returncode == 0:
        a = physical(path(name))[0]
        b = physical(unpacked)[0]
        check(name, a.shape == b.shape and np.array_equal(a, b, equal_nan=True), 'funpack and astropy differ')

for name, mapped in cases:
    src = path(name)
    out = path(name.replace('.', '_') + '.out.fits')
    # The image alone: the layout around it is what is judged here.
    r = run('convert', src, '--only', '-o', out)
    if r.returncode != 0:
        check(name, False, 'convert failed: %s' % r.stderr.strip())
        continue
    v = peer.fitsverify(out)
    check(name, ' 0 error' in v or 'verification OK' in v, 'fitsverify: %s' % v)
    want, _, _ = physical(src)
    got, scale, names = physical(out)
    if want.ndim == 3:
        want = want[:3]
    if got.shape != want.shape:
        check(name, False, 'shape %s, want %s' % (got.shape, want.shape))
        continue
    undefined = ~np.isfinite(want)
    check(name, np.array_equal(np.isnan(got), undefined), 'undefined samples moved')
    tol = (0.5 * scale * (1 + 1e-9) + 2 * np.spacing(np.abs(want).astype(np.float32)).astype(np.float64)
           if mapped else 0.0)
    err = np.abs(got - want)
    bad = (err > tol) & ~undefined
    check(name, not bad.any(), 'max error %r' % (err[~undefined].max()))
    with fits.open(src) as a:
        primary_in = a[0].header
    with fits.open(out) as b:
        layered = len(b) == 2 and b[0].header.get('NAXIS') == 0 and b[1].header.get('XTENSION') == 'IMAGE'
        if name.startswith('plain.fits'):
            layered = len(b) == 1
        check(name, layered, 'layout %s' % [h.name for h in b])
        if layered and len(b) == 2:
            check(name, b[0].header.get('OBJECT') == primary_in.get('OBJECT'), 'primary header changed')
    again = path(name.replace('.', '_') + '.again.fits')
    r = run('convert', out, '-o', again)
    with fits.open(out) as a, fits.open(again) as b:
        check(name, r.returncode == 0 and image_hdu(a).data.tobytes() == image_hdu(b).data.tobytes(),
              'a second convert changed the data')

# Bad inputs: each a code and a message, no output left.
with open(path('c_RICE_1.fits'), 'rb') as f:
    rice = f.read()
bad = {
    'hcompress_bad_magic.fits': (None, 'tile 3 (HCOMPRESS_1): HCOMPRESS_1 data do not begin with DD 99', '-30501'),
    'hcompress_bad_code.fits': (None, 'tile 1 (HCOMPRESS_1): bit plane ', '-30501'),
    'empty_primary.fits': (None, 'no image in this file: the primary array is empty and no image extension follows',
                           '-30501'),
    'rice_heap_cut.fits': (rice[:len(rice) - 2880 - 200], None, None),
    'plain_cut.fits.gz': (None, None, '-39'),
    'plain_bad_crc.fits.gz': (None, 'CRC', '-30501'),
    'plain_bad_header_crc.fits.gz': (None, 'gzip header CRC mismatch', '-30501'),
}
# HCOMPRESS_1 streams broken in the heap: tile 3's magic, tile 1's first bit-plane format code.
with open(path('c_hcomp.fits'), 'rb') as f:
    hc = bytearray(f.read())
heap = hc.index(b'\xdd\x99', 2 * 2880)
third = hc.index(b'\xdd\x99', hc.index(b'\xdd\x99', heap + 2) + 2)
magic = bytearray(hc)
magic[third + 1] = 0x98
with open(path('hcompress_bad_magic.fits'), 'wb') as f:
    f.write(bytes(magic))
code = bytearray(hc)
code[heap + 25] = 0x50 | (code[heap + 25] & 0x0F)
with open(path('hcompress_bad_code.fits'), 'wb') as f:
    f.write(bytes(code))
write('empty_primary.fits', [fits.PrimaryHDU()])
with open(path('rice_heap_cut.fits'), 'wb') as f:
    f.write(bad['rice_heap_cut.fits'][0])
with open(path('plain.fits.gz'), 'rb') as f:
    z = f.read()
with open(path('plain_cut.fits.gz'), 'wb') as f:
    f.write(z[:len(z) // 2])
crc = bytearray(z)
crc[-8] ^= 0xFF
with open(path('plain_bad_crc.fits.gz'), 'wb') as f:
    f.write(bytes(crc))
# FHCRC set, with a header CRC one off: gzip refuses the file.
with open(path('plain.fits'), 'rb') as f:
    nameless = gzip.compress(f.read(), mtime=0)  # no file name: the CRC follows the 10 bytes
assert nameless[3] == 0
fh = bytearray(nameless[:10])
fh[3] |= 0x02
hcrc = (zlib.crc32(bytes(fh)) & 0xFFFF) ^ 1
with open(path('plain_bad_header_crc.fits.gz'), 'wb') as f:
    f.write(bytes(fh) + hcrc.to_bytes(2, 'little') + nameless[10:])
for name, (_, text, code) in bad.items():
    out = path(name + '.png')
    r = run('open', path(name), '-o', out)
    check(name, r.returncode != 0, 'opened')
    check(name, not os.path.exists(out), 'output left behind')
    if text:
        check(name, text in r.stderr, 'message: %s' % r.stderr.strip())
    if code:
        check(name, code in r.stderr, 'code: %s' % r.stderr.strip())

peer.finish('archive ok: %d files, %d bad inputs' % (len(cases), len(bad)))
