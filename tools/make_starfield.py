#!/usr/bin/python3
"""Writes the demo's input: a 16-bit star field (unsigned, BZERO 32768) with a
header of several blocks, made here with astropy from a fixed seed."""
import sys

import numpy as np
from astropy.io import fits


def main(path, width=640, height=480):
    rng = np.random.default_rng(2026)
    y, x = np.mgrid[0:height, 0:width]
    sky = 1200.0 + 40.0 * rng.standard_normal((height, width))
    for _ in range(180):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        flux = rng.uniform(2e3, 6e4)
        sigma = rng.uniform(0.8, 2.5)
        sky += flux * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma ** 2))
    image = np.clip(sky, 0, 65535).astype(np.uint16)

    hdu = fits.PrimaryHDU(image)
    h = hdu.header
    h['OBJECT'] = ('Demo field', 'synthetic star field')
    h['TELESCOP'] = 'Starvane demo'
    h['EXPTIME'] = (120.0, 'seconds')
    h['DATE-OBS'] = '2026-12-21T22:00:00'
    for i in range(60):
        h.add_history('Synthetic frame, processing step %d of 60, written for the demo.' % (i + 1))
    h.add_comment('This header runs over several 2880-byte blocks on purpose.')
    hdu.writeto(path, overwrite=True)


if __name__ == '__main__':
    main(sys.argv[1])
