"""The files of data of more than 16 bits that the precision checks open.

Each is written byte by byte (the header cards and the big-endian samples),
not by a library, so that a file is the same on every machine and the
mapped outputs kept beside this file stay comparable.
"""
import numpy as np


def card(keyword, value=None):
    if value is None:
        return keyword.ljust(80)
    if isinstance(value, bool):
        text = 'T' if value else 'F'
    elif isinstance(value, str):
        text = ("'%-8s'" % value)
        return ('%-8s= %-20s' % (keyword, text)).ljust(80)
    elif isinstance(value, float):
        text = repr(value).upper()  # an exponent as FITS writes it: 1E+38
    else:
        text = repr(value)
    return ('%-8s= %20s' % (keyword, text)).ljust(80)


def fits_bytes(bitpix, data, cards=()):
    """A primary HDU: `data` (planes, rows, columns or rows, columns) stored at `bitpix`."""
    shape = data.shape
    head = [card('SIMPLE', True), card('BITPIX', bitpix), card('NAXIS', len(shape))]
    for n, length in enumerate(reversed(shape), 1):
        head.append(card('NAXIS%d' % n, length))
    head += list(cards) + [card('END')]
    text = ''.join(head)
    text += ' ' * (-len(text) % 2880)
    kind = {8: '>u1', 16: '>i2', 32: '>i4', 64: '>i8', -32: '>f4', -64: '>f8'}[bitpix]
    raw = np.ascontiguousarray(data, dtype=kind).tobytes()
    return text.encode('ascii') + raw + b'\0' * (-len(raw) % 2880)


rng = np.random.default_rng(29)

f32 = np.array([[-2.5, 0.0, 1.0, 100.25, 7.0, 3e38, -3e38],
                [np.nan, np.inf, -np.inf, 3.0, 1e-30, 1e-45, -0.0],
                [7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5],
                [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7],
                [-1.0, -2.0, np.nan, -4.0, -5.0, -6.0, -7.0]], dtype=np.float32)
f64 = np.array([[1e-300, 1e300, np.nan, -np.inf, 1.0 / 3],
                [2.5, -7.25, 1e39, -1e39, 123456789.123456789],
                [np.inf, 0.0, -0.0, 5e-324, 1e-50]], dtype=np.float64)
i32 = np.array([[0, 1, 2147483647, -2147483648, -1],
                [5, -5, 123456789, -1, 16777217],
                [7, 8, 9, 10, -16777217]], dtype=np.int32)
i64 = np.array([[2 ** 62, -(2 ** 62), 3, -3],
                [0, 1, 9007199254740993, -999],
                [2 ** 24 + 1, -(2 ** 24 + 1), 2 ** 53, 7]], dtype=np.int64)
cube3 = rng.normal(100.0, 20.0, size=(3, 4, 6)).astype(np.float32)
cube5 = rng.normal(0.0, 1.0, size=(5, 3, 4)).astype(np.float32)
# More rows than one read takes at once, so that rows cross chunks.
large = rng.normal(1000.0, 30.0, size=(200, 300)).astype(np.float32)
large[17, 5] = np.nan

# name, BITPIX, stored data, extra cards, BSCALE, BZERO, BLANK (None when absent)
CASES = [
    ('f32_nan_inf', -32, f32, [card('DATAMIN', -3e38), card('OBJECT', 'STACK')], 1.0, 0.0, None),
    ('f32_scaled', -32, f32, [card('BSCALE', 2.0), card('BZERO', 10.0)], 2.0, 10.0, None),
    ('f64', -64, f64, [card('OBJECT', 'DOUBLES')], 1.0, 0.0, None),
    ('i32_blank_unsigned', 32, i32,
     [card('BZERO', 2147483648), card('BSCALE', 1.0), card('BLANK', -1)], 1.0, 2147483648.0, -1),
    ('i32_scaled', 32, i32, [card('BSCALE', 0.5), card('BZERO', -3.0)], 0.5, -3.0, None),
    ('i64_blank', 64, i64, [card('BLANK', -999)], 1.0, 0.0, -999),
    ('f32_cube3', -32, cube3, [], 1.0, 0.0, None),
    ('f32_cube5', -32, cube5, [], 1.0, 0.0, None),
]
LARGE = ('f32_large', -32, large, [], 1.0, 0.0, None)


def physical(stored, bscale, bzero, blank):
    """What a 32-bit document holds: BZERO + BSCALE x stored as float32, NaN for BLANK."""
    values = stored.astype(np.float64) * bscale + bzero
    if blank is not None:
        values[stored == blank] = np.nan
    with np.errstate(over='ignore'):
        return values.astype(np.float32)
