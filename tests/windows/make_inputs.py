#!/usr/bin/python3
"""Writes the FITS files the Windows tests open, into the folder given. Each
has a one-block header, so a test finds the data array at byte 2880. The
pattern sweeps the whole sample range, extremes included."""
import math
import os
import struct
import sys

BLOCK = 2880


def card(key, value, comment=''):
    text = '%-8s= %20s' % (key, value)
    if comment:
        text += ' / ' + comment
    return '%-80s' % text


def write(path, bitpix, axes, samples, extra=()):
    cards = [card('SIMPLE', 'T'), card('BITPIX', bitpix), card('NAXIS', len(axes))]
    cards += [card('NAXIS%d' % (i + 1), n) for i, n in enumerate(axes)]
    cards += [card(k, v) for k, v in extra]
    cards.append('%-80s' % 'END')
    header = ''.join(cards).encode('ascii')
    assert len(header) <= BLOCK
    fmt = {8: 'B', 16: 'h', 32: 'i', -32: 'f'}[bitpix]
    data = struct.pack('>%d%s' % (len(samples), fmt), *samples)
    fill = -len(data) % BLOCK
    with open(path, 'wb') as f:
        f.write(header.ljust(BLOCK, b' ') + data + bytes(fill))


def main(out):
    os.makedirs(out, exist_ok=True)
    w, h = 37, 23  # odd sizes: no row is a whole number of words
    gray8 = [(x * 7 + y * 13) % 256 for y in range(h) for x in range(w)]
    gray8[-1] = 255
    write(os.path.join(out, 'gray8.fits'), 8, [w, h], gray8)

    w, h = 41, 19
    u16 = [(x * 1021 + y * 3301) % 65536 for y in range(h) for x in range(w)]
    u16[-1] = 65535
    write(os.path.join(out, 'gray16.fits'), 16, [w, h], [u - 32768 for u in u16],
          [('BZERO', 32768), ('BSCALE', 1)])

    w, h = 17, 11
    cube = [(x * 5 + y * 11 + p * 83) % 256 for p in range(3) for y in range(h) for x in range(w)]
    write(os.path.join(out, 'cube.fits'), 8, [w, h, 3], cube)

    w, h = 13, 9
    cube16 = [(x * 4099 + y * 257 + p * 20011) % 65536 - 32768
              for p in range(3) for y in range(h) for x in range(w)]
    cube16[0], cube16[-1] = -32768, 32767
    write(os.path.join(out, 'cube16.fits'), 16, [w, h, 3], cube16, [('BZERO', 32768)])

    # Converted types: the mapping onto 0..65535 is done in floating point,
    # where i686 and x86_64 code could round apart.
    w, h = 29, 13
    f32 = [math.sin(x * 0.37) * 1e3 + y * 0.1 for y in range(h) for x in range(w)]
    f32[5] = float('nan')
    write(os.path.join(out, 'float32.fits'), -32, [w, h], f32)
    i32 = [(x * 2654435761 + y * 40503) % 4294967296 - 2147483648
           for y in range(h) for x in range(w)]
    write(os.path.join(out, 'int32.fits'), 32, [w, h], i32, [('BZERO', 1.5), ('BSCALE', 0.25)])

    # Scaled 16-bit: physical = raw * 0.1 + 1000.5 is a whole number on even
    # rows, where x87 intermediates and SSE doubles truncate apart (63.0 to 62).
    w, h = 40, 10
    s16 = []
    for y in range(h):
        for x in range(w):
            i = y * w + x
            s16.append(10 * (i * 7 % 2800) - 10005 if y % 2 == 0
                       else (i * 2654435761) % 65536 - 32768)
    s16[1], s16[2] = -32768, 32767
    write(os.path.join(out, 'scaled16.fits'), 16, [w, h], s16,
          [('BZERO', 1000.5), ('BSCALE', 0.1)])

    # 32-bit integers as stored, and floats with the same fractional scaling.
    w, h = 23, 17
    i32 = [(x * 40503 + y * 2654435761) % 4294967296 - 2147483648
           for y in range(h) for x in range(w)]
    i32[0], i32[1] = -2147483648, 2147483647
    write(os.path.join(out, 'int32plain.fits'), 32, [w, h], i32)
    f32 = [(x - 11) * 7.25 + y * 0.1 for y in range(h) for x in range(w)]
    f32[3] = float('inf')
    write(os.path.join(out, 'float32scaled.fits'), -32, [w, h], f32,
          [('BZERO', 1000.5), ('BSCALE', 0.1)])

    with open(os.path.join(out, 'notfits.txt'), 'wb') as f:
        f.write(b'This is a plain text file, not FITS.\n' * 100)


if __name__ == '__main__':
    main(sys.argv[1])
