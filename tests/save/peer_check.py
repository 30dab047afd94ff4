#!/usr/bin/python3
"""Checks FITS files the module wrote against the values they must hold.

The manifest has one line per file: FITS EXPECTED DIM..., where EXPECTED holds
little-endian int64 values in astropy's order (plane, row, column). Prints
"ok FITS" or "bad FITS: why" per file; exits 1 when any file is bad.
"""
import sys

import numpy as np
from astropy.io import fits

bad = 0
with open(sys.argv[1]) as manifest:
    for line in manifest:
        path, expect, *dims = line.split()
        want = np.fromfile(expect, '<i8').reshape([int(d) for d in dims])
        why = None
        try:
            with fits.open(path) as hdul:
                hdul.verify('exception')
                got = hdul[0].data
                if len(hdul) != 1:
                    why = '%d HDUs' % len(hdul)
                elif got is None or got.shape != want.shape:
                    why = 'shape %s, want %s' % (None if got is None else got.shape, want.shape)
                else:
                    diff = np.argwhere(got.astype(np.int64) != want)
                    if len(diff):
                        at = tuple(diff[0])
                        why = '%d pixels differ, first at %s: %s, want %s' % (
                            len(diff), at, got[at], want[at])
        except Exception as e:  # astropy refusing the file is the finding
            why = repr(e)
        if why:
            bad += 1
            print('bad %s: %s' % (path, why))
        else:
            print('ok %s' % path)
sys.exit(1 if bad else 0)
