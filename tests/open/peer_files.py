#!/usr/bin/python3
"""FITS files written by astropy, with the host samples the module must
deliver for each, worked out here with numpy from astropy's raw data.

Writes NAME.fits and NAME.u16 (little-endian uint16, plane-major) into the
folder given, and prints one line per file: name mode planes width height depth.
"""
import os
import sys

import numpy as np
from astropy.io import fits

out = sys.argv[1]
rng = np.random.default_rng(7)


def host_samples(raw, bitpix, bzero, bscale, blank=None):
    """The module's conversion of raw FITS samples to 0..65535 (or 0..255)."""
    if bitpix == 8:
        return raw.astype(np.uint16)
    if bitpix == 16:
        bits = raw.astype(np.int16).view(np.uint16)
        base = bits.view(np.int16).astype(np.float64) if bzero != 0 else bits.astype(np.float64)
        v = base * (bscale if bscale != 0 else 1.0) + bzero
        v = np.where(np.isnan(v) | (v < 0), 0.0, v)
        return np.floor(np.minimum(v, 65535.0)).astype(np.uint16)
    phys = raw.astype(np.float64) * bscale + bzero
    bad = ~np.isfinite(phys)
    if blank is not None:
        bad |= raw == blank
    good = phys[~bad]
    if good.size == 0 or good.max() == good.min():
        return np.zeros(raw.shape, np.uint16)
    lo, hi = good.min(), good.max()
    mapped = np.floor((phys - lo) / (hi - lo) * 65535.0 + 0.5)
    return np.where(bad, 0, mapped).astype(np.uint16)


def emit(name, data, header_cards=(), history=0, scale=None, blank=None):
    hdu = fits.PrimaryHDU(data)
    for key, value in header_cards:
        hdu.header[key] = value
    for i in range(history):
        hdu.header.add_history('history card %03d of a header that runs over several blocks' % i)
    path = os.path.join(out, name + '.fits')
    if scale:
        # Scaled integers written as they are: the raw array and its BZERO/BSCALE.
        hdu = fits.PrimaryHDU(data)
        hdu.header['BSCALE'] = scale[0]
        hdu.header['BZERO'] = scale[1]
    if blank is not None:
        hdu.header['BLANK'] = blank
    hdu.writeto(path, overwrite=True)

    with fits.open(path, do_not_scale_image_data=True) as f:
        h = f[0].header
        raw = f[0].data
        bitpix = h['BITPIX']
        bzero, bscale = float(h.get('BZERO', 0.0)), float(h.get('BSCALE', 1.0))
    if raw.ndim == 3 and raw.shape[0] >= 3:
        raw, planes, mode = raw[:3], 3, 3
    elif raw.ndim >= 3:
        raw, planes, mode = raw.reshape((-1,) + raw.shape[-2:])[:1], 1, 1
    else:
        raw, planes, mode = raw[np.newaxis], 1, 1
    samples = host_samples(raw, bitpix, bzero, bscale, h.get('BLANK') if bitpix == 32 else None)
    samples.astype('<u2').tofile(os.path.join(out, name + '.u16'))
    depth = 8 if bitpix == 8 else 16
    print(name, mode, planes, raw.shape[2], raw.shape[1], depth)


emit('u8', rng.integers(0, 256, (6, 9), dtype=np.uint8))
emit('u16_bzero', rng.integers(0, 65536, (5, 7), dtype=np.uint16))
emit('i16_signed', rng.integers(-32768, 32768, (5, 7), dtype=np.int16))
emit('i16_scaled', rng.integers(-3000, 3000, (4, 6), dtype=np.int16), scale=(2.5, 7000.0))
emit('i32', rng.integers(-2**31, 2**31, (4, 5), dtype=np.int32))
emit('i32_blank', np.array([[1, 2, -7], [-7, 50, 3]], dtype=np.int32), blank=-7)
f32 = rng.normal(100.0, 30.0, (6, 5)).astype(np.float32)
f32[1, 2] = np.nan
f32[4, 0] = np.inf
emit('f32_nan', f32)
emit('cube_u8', rng.integers(0, 256, (3, 4, 5), dtype=np.uint8))
emit('cube_u16', rng.integers(0, 65536, (4, 3, 2), dtype=np.uint16))
emit('one_by_one', np.array([[4321]], dtype=np.int16))
emit('odd_7x5', rng.integers(0, 256, (5, 7), dtype=np.uint8))
emit('multi_block_header', rng.integers(0, 65536, (3, 4), dtype=np.uint16), history=100)
