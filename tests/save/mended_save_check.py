#!/usr/bin/python3
"""Saves of kept headers that were not fit to be written, judged by peers.

- An extension chosen from a file whose primary HDU has data, saved plain,
  .fz and .gz: the primary goes without its data, so it must say NAXIS 0.
- Float data from -1E308 to +1E308 (a range past the largest double), saved
  plain, .fz and through a PNG document: finite BSCALE and BZERO that give
  the range's ends back.
- A header that repeats its geometry further down, and one whose END card
  has text after it; a primary that the dropped repeat brings into fewer blocks.
- A PNG document whose kept cards are not 80 printable bytes: a resource cut
  short, control and 8-bit bytes, NAXIS1 and BITPIX repeated.
Every file written must pass fitsverify, open in astropy with one of each
mandatory keyword and only printable cards, and open again through Starvane.

Usage: mended_save_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import os
import struct
import sys
import zlib

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-mended-save-')
check, path, run = peer.check, peer.path, peer.run
MANDATORY = ('SIMPLE', 'XTENSION', 'BITPIX', 'NAXIS', 'NAXIS1', 'NAXIS2', 'NAXIS3', 'PCOUNT', 'GCOUNT')


def card(text):
    return text.ljust(80)[:80].encode('latin-1')


def raw_fits(cards, data):
    h = b''.join(card(c) for c in cards)
    h += b' ' * (-len(h) % 2880)
    return h + data + b'\0' * (-len(data) % 2880)


def header_blocks(p):
    """Each HDU's header cards as bytes, up to and with END."""
    b = gzip.open(p).read() if p.endswith('.gz') else open(p, 'rb').read()
    headers, at = [], 0
    while at < len(b):
        cards = []
        while at < len(b):
            c = b[at:at + 80]
            at += 80
            cards.append(c)
            if c[:8] == b'END     ':
                break
        at += -at % 2880
        headers.append(cards)
        if cards[-1][:8] != b'END     ':
            break  # the file ends inside a header: judged by the END check
        # The data after it: what the header says.
        try:
            h = fits.Header.fromstring(b''.join(cards).decode('latin-1'))
        except Exception:
            break  # astropy's own open below says why
        size = abs(h.get('BITPIX', 8)) // 8 * int(np.prod([h.get('NAXIS%d' % n, 0) for n in
                                                           range(1, h.get('NAXIS', 0) + 1)] or [0]))
        size = (size + h.get('PCOUNT', 0)) * h.get('GCOUNT', 1) if h.get('NAXIS', 0) else 0
        at += size + (-size % 2880)
    return headers


def judge(name, p, planes=None):
    """fitsverify, the cards written, and a reopen through Starvane."""
    if p.endswith('.gz'):
        plain = p[:-3]
        open(plain, 'wb').write(gzip.open(p).read())
        peer.verified(name, plain)
    else:
        peer.verified(name, p)
    for cards in header_blocks(p):
        check(name, cards[-1] == card('END'), 'END card %r' % cards[-1])
        bad = [c for c in cards if len(c) != 80 or not all(32 <= x <= 126 for x in c)]
        check(name, not bad, '%d cards not 80 printable bytes, the first %r' % (len(bad), bad[:1]))
        keys = [c[:8].decode('latin-1').strip() for c in cards]
        for k in MANDATORY:
            check(name, keys.count(k) <= 1, '%s written %d times' % (k, keys.count(k)))
    try:
        with fits.open(p) as hdul:
            hdul.verify('exception')
    except Exception as e:  # noqa: BLE001 - astropy's refusal is the finding
        check(name, False, 'astropy: %s' % e)
        return False
    r = run('open', p, '-o', path(name + '.reopen.png'))
    check(name, r.returncode == 0, 'reopen: ' + r.stdout + r.stderr)
    return True


def png_resources(p):
    b = open(p, 'rb').read()
    at = 8
    while at < len(b):
        n, = struct.unpack('>I', b[at:at + 4])
        if b[at + 4:at + 8] == b'zTXt':
            d = b[at + 8:at + 8 + n]
            k = d.index(b'\0')
            return b, at, n, d[:k], zlib.decompress(d[k + 2:]).decode('ascii')
        at += 12 + n
    raise RuntimeError(p + ': no resource chunk')


