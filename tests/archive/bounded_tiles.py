#!/usr/bin/python3
"""Tile-compressed files whose shape asks for much more work or memory than
the planes an open hands over: each must open through plughost with the
pixels it holds, judged by astropy on what `plughost convert` saves.

- plio_deep: PLIO_1, 1000 x 4 pixels, one tile as deep as the whole third
  axis; only the first three planes are handed over.
- gzip_heap_reversed: a gzipped file whose tiles stand in the heap in the
  reverse of the table's order (a stream goes back only by starting over).
- gzip_table_planes: a gzipped file of one-pixel tiles over many planes: a
  table far larger than the rows of the three planes opened.

Usage: bounded_tiles.py PLUGHOST PLUGIN_DIR         (the check)
       bounded_tiles.py --write DIR [full|seed]     (the files alone: the
       sizes the attack used, or small ones of the same shape for fuzzing)
"""
import gzip
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np


def card(text):
    return text.ljust(80)[:80].encode('ascii')


def kv(key, value, comment=''):
    if isinstance(value, bool):
        v = 'T' if value else 'F'
    elif isinstance(value, str):
        v = ("'%s'" % value.ljust(8))
    else:
        v = str(value)
    text = '%-8s= %20s' % (key, v) if not isinstance(value, str) else '%-8s= %-20s' % (key, v)
    return card(text + (' / ' + comment if comment else ''))


def header(cards):
    h = b''.join(cards) + card('END')
    return h + b' ' * (-len(h) % 2880)


def primary():
    return header([kv('SIMPLE', True), kv('BITPIX', 8), kv('NAXIS', 0), kv('EXTEND', True)])


def tiled(zbitpix, axes, tiles, cmptype, tform, table, heap, extra=()):
    """A BINTABLE of one descriptor column holding the tiles; `table` the rows."""
    rows = 1
    for a, t in zip(axes, tiles):
        rows *= (a + t - 1) // t
    cards = [kv('XTENSION', 'BINTABLE'), kv('BITPIX', 8), kv('NAXIS', 2), kv('NAXIS1', 8),
             kv('NAXIS2', rows), kv('PCOUNT', len(heap)), kv('GCOUNT', 1), kv('TFIELDS', 1),
             kv('TTYPE1', 'COMPRESSED_DATA'), kv('TFORM1', tform), kv('ZIMAGE', True),
             kv('ZBITPIX', zbitpix), kv('ZNAXIS', len(axes))]
    cards += [kv('ZNAXIS%d' % (k + 1), a) for k, a in enumerate(axes)]
    cards += [kv('ZTILE%d' % (k + 1), t) for k, t in enumerate(tiles)]
    cards += [kv('ZCMPTYPE', cmptype)] + list(extra)
    return header(cards), rows


def pad(b):
    return b + b'\0' * (-len(b) % 2880)


