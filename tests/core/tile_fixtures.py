#!/usr/bin/python3
"""Tile-compressed and gzipped FITS files written by peers, with the image
arrays the peers decompress them to.

Usage: tile_fixtures.py OUTDIR

For each compressed case NAME it writes NAME.fits, NAME.astropy (astropy's
decompressed array as the big-endian bytes a plain image of BITPIX = ZBITPIX
holds) and, where funpack reads the file, NAME.funpack (funpack's array, read
back raw), with the image header each peer makes of the compressed one
(NAME.astropy-header, NAME.funpack-header: its cards, END, blanks to whole
blocks). Compressed files come from astropy's CompImageHDU and from fpack
(Debian libcfitsio-bin). It also writes gzip fixtures (*.gz by the gzip tool)
and multi-extension files for walking HDUs, and lists everything in
OUTDIR/manifest.txt: "tile NAME", "saturated NAME", "refuse NAME", "gzip NAME",
"walk NAME".
"""
import gzip
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
from astropy.io import fits

warnings.simplefilter('ignore')
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(13)
manifest = []


def path(name, ext='.fits'):
    return os.path.join(out, name + ext)


def big_endian_bytes(data):
    return np.ascontiguousarray(data).astype(data.dtype.newbyteorder('>')).tobytes()


def compressed_index(hdul):
    for i, hdu in enumerate(hdul):
        if hdu.header.get('ZIMAGE') is True or isinstance(hdu, fits.CompImageHDU):
            return i
    raise RuntimeError('no compressed HDU')


def expectations(name, astropy=True):
    """NAME.astropy from astropy's decompression, NAME.funpack from funpack's."""
    peers = 0
    try:
        if not astropy:
            raise ValueError('astropy is no judge of this file')
        with fits.open(path(name), do_not_scale_image_data=True) as f:
            data = f[compressed_index(f)].data
            with open(path(name, '.astropy'), 'wb') as o:
                o.write(big_endian_bytes(data))
            with open(path(name, '.astropy-header'), 'wb') as o:
                o.write(f[compressed_index(f)].header.tostring().encode('ascii'))
            peers += 1
    except ValueError:
        pass  # astropy 5.2 does not read NOCOMPRESS tiles
    unpacked = path(name, '.unpacked.fits')
    if os.path.exists(unpacked):
        os.remove(unpacked)
    r = subprocess.run(['funpack', '-O', unpacked, path(name)], capture_output=True)
    if r.returncode == 0:
        with fits.open(unpacked, do_not_scale_image_data=True) as f:
            hdu = next(h for h in f if h.data is not None and h.header.get('NAXIS', 0) > 0)
            with open(path(name, '.funpack'), 'wb') as o:
                o.write(big_endian_bytes(hdu.data))
            with open(path(name, '.funpack-header'), 'wb') as o:
                o.write(hdu.header.tostring().encode('ascii'))
        os.remove(unpacked)
        peers += 1
    if peers == 0:
        raise RuntimeError(name + ': no peer decompresses it')
    manifest.append('tile ' + name)


def astropy_case(name, data, tweak=None, **kw):
    hdu = fits.CompImageHDU(data, **kw)
    if tweak:
        # Options CompImageHDU does not offer (BLOCKSIZE, BYTEPIX): set in its
        # header, then compress again; astropy's own read-back checks them.
        for key, value in tweak.items():
            hdu._header[key] = value
        hdu._update_compressed_data()
    fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(path(name), overwrite=True)
    expectations(name)


def fpack_case(name, data, flags, header=(), astropy=True):
    plain = path(name, '.in.fits')
    hdu = fits.PrimaryHDU(data)
    for key, value in header:
        hdu.header[key] = value
    hdu.writeto(plain, overwrite=True)
    if os.path.exists(path(name)):
        os.remove(path(name))
    subprocess.run(['fpack'] + flags + ['-O', path(name), plain], check=True, capture_output=True)
    os.remove(plain)
    expectations(name, astropy)