def with_resources(p, out, edit):
    """The PNG document `p` with its resources' text edited, as `out`."""
    b, at, n, key, text = png_resources(p)
    body = key + b'\0\0' + zlib.compress(edit(text).encode('ascii'))
    chunk = struct.pack('>I', len(body)) + b'zTXt' + body + struct.pack('>I', zlib.crc32(b'zTXt' + body))
    open(out, 'wb').write(b[:at] + chunk + b[at + 12 + n:])


def hist_line(index, data):
    return '%08x %d %s' % (int.from_bytes(b'hist', 'big'), index, data.hex())


# -- A primary with data before the chosen extension ---------------------------
src = path('primary_data.fits')
fits.HDUList([fits.PrimaryHDU(np.arange(80, dtype=np.int16).reshape(8, 10)),
              fits.ImageHDU(np.arange(72, dtype=np.int16).reshape(6, 12), name='SCI')]).writeto(src)
for suffix in ('.fits', '.fits.fz', '.fits.gz'):
    name = 'primary_data' + suffix
    out = path('extension_out' + suffix)
    # The image alone (--only), as a save with no record of its source writes
    # it: the rest of the file carried would copy the primary as it stands.
    r = run('convert', src + '[SCI]', '--only', '-o', out)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    check(name, 'primary array is not written' in r.stdout + r.stderr, 'no word of the primary: ' + r.stdout)
    if not judge(name, out):
        continue
    with fits.open(out, do_not_scale_image_data=True) as hdul:
        check(name, hdul[0].header['NAXIS'] == 0, 'primary NAXIS %r' % hdul[0].header['NAXIS'])
        img = next(h for h in hdul if h.data is not None and h.header.get('NAXIS', 0) >= 2)
        check(name, np.array_equal(np.asarray(img.data, dtype=np.int64) + 0,
                                   np.arange(72).reshape(6, 12) + 0), 'image values changed')

# A primary of two blocks that a dropped repeat brings into one: the image's
# header must follow it at the next block, not where it stood.
primary = (['SIMPLE  =                    T', 'BITPIX  =                   16',
            'NAXIS   =                    2', 'NAXIS1  =                    4',
            'NAXIS2  =                    3', 'BITPIX  =                   16'] +
           ['COMMENT filler %d' % i for i in range(30)] + ['END'])
extension = ['XTENSION= \'IMAGE   \'', 'BITPIX  =                   16', 'NAXIS   =                    2',
             'NAXIS1  =                    5', 'NAXIS2  =                    2', 'PCOUNT  =                    0',
             'GCOUNT  =                    1', "EXTNAME = 'SCI'", 'END']
src = path('two_block_primary.fits')
open(src, 'wb').write(raw_fits(primary, bytes(24)) +
                      raw_fits(extension, np.arange(10, dtype='>i2').tobytes()))
out = path('two_block_primary_out.fits')
r = run('convert', src + '[SCI]', '--only', '-o', out)
check('two_block_primary', r.returncode == 0 and '1 card(s) dropped' in r.stdout + r.stderr,
      r.stdout + r.stderr)
if judge('two_block_primary', out):
    with fits.open(out, do_not_scale_image_data=True) as hdul:
        check('two_block_primary', len(hdul) == 2 and hdul[1].header['EXTNAME'] == 'SCI' and
              np.array_equal(hdul[1].data.astype(np.int64), np.arange(10).reshape(2, 5)),
              'the extension after the primary: %r' % [h.header.get('EXTNAME') for h in hdul])