def plio_deep(depth):
    """1000 x 4 x depth of 16-bit pixels in one PLIO_1 tile: line L of the
    first three planes holds L + 1 (12 lines), every later pixel 0."""
    w, h = 1000, 4
    words = []
    for line in range(3 * h):
        v = line + 1
        words += [(1 << 12) | (v & 0xFFF), v >> 12, (4 << 12) | w]
    zeros = w * h * depth - 3 * h * w
    while zeros > 0:
        n = min(zeros, 4095)
        words.append(n)
        zeros -= n
    length = 7 + len(words)
    list_words = [0, 7, -100, length & 0x7FFF, length >> 15, 0, 0] + words
    heap = np.array(list_words, dtype='>i2').tobytes()
    hdr, rows = tiled(16, (w, h, depth), (w, h, depth), 'PLIO_1', '1PI(%d)' % len(list_words), None, heap)
    table = np.array([len(list_words), 0], dtype='>i4').tobytes()
    data = primary() + hdr + pad(table + heap)
    want = np.zeros((3, h, w), dtype=np.int64)
    for line in range(3 * h):
        want[line // h, line % h, :] = line + 1
    return data, want


def gzip_heap_reversed(n):
    """n x n int16 NOCOMPRESS tiles of a row each, the heap in reverse."""
    rowbytes = 2 * n
    values = (np.arange(n) % 7).astype('>i2')
    heap = b''.join(np.full(n, values[n - 1 - k], dtype='>i2').tobytes() for k in range(n))
    table = b''.join(np.array([rowbytes, (n - 1 - k) * rowbytes], dtype='>i4').tobytes() for k in range(n))
    hdr, _ = tiled(16, (n, n), (n, 1), 'NOCOMPRESS', '1PB(%d)' % rowbytes, None, heap)
    plain = primary() + hdr + pad(table + heap)
    want = np.repeat(values.astype(np.int64)[:, None], n, axis=1)[None]
    return gzip.compress(plain, 9), want


def gzip_table_planes(depth, w=100, h=100):
    """w x h x depth bytes, one pixel a tile: tile (x, y, p) is the heap byte
    (x + y + p) % 256, so the table grows with depth, the heap does not."""
    heap = bytes(range(256))
    hdr, rows = tiled(8, (w, h, depth), (1, 1, 1), 'NOCOMPRESS', '1PB(1)', None, heap)
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [z.compress(primary() + hdr)]
    x = np.arange(w)[None, :]
    y = np.arange(h)[:, None]
    for p in range(depth):
        offsets = ((x + y + p) % 256).astype('>i4').ravel()
        plane = np.empty((w * h, 2), dtype='>i4')
        plane[:, 0] = 1
        plane[:, 1] = offsets
        out.append(z.compress(plane.tobytes()))
    tail = heap + b'\0' * (-(rows * 8 + len(heap)) % 2880)
    out.append(z.compress(tail))
    out.append(z.flush())
    want = np.stack([(x + y + p) % 256 for p in range(3)]).astype(np.int64)
    return b''.join(out), want


SIZES = {
    # the attack's sizes, and small ones of the same shape
    'full': {'plio_deep': 250000, 'gzip_heap_reversed': 4000, 'gzip_table_planes': 13000},
    'seed': {'plio_deep': 20000, 'gzip_heap_reversed': 600, 'gzip_table_planes': 40},
    'check': {'plio_deep': 250000, 'gzip_heap_reversed': 2000, 'gzip_table_planes': 1500},
}
MAKERS = {'plio_deep': (plio_deep, '.fits'), 'gzip_heap_reversed': (gzip_heap_reversed, '.fits.gz'),
          'gzip_table_planes': (gzip_table_planes, '.fits.gz')}


def make(size, folder):
    made = {}
    for name, (maker, suffix) in MAKERS.items():
        data, want = maker(SIZES[size][name])
        p = os.path.join(folder, name + suffix)
        with open(p, 'wb') as f:
            f.write(data)
        made[name] = (p, want)
    return made


if sys.argv[1] == '--write':
    for name, (p, _) in make(sys.argv[3] if len(sys.argv) > 3 else 'full', sys.argv[2]).items():
        print(p, os.path.getsize(p))
    sys.exit(0)

from astropy.io import fits  # noqa: E402 (the writer above needs numpy only)

plughost, plugins = sys.argv[1], sys.argv[2]
plugin = os.path.join(plugins, 'Starvane.8bi')
work = tempfile.mkdtemp(prefix='starvane-bounded-')
failures = []
for name, (src, want) in make('check', work).items():
    out = os.path.join(work, name + '.out.fits')
    r = subprocess.run([plughost, 'convert', src, '-o', out, '--plugin', plugin], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append('%s: convert failed: %s' % (name, r.stderr.strip()))
        continue
    with fits.open(out) as hdul:
        image = [h for h in hdul if h.is_image and h.header.get('NAXIS', 0) >= 2][0]
        got = np.asarray(image.data, dtype=np.int64)
    if got.ndim == 2:
        got = got[None]
    if got.shape != want.shape or not np.array_equal(got, want):
        failures.append('%s: saved %s, want the first planes %s (%d samples differ)' % (
            name, got.shape, want.shape, int((got != want).sum()) if got.shape == want.shape else -1))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('bounded tiles ok: %d files' % len(MAKERS))