# Integers: every codec, several tile shapes (edge tiles cut short).
u8 = rng.integers(0, 256, (40, 60), dtype=np.uint8)
i16 = rng.integers(-32768, 32768, (40, 60), dtype=np.int16)
u16 = rng.integers(0, 65536, (33, 47), dtype=np.uint16)
i32 = rng.integers(-2**31, 2**31, (31, 45), dtype=np.int64).astype(np.int32)
smooth = (np.add.outer(np.arange(50), np.arange(70)) // 9).astype(np.int32) * 1000
smooth[10:20, :] = 7  # constant blocks: the low-entropy Rice code
mask = np.zeros((45, 64), dtype=np.int16)
mask[5:20, 10:30] = 3
mask[22:40, 5:60] = 1
mask[30, ::3] = 900
mask[0, 0] = 4095
mask[44, 63] = 5000
mask8 = (mask % 200).astype(np.uint8)
mask32 = mask.astype(np.int32) * 2000  # PLIO values up to 2^24
cube = rng.integers(-500, 500, (5, 20, 30), dtype=np.int16)
line = rng.integers(-200, 200, (300,), dtype=np.int16)

astropy_case('a_rice_u8', u8, compression_type='RICE_1', tile_size=(13, 7))
astropy_case('a_rice_i16', i16, compression_type='RICE_1')
astropy_case('a_rice_u16', u16, compression_type='RICE_1', tile_size=(47, 3))
astropy_case('a_rice_i32', i32, compression_type='RICE_1', tile_size=(17, 5))
astropy_case('a_rice_i32_smooth', smooth, compression_type='RICE_1', tile_size=(70, 4))
astropy_case('a_rice_i16_block16', i16, compression_type='RICE_1', tweak={'ZVAL1': 16})
astropy_case('a_rice_i16_1d', line, compression_type='RICE_1', tile_size=(64,))
astropy_case('a_rice_i16_cube', cube, compression_type='RICE_1', tile_size=(30, 7, 2))
astropy_case('a_gzip1_u8', u8, compression_type='GZIP_1', tile_size=(60, 9))
astropy_case('a_gzip1_i16', i16, compression_type='GZIP_1')
astropy_case('a_gzip1_i32', i32, compression_type='GZIP_1', tile_size=(45, 31))
astropy_case('a_gzip2_i16', i16, compression_type='GZIP_2', tile_size=(7, 11))
astropy_case('a_gzip2_i32', i32, compression_type='GZIP_2', tile_size=(45, 2))
astropy_case('a_gzip2_cube', cube, compression_type='GZIP_2', tile_size=(11, 20, 3))
astropy_case('a_plio_i16', mask, compression_type='PLIO_1', tile_size=(25, 4))
astropy_case('a_plio_u8', mask8, compression_type='PLIO_1')
astropy_case('a_plio_i32', mask32, compression_type='PLIO_1', tile_size=(64, 45))

# Floats, quantised with each method, and stored losslessly.
f32 = rng.normal(1000.0, 25.0, (40, 60)).astype(np.float32)
f32[3, 4] = 0.0
f32[9, :] = 0.0
f64 = rng.normal(-3.0, 0.5, (37, 53))
with_constant = f32.copy()
with_constant[7, :] = 3.25        # a tile that cannot be quantised: gzip fallback column
with_constant[20:22, :] = -1.5
big = rng.normal(50.0, 4.0, (200, 256)).astype(np.float32)  # tiles past one run of the sequence

astropy_case('a_rice_f32_nodither', f32, compression_type='RICE_1', quantize_method=-1)
astropy_case('a_rice_f32_dither1', f32, compression_type='RICE_1', quantize_method=1, dither_seed=42)
astropy_case('a_rice_f32_dither2', f32, compression_type='RICE_1', quantize_method=2, dither_seed=9999,
             quantize_level=4.0)
astropy_case('a_rice_f64_dither1', f64, compression_type='RICE_1', quantize_method=1, dither_seed=1,
             tile_size=(20, 6))
astropy_case('a_gzip1_f64_dither2', f64, compression_type='GZIP_1', quantize_method=2, dither_seed=77)
astropy_case('a_gzip2_f32_dither1', f32, compression_type='GZIP_2', quantize_method=1, dither_seed=5000,
             tile_size=(9, 40))
astropy_case('a_plio_f32_nodither', np.abs(f32), compression_type='PLIO_1', quantize_method=-1,
             quantize_level=-0.5)
astropy_case('a_gzip2_f32_lossless', f32, compression_type='GZIP_2', quantize_level=0)
astropy_case('a_gzip1_f64_lossless', f64, compression_type='GZIP_1', quantize_level=0)
astropy_case('a_rice_f32_fallback', with_constant, compression_type='RICE_1', quantize_method=1, dither_seed=3)
astropy_case('a_gzip2_f32_fallback', with_constant, compression_type='GZIP_2', quantize_method=2, dither_seed=3)
astropy_case('a_rice_f32_bigtile', big, compression_type='RICE_1', quantize_method=1, dither_seed=9990,
             tile_size=(128, 100))

# fpack and funpack: the cfitsio tools, on plain files astropy writes.
blanked = rng.integers(0, 3000, (20, 50), dtype=np.int16)
blanked[2, 3] = -99
blanked[17, 40] = -99
fnan = rng.normal(10.0, 2.0, (30, 41)).astype(np.float32)
fnan[1, 1] = np.nan
fnan[12, 30:35] = np.nan
fnan[2, 2] = 0.0
fpack_case('f_rice_i16_blank', blanked, ['-r'], header=[('BLANK', -99), ('OBJECT', 'M 31')])
fpack_case('f_rice_tiles', i16, ['-r', '-t', '13,7'])
fpack_case('f_rice_u8', u8, ['-r', '-t', '60,40'])
fpack_case('f_rice_i32', i32, ['-r'])
fpack_case('f_gzip1_i16', i16, ['-g1', '-t', '20,3'])
fpack_case('f_gzip2_i32', i32, ['-g2'])
fpack_case('f_gzip2_cube', cube, ['-g2', '-t', '30,20,1'])
fpack_case('f_plio_i16', mask, ['-p'])
# Unsigned 16-bit data: PLIO codes non-negative integers, so fpack gives it
# the values 0..65535 and funpack stores value - 32768 under BZERO 32768, the
# original's samples. astropy 5.2 keeps the values as the samples, 32768 too
# high (and fails on values of 32768 and more): funpack alone judges.
umask = (mask.astype(np.int64) * 13).astype(np.uint16)
umask[2:4, :] = 40000
umask[6, 7:9] = 65535
umask[7, 0] = 32768
umask[8, 0] = 32767
fpack_case('f_plio_u16', umask, ['-p'], astropy=False)
fpack_case('f_nocompress_i16', blanked, ['-d'])
fpack_case('f_nocompress_f32', fnan, ['-d'])
fpack_case('f_f32_dither1', fnan, ['-q', '4'])
fpack_case('f_f32_dither2', fnan, ['-qz', '4'])
fpack_case('f_f32_nodither', fnan, ['-q0', '4'])
fpack_case('f_f32_gzip_lossless', fnan, ['-g', '-q', '0'])
fpack_case('f_f64_dither1', f64, ['-q', '2', '-t', '53,10'])
fpack_case('f_f32_gzip2_dither1', fnan, ['-g2', '-q', '8'])

# HCOMPRESS_1: sky-like images (a background, noise, stars), lossless and at
# scales above 1, with smoothing on and off; tiles cut short at the edges.
def sky(shape, level, noise, dtype, stars=6):
    img = rng.normal(level, noise, shape)
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
    img += (yy + xx) * noise / 10.0
    for _ in range(stars):
        y, x = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        img += rng.uniform(20, 80) * noise * np.exp(-((yy - y) ** 2 + (xx - x) ** 2) / 4.0)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        img = np.clip(np.round(img), info.min, info.max)
    return img.astype(dtype)


h16 = sky((40, 60), 1000.0, 20.0, np.int16)
h16neg = sky((37, 53), -3000.0, 50.0, np.int16)
h32 = sky((36, 50), 2.0e6, 900.0, np.int32)
h32neg = sky((29, 41), -1.0e8, 5000.0, np.int32)
hu8 = sky((32, 45), 60.0, 8.0, np.uint8)
hf32 = sky((40, 60), 100.0, 5.0, np.float32)
hf32[3, 4] = 0.0
hf32[20, 7:12] = np.nan
hf64 = sky((33, 47), -5.0, 0.5, np.float64)
odd = sky((9, 5), 300.0, 9.0, np.int16)     # one tile of odd sides
square = sky((64, 64), 500.0, 10.0, np.int16)

astropy_case('a_hcomp_i16', h16, compression_type='HCOMPRESS_1')
astropy_case('a_hcomp_i16_tiles', h16, compression_type='HCOMPRESS_1', tile_size=(13, 7))
astropy_case('a_hcomp_i16_neg_scale5', h16neg, compression_type='HCOMPRESS_1', tile_size=(53, 16), hcomp_scale=5)
astropy_case('a_hcomp_i16_scale8_smooth', h16, compression_type='HCOMPRESS_1', tile_size=(60, 20), hcomp_scale=8,
             hcomp_smooth=1)
astropy_case('a_hcomp_i16_square_scale30_smooth', square, compression_type='HCOMPRESS_1', tile_size=(64, 64),
             hcomp_scale=30, hcomp_smooth=1)
astropy_case('a_hcomp_i16_odd_scale3_smooth', odd, compression_type='HCOMPRESS_1', tile_size=(5, 9), hcomp_scale=3,
             hcomp_smooth=1)
astropy_case('a_hcomp_i32', h32, compression_type='HCOMPRESS_1', tile_size=(50, 12))
astropy_case('a_hcomp_i32_neg_scale100_smooth', h32neg, compression_type='HCOMPRESS_1', tile_size=(41, 29),
             hcomp_scale=100, hcomp_smooth=1)
astropy_case('a_hcomp_i32_scale2', h32, compression_type='HCOMPRESS_1', tile_size=(25, 9), hcomp_scale=2)
astropy_case('a_hcomp_u8', hu8, compression_type='HCOMPRESS_1', tile_size=(45, 8))
astropy_case('a_hcomp_f32_dither1', hf32, compression_type='HCOMPRESS_1', tile_size=(60, 10), quantize_method=1,
             dither_seed=17)
astropy_case('a_hcomp_f32_dither2_scale4', hf32, compression_type='HCOMPRESS_1', tile_size=(30, 8),
             quantize_method=2, dither_seed=123, hcomp_scale=4)
astropy_case('a_hcomp_f32_scale6_smooth', hf32, compression_type='HCOMPRESS_1', tile_size=(60, 40),
             quantize_method=1, dither_seed=5, hcomp_scale=6, hcomp_smooth=1)
astropy_case('a_hcomp_f64_nodither', hf64, compression_type='HCOMPRESS_1', tile_size=(47, 11), quantize_method=-1)
fpack_case('f_hcomp_i16', h16, ['-h'])
fpack_case('f_hcomp_i16_s4', h16, ['-h', '-s', '4'])
fpack_case('f_hcomp_i16_abs25_tiles', h16neg, ['-h', '-s', '-25', '-t', '20,12'])
fpack_case('f_hcomp_i32', h32, ['-h'])
fpack_case('f_hcomp_i32_s2', h32neg, ['-h', '-s', '2.5', '-t', '41,10'])
fpack_case('f_hcomp_f32', hf32, ['-h', '-q', '4'])
fpack_case('f_hcomp_f32_s3', hf32, ['-h', '-s', '3', '-qz', '8'])

# Lossy HCOMPRESS_1 where the sky saturates: stars clipped at the type's
# limits, so the decoded values step past them. funpack and astropy clamp
# 16-bit values, wrap 32-bit ones (low 32 bits) and refuse 8-bit ones; the
# 16-bit files are judged as tiles, the others as "saturated NAME" with the
# original array in NAME.original.
def saturated(shape, level, noise, peak, dtype, negative=False):
    img = rng.normal(level, noise, shape)
    yy, xx = np.mgrid[0:shape[0], 0:shape[1]]
    for _ in range(12):
        y, x = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        img += peak * np.exp(-((yy - y) ** 2 + (xx - x) ** 2) / 3.0)
    if negative:
        img = -img
    info = np.iinfo(dtype)
    return np.clip(np.round(img), info.min, info.max).astype(dtype)


def saturated_case(name, data, flags):
    plain = path(name, '.in.fits')
    fits.PrimaryHDU(data).writeto(plain, overwrite=True)
    for old in (path(name), path(name, '.funpack')):
        if os.path.exists(old):
            os.remove(old)
    subprocess.run(['fpack'] + flags + ['-O', path(name), plain], check=True, capture_output=True)
    os.remove(plain)
    with open(path(name, '.original'), 'wb') as o:
        o.write(big_endian_bytes(data))
    unpacked = path(name, '.unpacked.fits')
    if subprocess.run(['funpack', '-O', unpacked, path(name)], capture_output=True).returncode == 0:
        with fits.open(unpacked, do_not_scale_image_data=True) as f:
            with open(path(name, '.funpack'), 'wb') as o:
                o.write(big_endian_bytes(f[0].data))
    if os.path.exists(unpacked):
        os.remove(unpacked)
    manifest.append('saturated ' + name)


fpack_case('f_hcomp_i16_saturated_s4', saturated((64, 80), 1000.0, 30.0, 8.0e4, np.int16), ['-h', '-s', '4'])
fpack_case('f_hcomp_i16_saturated_low_s16', saturated((64, 80), 1000.0, 30.0, 8.0e4, np.int16, True),
           ['-h', '-s', '16'])
saturated_case('f_hcomp_i32_saturated_s4', saturated((64, 80), 1.0e6, 3000.0, 5.0e9, np.int32), ['-h', '-s', '4'])
saturated_case('f_hcomp_i32_saturated_low_s4', saturated((64, 80), 1.0e6, 3000.0, 5.0e9, np.int32, True),
               ['-h', '-s', '4'])
saturated_case('f_hcomp_u8_saturated_s4', saturated((64, 80), 50.0, 10.0, 1000.0, np.uint8), ['-h', '-s', '4'])

# Refused by name: HCOMPRESS_1 on 64-bit integers.
hdu = fits.CompImageHDU(h16, compression_type='HCOMPRESS_1')
fits.HDUList([fits.PrimaryHDU(), hdu]).writeto(path('refuse_hcompress_64'), overwrite=True)
with open(path('refuse_hcompress_64'), 'r+b') as f:
    whole = bytearray(f.read())
    at = whole.index(b'ZBITPIX =')
    whole[at:at + 80] = ('ZBITPIX = %20d' % 64).ljust(80).encode()
    f.seek(0)
    f.write(whole)
manifest.append('refuse refuse_hcompress_64')

# Gzip: plain and multi-extension FITS files through the gzip tool.
fits.PrimaryHDU(i16).writeto(path('g_plain'), overwrite=True)
mef = fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(f32, name='SCI'), fits.ImageHDU(u8, name='DQ'),
                    fits.BinTableHDU.from_columns([fits.Column('v', 'PJ()', array=[np.arange(k) for k in range(40)])]),
                    fits.CompImageHDU(i16, compression_type='RICE_1')])
mef.writeto(path('g_mef'), overwrite=True)
for name in ('g_plain', 'g_mef'):
    with open(path(name), 'rb') as src, open(path(name, '.fits.gz'), 'wb') as dst:
        subprocess.run(['gzip', '-c', '-9'], stdin=src, stdout=dst, check=True)
    manifest.append('gzip ' + name)
# Two members, as cat of two gzip files makes.
with open(path('g_members', '.fits.gz'), 'wb') as dst:
    with open(path('g_plain'), 'rb') as src:
        whole = src.read()
    dst.write(gzip.compress(whole[:5000], mtime=0))
    dst.write(gzip.compress(whole[5000:], mtime=0))
shutil.copyfile(path('g_plain'), path('g_members'))
manifest.append('gzip g_members')

# HDU walks: the multi-extension file and every compressed file.
manifest.append('walk g_mef')

with open(os.path.join(out, 'manifest.txt'), 'w') as m:
    m.write('\n'.join(manifest) + '\n')
print(len(manifest), 'fixtures in', out)