# -- Float data wider than the largest double ----------------------------------
wide = np.zeros((4, 5))
wide[0, 0], wide[3, 4], wide[1, 1] = -1e308, 1e308, 0.5e308
src = path('wide_source.fits')
fits.PrimaryHDU(wide).writeto(src)
png = path('wide.png')
r = run('open', src, '-o', png)
check('wide_png', r.returncode == 0, r.stdout + r.stderr)
# Mapped, as a host without float documents opens them (float32 holds no 1e308).
for name, args in (('wide.fits', ('convert', src, '--16-bit')), ('wide.fits.fz', ('convert', src, '--16-bit')),
                   ('wide_from_png.fits', ('save', png))):
    out = path(name)
    r = run(*args, '-o', out)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    if not judge(name, out):
        continue
    with fits.open(out, do_not_scale_image_data=True) as hdul:
        img = next(h for h in hdul if h.header.get('NAXIS', 0) >= 2 or h.header.get('ZNAXIS', 0) >= 2)
        stored = np.asarray(img.data, dtype=np.float64)
    # The scaling as the file states it (a tile-compressed image's in its table's header).
    try:
        with fits.open(out, disable_image_compression=True) as hdul:
            h = next(x.header for x in hdul if 'BSCALE' in x.header)
            bscale, bzero = float(h['BSCALE']), float(h['BZERO'])
    except Exception as e:  # noqa: BLE001 - an unreadable scaling is the finding
        check(name, False, 'scaling: %s' % e)
        continue
    if True:
        check(name, np.isfinite(bscale) and np.isfinite(bzero), 'BSCALE %r BZERO %r' % (bscale, bzero))
        # float64 physical values (astropy's own scaling of 16-bit data is float32).
        phys = stored * bscale + bzero
        step = 2e308 / 65535
        check(name, np.all(np.abs(phys / 2 - wide / 2) <= step), 'values %r' % phys)

# -- Geometry repeated further down, and an END with text -----------------------
data = bytes(range(24)) * 2
src = path('repeated_geometry.fits')
open(src, 'wb').write(raw_fits(['SIMPLE  =                    T', 'BITPIX  =                    8',
                                'NAXIS   =                    2', 'NAXIS1  =                    4',
                                'NAXIS2  =                    3', "OBJECT  = 'M31'",
                                'NAXIS   =                    3', 'NAXIS1  =                    4',
                                'NAXIS2  =                    3', 'NAXIS3  =                    4', 'END'],
                               data))
src_end = path('end_with_text_source.fits')
open(src_end, 'wb').write(raw_fits(['SIMPLE  =                    T', 'BITPIX  =                    8',
                                    'NAXIS   =                    2', 'NAXIS1  =                    4',
                                    'NAXIS2  =                    3', 'END     garbage'], data[:12]))
for name, source, args in (('repeated_geometry_cube', src, ('--all-planes',)),
                           ('repeated_geometry_plane', src, ()),
                           ('end_with_text', src_end, ())):
    out = path(name + '.fits')
    r = run('convert', source, '-o', out, *args)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    judge(name, out)

# -- Kept cards of a PNG document that are not 80 printable bytes ---------------
src = path('plain.fits')
fits.PrimaryHDU(np.arange(12, dtype=np.uint8).reshape(3, 4)).writeto(src)
png = path('plain.png')
check('plain_png', run('open', src, '-o', png).returncode == 0, 'open to PNG')


def bad_cards(text):
    lines = [line for line in text.splitlines() if line.split(' ')[0] == '%08x' % int.from_bytes(b'hist', 'big')]
    others = [line for line in text.splitlines() if line not in lines]
    cards = [bytes.fromhex(line.split(' ')[2]) for line in lines]
    end = next(i for i, c in enumerate(cards) if c[:8] == b'END     ')
    extra = [b'COMMENT ab',                                   # ten bytes, cut short
             card('COMMENT a\nb\rc'),
             card('OBJECT  = \'caf\xe9\'') [:79] + b'\x07',    # 8-bit and control bytes
             card('NAXIS1  =                    4'), card('BITPIX  =                    8')]
    cards = cards[:end] + extra + cards[end:]
    return '\n'.join(others + [hist_line(i + 1, c) for i, c in enumerate(cards)]) + '\n'


bad = path('bad_cards.png')
with_resources(png, bad, bad_cards)
for suffix in ('.fits', '.fits.fz'):
    name = 'bad_cards' + suffix
    out = path(name)
    r = run('save', bad, '-o', out)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    said = r.stdout + r.stderr
    check(name, said.count('mended to be written') == 1 and '3 card(s) mended' in said and
          '2 card(s) dropped' in said, 'one box naming the mends: ' + said)
    if not judge(name, out):
        continue
    with fits.open(out) as hdul:
        img = next(h for h in hdul if h.data is not None)
        check(name, np.array_equal(img.data, np.arange(12).reshape(3, 4)), 'values %r' % img.data)
        check(name, 'COMMENT ab' in str(img.header) or 'ab' in str(img.header['COMMENT']),
              'the short card is lost')

peer.finish('mended saves: primary with data, wide float range, repeated geometry, END with text, '
            'unprintable kept cards: all pass fitsverify and astropy')
