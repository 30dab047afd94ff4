#!/usr/bin/python3
"""Physical values through an unchanged open and save, judged by astropy.

For each kind of file astropy writes, `plughost convert` (open and save in one
document) through an edition must give a file that fitsverify accepts and in
which astropy finds the input's physical values: exactly for 8- and 16-bit
data, within half a step of the saved BSCALE for mapped data (convert --16-bit, as a
host without float documents sees them), undefined
samples (NaN, BLANK) where they were. Converting the output again must give
the same data bytes: the reopened document equals the first.

Usage: values_check.py PLUGHOST PLUGIN_DIR
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits

plughost, plugins = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix='starvane-values-')
rng = np.random.default_rng(12)


def primary(data, **cards):
    hdu = fits.PrimaryHDU(data)
    for k, v in cards.items():
        hdu.header[k] = v
    return hdu


def scaled16(raw, bscale, bzero):
    # The stored integers as they stand, scaling cards as given.
    hdu = fits.PrimaryHDU(np.asarray(raw, dtype=np.int16))
    hdu.header['BSCALE'] = bscale
    hdu.header['BZERO'] = bzero
    return hdu


def cube(kind):
    return rng.integers(-32768, 32767, size=(3, 5, 7)).astype(kind)


floats = np.array([[-2.5, 0.0, 1.0, 100.25], [np.nan, np.inf, -np.inf, 3.0], [7.5, -0.0, 1e-30, 42.0]],
                  dtype=np.float32)
int32 = np.array([[-999, 0, 5, 100000], [-7, 3, 2147483647, -2147483648]], dtype=np.int32)

# name, HDU, editions, mapped
cases = [
    ('int8', fits.PrimaryHDU(np.array([[-128, -1, 0], [1, 127, 5]], dtype=np.int8)), 'both', False),
    ('uint16_bzero_32768', fits.PrimaryHDU(np.array([[0, 1, 65535], [32768, 40000, 7]], dtype=np.uint16)),
     'both', False),
    ('int16_no_bzero', fits.PrimaryHDU(np.array([[-732, -1, 0], [100, 32767, -32768]], dtype=np.int16)),
     'both', False),
    ('int16_bzero_zero', scaled16([[-1, -100, 0], [100, 32767, -32768]], 1.0, 0.0), 'both', False),
    ('int16_bscale_half_bzero_10', scaled16([[0, 1, 2], [3, 100, -7]], 0.5, 10.0), 'both', False),
    ('int16_bscale_negative', scaled16([[0, 1, 2], [3, -100, 32767]], -0.25, 3.0), 'both', False),
    ('int16_quantised_science', scaled16([[0, 1000, 32700], [17, 5, 9]], 0.01, 100.0), 'both', False),
    ('uint8', fits.PrimaryHDU(np.array([[0, 255, 128], [1, 2, 3]], dtype=np.uint8)), 'both', False),
    ('int16_cube', fits.PrimaryHDU(cube(np.int16)), 'main', False),
    ('int32_blank', primary(int32, BLANK=-999, BSCALE=2.0, BZERO=1.0), 'main', True),
    ('float32_nan_inf', fits.PrimaryHDU(floats), 'main', True),
    ('float64', fits.PrimaryHDU(rng.normal(1000.0, 50.0, size=(6, 9))), 'main', True),
    ('int64', fits.PrimaryHDU(np.array([[-(2 ** 40), 0, 7], [2 ** 40, 3, -5]], dtype=np.int64)), 'main', True),
    ('float32_constant', fits.PrimaryHDU(np.full((3, 4), 6.25, dtype=np.float32)), 'main', True),
    ('float32_cube', fits.PrimaryHDU(rng.normal(0.0, 1.0, size=(3, 4, 5)).astype(np.float32)), 'main', True),
]


def physical(path):
    with fits.open(path) as hdul:
        hdul.verify('exception')
        scale = abs(float(hdul[0].header.get('BSCALE', 1.0)))  # before astropy drops it
        return np.asarray(hdul[0].data, dtype=np.float64), scale


def data_bytes(path):
    with fits.open(path) as hdul:
        return hdul[0].data.tobytes() if hdul[0].data is not None else b''


def run(*args):
    return subprocess.run([plughost, *args], capture_output=True, text=True)


failures = []


def check(name, ok, why):
    if not ok:
        failures.append('%s: %s' % (name, why))


for name, hdu, editions, mapped in cases:
    src = os.path.join(work, name + '.fits')
    hdu.writeto(src)
    want, _ = physical(src)
    for edition in (['Starvane', 'StarvaneLegacy'] if editions == 'both' else ['Starvane']):
        tag = '%s/%s' % (name, edition)
        plugin = os.path.join(plugins, edition + '.8bi')
        out = os.path.join(work, '%s.%s.fits' % (name, edition))
        # Mapped data as a host without float documents sees them (the
        # float documents are judged by precision_check.py).
        mapping = ['--16-bit'] if mapped else []
        r = run('convert', src, '-o', out, '--plugin', plugin, *mapping)
        if r.returncode != 0:
            check(tag, False, 'convert failed: %s' % r.stderr.strip())
            continue
        v = subprocess.run(['fitsverify', '-q', out], capture_output=True, text=True).stdout
        check(tag, ' 0 error' in v or 'verification OK' in v, 'fitsverify: %s' % v.strip())
        got, scale = physical(out)
        # A cube keeps its first three planes; astropy gives planes first.
        if want.ndim == 3 and want.shape != got.shape:
            want = want[:3]
        if got.shape != want.shape:
            check(tag, False, 'shape %s, want %s' % (got.shape, want.shape))
            continue
        undefined = ~np.isfinite(want)
        check(tag, np.array_equal(np.isnan(got), undefined), 'undefined samples moved: %s' % got)
        tol = 0.5 * scale * (1 + 1e-9) if mapped else 0.0
        err = np.abs(got - want)[~undefined]
        check(tag, err.size == 0 or err.max() <= tol,
              'max error %r > %r\n got %s\n want %s' % (err.max() if err.size else 0, tol, got, want))
        again = os.path.join(work, '%s.%s.again.fits' % (name, edition))
        r = run('convert', out, '-o', again, '--plugin', plugin)
        check(tag, r.returncode == 0 and data_bytes(again) == data_bytes(out),
              'a second convert changed the data: %s' % r.stderr.strip())

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('values ok: %d cases' % len(cases))
