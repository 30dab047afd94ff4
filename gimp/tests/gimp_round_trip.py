#!/usr/bin/python3
"""Starvane inside GIMP, headless: files written by astropy are opened through
file-starvane-load in gimp-console, GIMP's image is checked through the PDB
(size, base type, precision, layers, the header parasite, the pixels), saved
through file-starvane-save, and astropy judges the saved file.

Usage: gimp_round_trip.py --gimp-console PATH --plug-ins DIR --work DIR CASE

GIMP runs with a fresh GIMP2_DIRECTORY and XDG folders under the work
folder, so a user's settings and caches are never touched; its plug-in path
is GIMP's own folder and DIR, which holds file-starvane/ as installed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

import numpy as np
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEME = os.path.join(HERE, 'starvane_test.scm')
CARD = 80
BLOCK = 2880
GRAY, RGB = 1, 0                  # GimpImageBaseType
U8_GAMMA, U16_GAMMA = 150, 250    # GimpPrecision
FLOAT_LINEAR, FLOAT_GAMMA = 600, 650
CUSTOM_CARDS = [('OBJECT', 'M42', 'target'),
                ('TELESCOP', 'Starvane test bench', None),
                ('OBSERVER', 'a name long enough to reach far into the card', None),
                ('DATE-OBS', '2026-01-02T03:04:05', None)]


class Checks:
    """Every check runs and says what it saw; the case fails if any failed."""

    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail=''):
        print(('ok   ' if ok else 'FAIL ') + name + ('' if ok or not detail else ': ' + detail))
        if not ok:
            self.failed.append(name)
        return ok


class Gimp:
    def __init__(self, console, plug_ins, work):
        self.console, self.plug_ins, self.work = console, plug_ins, work

    def run(self, commands, name, env_extra=None):
        """One gimp-console session: each command is a batch of its own (Script-Fu
        starts afresh for each), with the test procedures loaded first."""
        home = os.path.join(self.work, name + '-gimp')
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(self.work, name + '-xdg'), exist_ok=True)
        gimprc = os.path.join(self.work, name + '.gimprc')
        with open(gimprc, 'w') as f:
            f.write('(plug-in-path "${gimp_plug_in_dir}/plug-ins:%s")\n' % self.plug_ins)
        env = dict(os.environ)
        env.pop('STARVANE_PLUGINS', None)   # the module is found beside the plug-in
        xdg = os.path.join(self.work, name + '-xdg')
        env.update(GIMP2_DIRECTORY=home, XDG_CACHE_HOME=xdg, XDG_CONFIG_HOME=xdg,
                   XDG_DATA_HOME=xdg, GEGL_SWAP=os.path.join(xdg, 'swap'))
        env.update(env_extra or {})
        argv = [self.console, '-i', '-d', '-f', '-g', gimprc]
        for c in commands:
            argv += ['-b', '(begin (load "%s") %s)' % (SCHEME, c)]
        argv += ['-b', '(gimp-quit 0)']
        print('$ ' + ' '.join(a if ' ' not in a else "'%s'" % a for a in argv))
        p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors='replace', timeout=600)
        print('--- GIMP printed (exit %d):' % p.returncode)
        for line in p.stdout.splitlines():
            # Header parasites run to thousands of characters: their start is enough.
            print('    ' + (line[:160] + ' ...' if ' parasite ' in line and len(line) > 160 else line))
        return p.returncode, p.stdout


def reports(output, tag):
    """The words of each 'starvane TAG ...' message, in order."""
    out = []
    for m in re.finditer(r'^script-fu-Warning: starvane (\S+) (.*)$', output, re.M):
        if m.group(1) == tag:
            out.append(m.group(2))
    return out


def report(output, tag, first):
    for r in reports(output, tag):
        if r.split(' ', 1)[0] == first:
            return r
    return None


def scm_string(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def scm_long_string(s):
    """Script-Fu's reader takes string literals of at most 1024 characters: a long
    text is joined from pieces of one card each."""
    return '(string-append %s)' % ' '.join(scm_string(s[i:i + CARD]) for i in range(0, len(s), CARD))


def write_fits(path, data):
    hdu = fits.PrimaryHDU(data)
    for key, value, comment in CUSTOM_CARDS:
        hdu.header[key] = (value, comment) if comment else value
    hdu.header.add_comment('a comment card kept through GIMP')
    hdu.header.add_history('a history card kept through GIMP')
    hdu.writeto(path, overwrite=True)
    return hdu.header


def card_images(header):
    return [c.image for c in header.cards]


def data_unit(path):
    """The data array's bytes as the file holds them (after the header's END block)."""
    raw = open(path, 'rb').read()
    for at in range(0, len(raw), CARD):
        if raw[at:at + 8] == b'END     ':
            start = (at // BLOCK + 1) * BLOCK
            return raw, start
    raise AssertionError(path + ': no END card')


def parasite_header(line):
    """'parasite FLAGS CARDS' -> (flags, the cards as one string), or (None, None) when absent."""
    if line is None or line == 'parasite none':
        return None, None
    _, flags, cards = line.split(' ', 2)
    return int(flags), cards


def describe_checks(c, output, tag, width, height, base, precision):
    size = report(output, tag, 'size')
    want = 'size %d %d base %d precision %d layers 1' % (width, height, base, precision)
    c.check('%s: GIMP image is %s' % (tag, want), size == want, 'GIMP said %r' % size)
    flags, cards = parasite_header(report(output, tag, 'parasite'))
    c.check('%s: header kept as a persistent parasite' % tag, flags is not None and flags & 1 == 1,
            'flags %r' % flags)
    return cards


def gimp_pixels(raw_path, width, height, planes, bytes_per_sample):
    dtype = np.uint16 if bytes_per_sample == 2 else np.uint8
    pix = np.fromfile(raw_path, dtype=dtype)
    if pix.size != width * height * planes:
        return None
    return pix.reshape(height, width, planes)


def upright(stored_planes):
    """What GIMP must show for FITS planes [plane][row][col]: FITS row 0 at the bottom."""
    return np.flipud(np.moveaxis(stored_planes, 0, -1))


def orientation_detail(got, stored_planes):
    if got is None:
        return 'no pixels'
    if np.array_equal(got, np.moveaxis(stored_planes, 0, -1)):
        return "GIMP's top row is FITS row 0: mirrored against FITS viewers"
    return 'GIMP pixels %s, expected %s' % (got.ravel()[:12].tolist(),
                                            upright(stored_planes).ravel()[:12].tolist())


def cards_kept_in_order(c, name, wanted, cards):
    positions = [cards.find(w) for w in wanted]
    ok = all(p >= 0 and p % CARD == 0 for p in positions) and positions == sorted(positions)
    missing = [w.rstrip() for w, p in zip(wanted, positions) if p < 0]
    c.check(name, ok, 'missing %s' % missing if missing else 'out of order')


def case_u16(g, work):
    c = Checks()
    stored = np.array([[65535, 0, 1, 2, 3, 4, 5],
                       [32767, 32768, 32769, 100, 200, 300, 400],
                       [1000, 2000, 3000, 4000, 5000, 6000, 7000],
                       [40000, 50000, 60000, 65534, 12345, 54321, 11111],
                       [7, 6, 5, 4, 3, 2, 1]], dtype=np.uint16)
    src = os.path.join(work, 'u16.fits')
    header = write_fits(src, stored)
    with fits.open(src, do_not_scale_image_data=True) as f:
        assert f[0].header['BITPIX'] == 16 and f[0].header['BZERO'] == 32768
    wanted = [c2.image for c2 in header.cards if c2.keyword in
              [k for k, _, _ in CUSTOM_CARDS] + ['COMMENT', 'HISTORY']]
    # By name; by GIMP's choice for a .fits name (File > Open, File > Export);
    # and by the magic alone, for a name GIMP does not know.
    unnamed = os.path.join(work, 'u16.dat')
    shutil.copyfile(src, unnamed)
    runs = [('named', 'sv-load-save', src), ('generic', 'sv-generic', src), ('magic', 'sv-generic', unnamed)]
    saved = {t: os.path.join(work, 'u16-%s.fits' % t) for t, _, _ in runs}
    raws = {t: os.path.join(work, 'u16-%s.raw' % t) for t, _, _ in runs}
    # A header edited in the parasite: OBJECT changed, the END card without its
    # trailing blanks (the last card is padded).
    edited_cards = ''.join(card.image for card in fits.getheader(src).cards).replace("'M42     '", "'M31     '") + 'END'
    edited = os.path.join(work, 'u16-edited.fits')
    rc, out = g.run(['(%s "%s" %s %s %s)' % (proc, t, scm_string(path), scm_string(raws[t]), scm_string(saved[t]))
                     for t, proc, path in runs] +
                    ['(sv-edit-header "edited" %s %s %s)' % (scm_string(src), scm_long_string(edited_cards),
                                                              scm_string(edited))], 'u16')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    src_bytes, src_start = data_unit(src)
    for tag, _, _ in runs:
        saved_path = saved[tag]
        cards = describe_checks(c, out, tag, 7, 5, GRAY, U16_GAMMA)
        if cards is not None:
            cards_kept_in_order(c, '%s: parasite holds the file\'s cards in order' % tag, wanted, cards)
        got = gimp_pixels(raws[tag], 7, 5, 1, 2)
        c.check('%s: GIMP pixels are the stored values, FITS row 0 at the bottom' % tag,
                got is not None and np.array_equal(got, upright(stored[np.newaxis])),
                orientation_detail(got, stored[np.newaxis]))
        c.check('%s: saved' % tag, report(out, tag, 'saved') is not None and os.path.exists(saved_path))
        if not os.path.exists(saved_path):
            continue
        out_bytes, out_start = data_unit(saved_path)
        c.check('%s: data unit bit-exact with the input' % tag,
                out_bytes[out_start:out_start + stored.size * 2] == src_bytes[src_start:src_start + stored.size * 2]
                and len(out_bytes) % BLOCK == 0)
        h = fits.getheader(saved_path)   # as written: reading scaled data rewrites BITPIX
        with fits.open(saved_path) as f:
            c.check('%s: astropy reads the same physical values' % tag,
                    f[0].data is not None and np.array_equal(f[0].data, stored))
            c.check('%s: BITPIX 16, BZERO 32768, BSCALE 1 kept' % tag,
                    (h['BITPIX'], h.get('BZERO'), h.get('BSCALE', 1)) == (16, 32768, 1))
            c.check('%s: saved by Starvane (identification card)' % tag, 'STARVANE' in h)
            images = card_images(h)
            lost = [w.rstrip() for w in wanted if w not in images]
            c.check('%s: every card of the input kept' % tag, not lost, 'lost %s' % lost)
    if c.check('edited: saved', report(out, 'edited', 'saved') is not None and os.path.exists(edited)):
        out_bytes, out_start = data_unit(edited)
        with fits.open(edited) as f:
            c.check('edited: the edited card is in the file', f[0].header.get('OBJECT') == 'M31',
                    'OBJECT %r' % f[0].header.get('OBJECT'))
            c.check('edited: same values, whole blocks', np.array_equal(f[0].data, stored) and len(out_bytes) % BLOCK == 0
                    and out_bytes[out_start:out_start + stored.size * 2] == src_bytes[src_start:src_start + stored.size * 2])
    return c


def case_cube(g, work):
    """Three-plane cubes at 8 and 16 bits: RGB images of their planes."""
    c = Checks()
    base = np.arange(3 * 4 * 6, dtype=np.int64).reshape(3, 4, 6)
    cubes = [('cube8', (base * 3 + 7).astype(np.uint8), 8, U8_GAMMA),
             ('cube16', (base * 911 + 5).astype(np.uint16), 16, U16_GAMMA)]
    paths = {}
    for tag, stored, _, _ in cubes:
        stored[:, 0, 0] = [stored.max(), 0, 1]    # a corner that tells the planes and rows apart
        paths[tag] = [os.path.join(work, tag + ext) for ext in ('.fits', '-saved.fits', '.raw')]
        header = write_fits(paths[tag][0], stored)
    wanted = [c2.image for c2 in header.cards if c2.keyword in [k for k, _, _ in CUSTOM_CARDS]]
    # Five planes in an image extension: three open, and GIMP is told of the rest.
    five = os.path.join(work, 'five-ext.fits')
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.arange(5 * 4 * 6, dtype=np.uint8).reshape(5, 4, 6))]).writeto(five)
    rc, out = g.run(['(sv-load-save "%s" %s %s %s)' % (tag, scm_string(paths[tag][0]), scm_string(paths[tag][2]),
                                                       scm_string(paths[tag][1])) for tag, _, _, _ in cubes] +
                    ['(file-starvane-load RUN-NONINTERACTIVE %s %s)' % (scm_string(five), scm_string(five))], 'cube')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    c.check('five-ext: GIMP told of the planes not opened', '5 planes in the file, 3 opened' in out)
    c.check('cube8, cube16: no message of planes not opened', 'planes in the file' not in out.replace(
        '5 planes in the file, 3 opened', ''))
    for tag, stored, bits, precision in cubes:
        src, saved, raw = paths[tag]
        cards = describe_checks(c, out, tag, 6, 4, RGB, precision)
        if cards is not None:
            cards_kept_in_order(c, '%s: parasite holds the file\'s cards in order' % tag, wanted, cards)
        got = gimp_pixels(raw, 6, 4, 3, bits // 8)
        c.check('%s: GIMP RGB pixels are the three planes, FITS row 0 at the bottom' % tag,
                got is not None and np.array_equal(got, upright(stored)), orientation_detail(got, stored))
        if c.check('%s: saved' % tag, os.path.exists(saved)):
            h = fits.getheader(saved)
            with fits.open(saved) as f:
                c.check('%s: saved as BITPIX %d, NAXIS 3, NAXIS3 3' % (tag, bits),
                        (h['BITPIX'], h['NAXIS'], h.get('NAXIS3')) == (bits, 3, 3))
                c.check('%s: astropy reads the same values' % tag, np.array_equal(f[0].data, stored))
                lost = [w.rstrip() for w in wanted if w not in card_images(h)]
                c.check('%s: the cards of the input kept' % tag, not lost, 'lost %s' % lost)
    return c


def float_pixels(raw_path, width, height):
    pix = np.fromfile(raw_path, dtype=np.float32)
    return pix.reshape(height, width) if pix.size == width * height else None


def float_input(path, bitpix, stored, cards):
    """A primary HDU stored at BITPIX with the scaling CARDS, as given (astropy would rescale)."""
    head = fits.Header()
    for k, v in [('SIMPLE', True), ('BITPIX', bitpix), ('NAXIS', 2), ('NAXIS1', stored.shape[1]),
                 ('NAXIS2', stored.shape[0])] + cards:
        head[k] = v
    for key, value, comment in CUSTOM_CARDS:
        head[key] = (value, comment) if comment else value
    kind = {32: '>i4', 64: '>i8', -32: '>f4', -64: '>f8'}[bitpix]
    data = np.ascontiguousarray(stored, dtype=kind).tobytes()
    with open(path, 'wb') as f:
        f.write(head.tostring().encode() + data + b'\0' * (-len(data) % BLOCK))
    return head


def case_float(g, work):
    """BITPIX -32, -64, 32 and 64 as 32-bit float images (linear): the physical
    values, NaN where undefined; the export of the image unchanged writes the
    file's BITPIX and data bytes back (-32 for -32), with the file's cards. A float stack with one pixel painted over keeps every other pixel's
    bits."""
    c = Checks()
    f32 = np.array([[-2.5, 0.0, 1.0, 100.25, 50.0, 7.125],
                    [3.0, 4.0, np.nan, 6.0, -np.inf, 9.0],
                    [10.5, -1.25, 2.75, 3e38, 66.0, 99.0],
                    [0.001, 0.002, 12.0, 13.0, 14.0, -0.0]], dtype=np.float32)
    f64 = np.array([[1.0 / 3, 1e-300, 2.5, np.nan, 7.0, 1e300],
                    [0, 1, 2, 3, 4, 5], [6, 7, 8, 9, 10, 11], [-1, -2, -3, -4, -5, -6]], dtype=np.float64)
    i32 = np.array([[0, 1, 2147483647, -2147483648, -1, 5],
                    [16777217, 7, 8, 9, 10, 11], [1, 2, 3, 4, 5, 6], [-7, -8, -9, -10, -11, -12]], dtype=np.int32)
    i64 = np.array([[2 ** 62, -3, 9007199254740993, 7, -999, 0],
                    [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6]], dtype=np.int64)
    inputs = [('f32', -32, f32, [], None), ('f64', -64, f64, [], None),
              ('i32', 32, i32, [('BZERO', 2147483648), ('BSCALE', 1.0), ('BLANK', -1)], -1),
              ('i64', 64, i64, [('BLANK', -999)], -999)]
    paths = {}
    for tag, bitpix, stored, cards, _ in inputs:
        paths[tag] = [os.path.join(work, tag + n) for n in ('.fits', '-saved.fits', '.raw')]
        float_input(paths[tag][0], bitpix, stored, cards)
    painted = os.path.join(work, 'f32-painted.fits')
    rc, out = g.run(['(sv-load-save "%s" %s %s %s)' % (tag, scm_string(paths[tag][0]), scm_string(paths[tag][2]),
                                                       scm_string(paths[tag][1])) for tag, _, _, _, _ in inputs] +
                    ['(sv-paint-float "painted" %s %s)' % (scm_string(paths['f32'][0]), scm_string(painted))],
                    'float')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    wanted = [('%-8s' % k) for k, _, _ in CUSTOM_CARDS]
    for tag, bitpix, stored, cards, blank in inputs:
        src, saved, raw = paths[tag]
        with fits.open(src) as f:
            want = np.asarray(f[0].data, dtype=np.float64)
        if blank is not None:
            want[stored == blank] = np.nan
        with np.errstate(over='ignore'):
            want = want.astype(np.float32)
        held = describe_checks(c, out, tag, 6, 4, GRAY, FLOAT_LINEAR)
        kept = fits.Header.fromstring(held) if held else fits.Header()
        c.check('%s: parasite header says BITPIX -32, no BLANK, no stale scaling' % tag,
                kept.get('BITPIX') == -32 and 'BLANK' not in kept and float(kept.get('BZERO', 0)) == 0.0,
                'BITPIX %r BLANK %r BZERO %r' % (kept.get('BITPIX'), kept.get('BLANK'), kept.get('BZERO')))
        named = any('BITPIX %d' % bitpix in str(v) for v in kept.get('HISTORY', []))
        c.check('%s: HISTORY names the original BITPIX exactly when not -32' % tag, named == (bitpix != -32))
        got = float_pixels(raw, 6, 4)
        if c.check('%s: GIMP float pixels dumped' % tag, got is not None):
            c.check('%s: GIMP holds the physical values as float32, FITS row 0 at the bottom' % tag,
                    np.flipud(want).astype('>f4').tobytes() == got.astype('>f4').tobytes(),
                    'got %s want %s' % (got.ravel()[:8], np.flipud(want).ravel()[:8]))
        if c.check('%s: saved' % tag, os.path.exists(saved)):
            h = fits.getheader(saved)
            with fits.open(saved) as f:
                data = f[0].data
            # Unchanged, the export keeps the file's encoding where float32
            # may not hold its values: its data bytes, and astropy's values.
            c.check('%s: saved at the BITPIX of the file' % tag, h['BITPIX'] == bitpix, 'BITPIX %r' % h['BITPIX'])
            if bitpix == -32:
                c.check('%s: astropy reads the same float32 values, NaN where undefined' % tag,
                        data.astype('>f4').tobytes() == want.astype('>f4').tobytes())
            else:
                src_raw, src_at = data_unit(src)
                out_raw, out_at = data_unit(saved)
                c.check('%s: the data bytes of the file' % tag, src_raw[src_at:] == out_raw[out_at:])
                with fits.open(src) as f:
                    c.check('%s: astropy reads the values of the file' % tag,
                            np.array_equal(np.asarray(f[0].data), np.asarray(data), equal_nan=True))
            lost = [w.rstrip() for w in wanted if not any(x.startswith(w) for x in card_images(h))]
            c.check('%s: the cards of the input kept' % tag, not lost, 'lost %s' % lost)
            v = subprocess.run(['fitsverify', '-q', saved], capture_output=True, text=True).stdout
            c.check('%s: fitsverify' % tag, 'verification OK' in v, v.strip())
    src_bytes, src_start = data_unit(paths['f32'][0])
    if c.check('painted: saved', os.path.exists(painted)):
        out_bytes, out_start = data_unit(painted)
        a = np.frombuffer(src_bytes[src_start:src_start + f32.size * 4], dtype='>u4').reshape(4, 6)
        b = np.frombuffer(out_bytes[out_start:out_start + f32.size * 4], dtype='>u4').reshape(4, 6)
        # GIMP's top-left pixel is the last FITS row's first.
        changed = np.argwhere(a != b).tolist()
        c.check('painted: only the painted pixel differs, every other one bit for bit', changed == [[3, 0]],
                'changed at %s' % changed)
        c.check('painted: the painted pixel holds white, 1.0', fits.getdata(painted)[3, 0] == 1.0,
                repr(fits.getdata(painted)[3, 0]))
    return c


def failure_line(output, proc):
    m = re.search(r'Procedure execution of %s failed: (.*)' % re.escape(proc), output)
    return m.group(1).strip() if m else None


def bad_bitpix_file(path):
    cards = ['SIMPLE  =                    T', 'BITPIX  =                   24', 'NAXIS   =                    2',
             'NAXIS1  =                    4', 'NAXIS2  =                    4', 'END']
    head = ''.join(x.ljust(CARD) for x in cards).ljust(BLOCK).encode('ascii')
    open(path, 'wb').write(head + bytes(BLOCK))


def case_refusals(g, work):
    c = Checks()
    whole = os.path.join(work, 'whole.fits')
    write_fits(whole, np.arange(64 * 50, dtype=np.uint16).reshape(50, 64))
    truncated, bitpix = os.path.join(work, 'truncated.fits'), os.path.join(work, 'bitpix24.fits')
    raw, start = data_unit(whole)
    open(truncated, 'wb').write(raw[:start + 1000])   # the header and a fifth of the data
    bad_bitpix_file(bitpix)
    cases = [('truncated', truncated, ['file ends early', '-39']),
             ('bitpix', bitpix, ['BITPIX', '24', '-30501'])]
    commands = []
    for tag, path, _ in cases:
        commands += ['(file-starvane-load RUN-NONINTERACTIVE %s %s)' % (scm_string(path), scm_string(path)),
                     '(sv-count-images "%s")' % tag]
    rc, out = g.run(commands, 'refusals')
    for tag, _, words in cases:
        errors = re.findall(r'Procedure execution of file-starvane-load failed: (.*)', out)
        line = next((e for e in errors if all(w in e for w in words)), None)
        c.check('%s: GIMP error with the module\'s text (%s)' % (tag, ', '.join(words)), line is not None,
                'errors seen: %s' % errors)
        c.check('%s: no image' % tag, report(out, tag, 'images') == 'images 0',
                'GIMP said %r' % report(out, tag, 'images'))

    # Saves the host cannot finish: GIMP's error, and nothing left behind.
    folder = os.path.join(work, 'a-folder.fits')
    os.makedirs(folder, exist_ok=True)
    saves = [('no-folder', os.path.join(work, 'missing', 'x.fits'), 'cannot create'),
             ('onto-folder', folder, 'is a folder, not a regular file')]
    rc, out = g.run(['(sv-save-fails "%s" %s %s)' % (tag, scm_string(whole), scm_string(target))
                     for tag, target, _ in saves] + ['(sv-close-images)'], 'saves')
    errors = re.findall(r'Procedure execution of file-starvane-save failed: (.*)', out)
    for tag, target, words in saves:
        c.check('%s: opened' % tag, report(out, tag, 'loaded') == 'loaded')
        c.check('%s: GIMP error naming the file (%s)' % (tag, words),
                any(target in e and words in e for e in errors) and report(out, tag, 'saved') is None,
                'errors seen: %s' % errors)
    left = [n for n in os.listdir(work) if '.plughost-' in n]
    c.check('saves: no temporary file left', not left, 'left %s' % left)
    c.check('onto-folder: the folder untouched', os.path.isdir(folder) and not os.listdir(folder))

    # The module looked for where $STARVANE_PLUGINS says, and not found there.
    empty = os.path.join(work, 'no-module')
    os.makedirs(empty, exist_ok=True)
    rc, out = g.run(['(file-starvane-load RUN-NONINTERACTIVE %s %s)' % (scm_string(whole), scm_string(whole)),
                     '(sv-count-images "missing")'], 'missing', {'STARVANE_PLUGINS': empty})
    line = failure_line(out, 'file-starvane-load')
    c.check('missing module: GIMP error naming $STARVANE_PLUGINS\'s folder',
            line is not None and 'no Starvane module' in line and empty in line, 'error %r' % line)
    c.check('missing module: no image', report(out, 'missing', 'images') == 'images 0')
    return c


def case_choose(g, work):
    """Images chosen by number and by name through file-starvane-load-choice, one plane
    of a cube, and every plane as layers (5 planes in one open, 40 in one open a
    plane), exported back as the planes of a cube; refusals with what the file holds."""
    c = Checks()
    rng = np.random.default_rng(5)
    sci = rng.integers(-3000, 3000, (7, 9)).astype('>i2')
    dq = rng.integers(-500, 500, (7, 9)).astype('>i2')
    err = rng.integers(0, 255, (7, 9)).astype(np.uint8)
    mef = os.path.join(work, 'mef.fits')
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(sci, name='SCI'), fits.ImageHDU(err, name='ERR'),
                  fits.CompImageHDU(dq, name='DQ', compression_type='RICE_1')]).writeto(mef)
    cubes = {}
    for planes in (5, 40):
        data = rng.integers(0, 65535, (planes, 4, 6)).astype(np.uint16)
        p = os.path.join(work, 'cube%d.fits' % planes)
        write_fits(p, data)
        cubes[planes] = (p, data)

    def stored16(a):
        # The document holds 16-bit values as read, plus 32768.
        return (a.astype(np.int32) + 32768).astype(np.uint16) if a.dtype.itemsize == 2 else a

    cases = [
        ('hdu1', mef, 1, '', 0, -1, stored16(sci)[None], 16),
        ('sci', mef, -1, 'sci', 0, -1, stored16(sci)[None], 16),
        ('hdu3', mef, 3, '', 0, -1, stored16(dq)[None], 16),
        ('dq', mef, -1, 'DQ', 1, -1, stored16(dq)[None], 16),
        ('err', mef, 2, 'ERR', 0, -1, err[None], 8),
        ('plane7', cubes[40][0], -1, '', 0, 7, cubes[40][1][6:7], 16),
        ('layers5', cubes[5][0], -1, '', 0, 0, cubes[5][1], 16),
        ('layers40', cubes[40][0], -1, '', 0, 0, cubes[40][1], 16),
    ]
    edited = {'hdu1': 1, 'sci': 1, 'hdu3': 3, 'dq': 3, 'err': 2}
    paths = {t: [os.path.join(work, t + '.raw'), os.path.join(work, t + '-saved.fits')] for t, *_ in cases}
    commands = ['(sv-choose "%s" %s %d %s %d %d %s %s)' % (t, scm_string(src), hdu, scm_string(name), ver, planes,
                                                           scm_string(paths[t][0]), scm_string(paths[t][1]))
                for t, src, hdu, name, ver, planes, _, _ in cases]
    refusals = [('missing-hdu', mef, 9, '', 0, -1, 'HDU 9 asked; this file has 4 HDUs: 0 (no data), 1 SCI 9 x 7 16-bit'),
                ('missing-name', mef, -1, 'NOPE', 0, -1, "EXTNAME 'NOPE' asked"),
                ('missing-plane', cubes[5][0], -1, '', 0, 6, 'plane 6 asked; the image (HDU 0) has 5 planes')]
    commands += ['(file-starvane-load-choice RUN-NONINTERACTIVE %s %s %d %s %d %d)' % (
        scm_string(src), scm_string(src), hdu, scm_string(name), ver, planes) for _, src, hdu, name, ver, planes, _ in refusals]
    # SCI exported over the file it came from: the file renamed into place
    # keeps every other HDU.
    self_path = os.path.join(work, 'mef-self.fits')
    shutil.copy(mef, self_path)
    commands.append('(sv-choose "self" %s -1 "SCI" 0 -1 %s %s)' % (
        scm_string(self_path), scm_string(os.path.join(work, 'self.raw')), scm_string(self_path)))
    rc, out = g.run(commands, 'choose')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    with open(mef, 'rb') as fa, open(self_path, 'rb') as fb:
        ra, rb = fa.read(), fb.read()
    with fits.open(mef) as a, fits.open(self_path) as b:
        c.check('self: every HDU of the file kept', len(a) == len(b), '%d HDUs' % len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            if i != 1:
                ix, iy = x.fileinfo(), y.fileinfo()
                c.check('self: HDU %d keeps its bytes' % i,
                        ra[ix['hdrLoc']:ix['datLoc'] + ix['datSpan']] == rb[iy['hdrLoc']:iy['datLoc'] + iy['datSpan']])
        c.check('self: SCI as it was', np.array_equal(np.asarray(b[1].data), np.asarray(a[1].data)))
    c.check('self: nothing said', 'not carried' not in out, out[-400:])
    for tag, src, hdu, name, ver, planes, want, bits in cases:
        n = len(want)
        layers = planes == 0
        line = report(out, tag, 'size')
        c.check('%s: %d x %d gray, %d layer(s)' % (tag, want.shape[2], want.shape[1], n if layers else 1),
                line is not None and line.split()[:4] == ['size', str(want.shape[2]), str(want.shape[1]), 'base']
                and line.split()[4] == str(GRAY) and line.split()[-1] == str(n if layers else 1), repr(line))
        if layers:
            names = report(out, tag, 'names')
            c.check('%s: layers plane 1 .. plane %d, bottom first' % (tag, n),
                    names == 'names ' + ''.join('plane %d;' % i for i in range(1, n + 1)), repr(names))
        bottom = gimp_pixels(paths[tag][0] + '-bottom', want.shape[2], want.shape[1], 1, bits // 8)
        top = gimp_pixels(paths[tag][0] + '-top', want.shape[2], want.shape[1], 1, bits // 8)
        c.check('%s: the bottom layer is the first plane, FITS row 0 at the bottom' % tag,
                bottom is not None and np.array_equal(bottom[..., 0], np.flipud(want[0])))
        c.check('%s: the top layer is the last plane' % tag,
                top is not None and np.array_equal(top[..., 0], np.flipud(want[-1])))
        saved = paths[tag][1]
        if not c.check('%s: saved' % tag, os.path.exists(saved)):
            continue
        verdict = subprocess.run(['fitsverify', '-q', saved], capture_output=True, text=True).stdout
        c.check('%s: fitsverify clean' % tag, 'verification OK' in verdict, verdict.strip())
        # The export carries the rest of the file: the chosen image stands
        # in its place, a plane chosen in its cube, and every other HDU is
        # the source's, byte for byte.
        index = edited.get(tag, 0)
        with fits.open(saved, do_not_scale_image_data=True) as f, fits.open(src) as a:
            hdu_saved = f[index]
            got = np.asarray(hdu_saved.data)
            got = got.reshape(-1, got.shape[-2], got.shape[-1])
            if planes > 0:
                got = got[planes - 1:planes]
            raw_want = want if bits == 8 else (want.astype(np.int32) - 32768).astype(np.int16)
            c.check('%s: astropy reads the stored values, %d plane(s)' % (tag, n),
                    np.array_equal(got, raw_want) and hdu_saved.header['NAXIS'] == (3 if n > 1 or planes > 0 else 2))
            c.check('%s: the file\'s HDUs carried' % tag, len(f) == len(a), '%d HDUs of %d' % (len(f), len(a)))
        with open(src, 'rb') as fa, open(saved, 'rb') as fb:
            ra, rb = fa.read(), fb.read()
        with fits.open(src, disable_image_compression=True) as a, \
                fits.open(saved, disable_image_compression=True) as b:
            for i, (x, y) in enumerate(zip(a, b)):
                if i == index and planes <= 0:
                    continue
                ix, iy = x.fileinfo(), y.fileinfo()
                if i == index:
                    # The planes not opened, as stored.
                    step = want[0].size * (bits // 8)
                    bx, by = ra[ix['datLoc']:ix['datLoc'] + ix['datSpan']], rb[iy['datLoc']:iy['datLoc'] + iy['datSpan']]
                    same = all(bx[p * step:(p + 1) * step] == by[p * step:(p + 1) * step]
                               for p in range(len(x.data)) if p != planes - 1)
                    c.check('%s: the planes not opened keep their bytes' % tag, same)
                    continue
                c.check('%s: HDU %d keeps its bytes' % (tag, i),
                        ra[ix['hdrLoc']:ix['datLoc'] + ix['datSpan']] == rb[iy['hdrLoc']:iy['datLoc'] + iy['datSpan']])
        if layers:
            with fits.open(src) as a, fits.open(saved) as b:
                c.check('%s: the data bytes of the file' % tag,
                        a[0].data.astype('>u2').tobytes() == b[0].data.astype('>u2').tobytes())
                kept = [x.image for x in b[0].header.cards if x.keyword != 'STARVANE']
                c.check('%s: the header cards of the file' % tag, kept == [x.image for x in a[0].header.cards],
                        str(set(kept) ^ set(x.image for x in a[0].header.cards)))
    errors = re.findall(r'Procedure execution of file-starvane-load-choice failed: (.*)', out)
    for tag, _, _, _, _, _, words in refusals:
        c.check('%s: GIMP error with what the file holds' % tag, any(words in e and '-30501' in e for e in errors),
                'errors seen: %s' % errors)
    return c


def case_made(g, work):
    """Images made in GIMP, with no header: the module writes a new one, and
    the values saved are the values GIMP holds."""
    c = Checks()
    path = {t: os.path.join(work, 'made-%s.fits' % t) for t in ('rgba', 'linear', 'float', 'u32')}
    raw = {t: os.path.join(work, 'made-%s.raw' % t) for t in path}
    made = [('rgba', 'RGB PRECISION-U8-GAMMA \'(10 20 30) #(200 100 50 255) #t'),
            ('linear', 'GRAY PRECISION-U16-LINEAR \'(10 10 10) #(200) #f'),
            ('float', 'GRAY PRECISION-FLOAT-GAMMA \'(10 10 10) #(200) #f'),
            ('u32', 'GRAY PRECISION-U32-LINEAR \'(10 10 10) #(200) #f')]
    rc, out = g.run(['(sv-made "%s" %s %s %s)' % (t, args, scm_string(raw[t]), scm_string(path[t]))
                     for t, args in made], 'made')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    # A float image is saved as BITPIX -32, its values as GIMP holds them.
    shapes = {'rgba': (3, 8, 4, 1), 'linear': (1, 16, 1, 2), 'float': (1, -32, 1, 4), 'u32': (1, 16, 1, 4)}
    for tag, _ in made:
        planes, bitpix, channels, nbytes = shapes[tag]
        if not c.check('%s: saved' % tag, os.path.exists(path[tag])):
            continue
        h = fits.getheader(path[tag])
        with fits.open(path[tag]) as f:
            data = f[0].data
        naxis = (3, 3) if planes == 3 else (2, None)
        c.check('%s: BITPIX %d, NAXIS %d, 5 x 4' % (tag, bitpix, naxis[0]),
                (h['BITPIX'], h['NAXIS'], h.get('NAXIS3'), h['NAXIS1'], h['NAXIS2']) == (bitpix,) + naxis + (5, 4))
        if data is None:
            continue
        planes_data = data if planes == 3 else data[np.newaxis]
        # The mark is the brightest sample of the first plane.
        marks = np.argwhere(planes_data[0] == planes_data[0].max()).tolist()
        c.check('%s: the top-left mark alone in the last FITS row' % tag, marks == [[3, 0]],
                'mark found at FITS (row, column) %s' % marks)
        dtype = {1: np.uint8, 2: np.uint16, 4: np.float32}[nbytes]
        held = np.fromfile(raw[tag], dtype=dtype)
        if not c.check('%s: GIMP pixels dumped' % tag, held.size == 5 * 4 * channels):
            continue
        held = held.reshape(4, 5, channels)[..., :planes]
        if tag == 'u32':
            continue  # saved as 16-bit integer: judged by its message below
        c.check('%s: FITS holds GIMP\'s values, alpha dropped, GIMP\'s top row last' % tag,
                np.array_equal(upright(planes_data), held), orientation_detail(held, planes_data))
    c.check('linear: the linear values are saved as GIMP holds them (not 2570)',
            os.path.exists(path['linear']) and 150 < fits.getdata(path['linear']).min() < 260)
    note = re.search(r'Starvane FITS saves 8- and 16-bit integer and float images.*', out)
    c.check('u32: a message says the 32-bit integer image is saved as 16-bit integer',
            note is not None and '32-bit integer' in note.group(0) and '16-bit integer' in note.group(0))
    c.check('float: the image in GIMP keeps its precision', report(out, 'float', 'saved') == 'saved precision %d'
            % FLOAT_GAMMA, 'GIMP said %r' % report(out, 'float', 'saved'))
    c.check('no message for 8- and 16-bit integer and float images', len(re.findall(r'Starvane FITS saves', out)) == 1)
    return c


def case_compressed(g, work):
    """File > Export to name.fits.fz and name.fits.gz: through Starvane, in the
    layout the name asks, with the stored values and the cards."""
    c = Checks()
    stored = (np.arange(7 * 5, dtype=np.uint32).reshape(5, 7) * 1871 % 65536).astype(np.uint16)
    src = os.path.join(work, 'u16.fits')
    write_fits(src, stored)
    outs = {'fz': os.path.join(work, 'export.fits.fz'), 'gz': os.path.join(work, 'export.fits.gz')}
    raw = os.path.join(work, 'compressed.raw')
    rc, out = g.run(['(sv-generic "%s" %s %s %s)' % (t, scm_string(src), scm_string(raw), scm_string(p))
                     for t, p in outs.items()], 'compressed')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    for tag, path in outs.items():
        if not c.check('%s: saved' % tag, report(out, tag, 'saved') is not None and os.path.exists(path)):
            continue
        with open(path, 'rb') as f:
            head = f.read(2880 * 2)
        if tag == 'gz':
            c.check('gz: a gzip stream', head[:2] == b'\x1f\x8b')
        else:
            c.check('fz: a RICE_1 tile-compressed image', b"ZCMPTYPE= 'RICE_1  '" in head)
        with fits.open(path) as f:
            hdu = f[1] if tag == 'fz' else f[0]
            c.check('%s: astropy reads the stored values' % tag, np.array_equal(hdu.data, stored))
            c.check('%s: the input\'s cards kept' % tag,
                    all(k in hdu.header for k, _, _ in CUSTOM_CARDS), 'cards %s' % list(hdu.header.keys()))
    return c


def case_planes(g, work):
    """An image opened as planes whose layers no longer match them: a layer moved,
    added, removed, given alpha or resized, or the image made RGB. The export refuses with what changed and
    writes nothing, where it used to write the top layer alone or a plane of
    zeros; unchanged layers go back as the cube, and with the planes parasite
    taken off the image exports as one picture."""
    c = Checks()
    cube = np.random.default_rng(12).integers(0, 65535, (4, 5, 6)).astype(np.uint16)
    src = os.path.join(work, 'cube4.fits')
    write_fits(src, cube)
    refused = [('moved', "layer 'plane 2' moved to (1, 0)"),
               ('added', "5 layers for 4 planes; layer 'added' has an alpha channel"),
               ('removed', '3 layers for 4 planes'),
               ('alpha', "layer 'plane 4' has an alpha channel"),
               ('resized', "layer 'plane 1' is 5 x 5, the image 6 x 5"),
               ('rgb', 'the image is no longer gray')]
    saves = ['kept', 'detached']
    out = {t: os.path.join(work, t + '.fits') for t in [t for t, _ in refused] + saves}
    rc, text = g.run(['(sv-planes-change "%s" %s "%s" %s)' % (t, scm_string(src), t, scm_string(out[t]))
                      for t in out] + ['(sv-close-images)'], 'planes')
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    errors = re.findall(r'Procedure execution of file-starvane-save failed: (.*)', text)
    for tag, words in refused:
        c.check('%s: the layers were changed' % tag, report(text, tag, 'changed') is not None)
        c.check('%s: refused, saying what no longer matches (%s)' % (tag, words),
                any(words in e and 'opened as 4 planes' in e and 'nothing was written' in e for e in errors)
                and report(text, tag, 'saved') is None, 'errors seen: %s' % errors)
        c.check('%s: no file written' % tag, not os.path.exists(out[tag]))
    if c.check('kept: saved', report(text, 'kept', 'saved') is not None and os.path.exists(out['kept'])):
        with fits.open(out['kept']) as f:
            c.check('kept: the 4 planes as they were', f[0].header['NAXIS'] == 3 and np.array_equal(f[0].data, cube))
    if c.check('detached: saved', report(text, 'detached', 'saved') is not None and os.path.exists(out['detached'])):
        with fits.open(out['detached']) as f:
            c.check('detached: one picture of the top layer', f[0].header['NAXIS'] == 2 and
                    np.array_equal(f[0].data, cube[3]), 'NAXIS %r' % f[0].header['NAXIS'])
    return c


COMMA_LOCALES = ['de_DE.UTF-8', 'de_DE.utf8', 'fr_FR.UTF-8', 'fr_FR.utf8', 'nl_NL.UTF-8', 'it_IT.UTF-8']


def decimal_point(env):
    p = subprocess.run(['locale', '-k', 'decimal_point'], env=env, capture_output=True, text=True)
    return p.stdout.strip() if p.returncode == 0 and not p.stderr.strip() else None


def comma_locale(work):
    """The environment of a locale whose decimal point is a comma, and a word on where it
    came from: one the system has, else de_DE compiled into the work folder (localedef
    from the locales package's sources), so that no machine skips this case."""
    for name in COMMA_LOCALES:
        env = dict(os.environ, LC_ALL=name)
        if decimal_point(env) == 'decimal_point=","':
            return {'LC_ALL': name}, 'the system\'s ' + name
    folder = os.path.join(work, 'locales')
    os.makedirs(folder, exist_ok=True)
    made = subprocess.run(['localedef', '-i', 'de_DE', '-f', 'UTF-8', os.path.join(folder, 'de_DE.UTF-8')],
                          capture_output=True, text=True)
    extra = {'LC_ALL': 'de_DE.UTF-8', 'LOCPATH': folder}
    if decimal_point(dict(os.environ, **extra)) == 'decimal_point=","':
        return extra, 'de_DE.UTF-8 compiled into ' + folder
    return None, ('no comma-decimal locale (%s), and localedef could not make de_DE.UTF-8: %s; install the '
                  'Debian package locales (make deps does)' % (', '.join(COMMA_LOCALES), made.stderr.strip()))


def case_locale(g, work):
    """GIMP runs its plug-ins in the user's locale: under one whose decimal point is a
    comma, a round trip still writes and reads real BSCALE and BZERO as FITS numbers,
    judged by fitsverify and astropy: a float image (its values kept, BITPIX -32), a
    16-bit image with real BSCALE and BZERO, and a float image whose real BSCALE and
    BZERO the open must read (kept as comments with their values)."""
    c = Checks()
    env, where = comma_locale(work)
    if not c.check('a comma-decimal locale to run GIMP in', env is not None, where):
        return c
    print('locale: ' + where)
    # GIMP's own messages stay untranslated, so its reports read as in every case.
    env['LANGUAGE'] = 'en'
    phys = np.array([[-2.5, 0.0, 1.0, 100.25, 50.0, 7.125],
                     [3.0, 4.0, 5.5, 6.0, 8.0, 9.0],
                     [10.5, -1.25, 2.75, 33.0, 66.0, 99.0]], dtype=np.float32)
    stored = np.array([[-32768, -1000, 0, 1, 2, 32767], [5, 6, 7, 8, 9, 10]], dtype=np.int16)
    src = {t: os.path.join(work, t + '.fits') for t in ('float', 'scaled')}
    write_fits(src['float'], phys)
    scaled = fits.PrimaryHDU(stored)
    scaled.header['BSCALE'] = (2.5, 'a real scale')
    scaled.header['BZERO'] = (100.75, 'a real zero')
    scaled.writeto(src['scaled'])
    # Float data with a real BSCALE and BZERO of their own: the open must read them right.
    src['floatscaled'] = os.path.join(work, 'floatscaled.fits')
    head = ['SIMPLE  =                    T', 'BITPIX  =                  -32', 'NAXIS   =                    2',
            'NAXIS1  =                    6', 'NAXIS2  =                    3', 'BSCALE  =                  2.5',
            'BZERO   =                 0.25', 'END']
    head_cards = head[5:7]
    with open(src['floatscaled'], 'wb') as f:
        f.write(''.join(x.ljust(CARD) for x in head).ljust(BLOCK).encode('ascii'))
        body = phys.astype('>f4').tobytes()
        f.write(body + bytes(-len(body) % BLOCK))
    with fits.open(src['scaled'], do_not_scale_image_data=True) as f:
        assert np.array_equal(f[0].data, stored) and f[0].header['BSCALE'] == 2.5
    want = {'float': phys.astype(np.float64), 'scaled': stored.astype(np.float64) * 2.5 + 100.75,
            'floatscaled': phys.astype(np.float64) * 2.5 + 0.25}
    assert np.allclose(fits.getdata(src['floatscaled']), want['floatscaled'])
    saved = {t: os.path.join(work, t + '-saved.fits') for t in src}
    raw = {t: os.path.join(work, t + '.raw') for t in src}
    rc, out = g.run(['(sv-load-save "%s" %s %s %s)' % (t, scm_string(src[t]), scm_string(raw[t]), scm_string(saved[t]))
                     for t in src], 'locale', env)
    c.check('gimp-console exits 0', rc == 0, 'exit %d' % rc)
    floats = ('float', 'floatscaled')  # float images in GIMP: BITPIX -32, no scaling written
    for tag in src:
        if not c.check('%s: saved' % tag, report(out, tag, 'saved') is not None and os.path.exists(saved[tag])):
            continue
        head = open(saved[tag], 'rb').read(2880).decode('ascii', 'replace')
        cards = [head[i:i + CARD] for i in range(0, len(head), CARD)]
        if tag in floats:
            # Saved unchanged, scaled floats keep their file's own scaling
            # cards; no card the open made a comment is left.
            noted = [x for x in cards if x.startswith('COMMENT = BSCALE') or x.startswith('COMMENT = BZERO')]
            kept = [x.rstrip() for x in cards if x.startswith('BSCALE  =') or x.startswith('BZERO   =')]
            c.check('%s: the scaling\'s values as the file has them' % tag,
                    not noted and kept == ([x for x in head_cards if x.startswith('BSCALE') or x.startswith('BZERO')]
                                           if tag == 'floatscaled' else []),
                    repr(noted + kept))
        for key in () if tag in floats else ('BSCALE', 'BZERO'):
            card = next((x for x in cards if x.startswith(key.ljust(8) + '=')), None)
            c.check('%s: %s written with a decimal point' % (tag, key),
                    card is not None and ',' not in card[10:30], repr(card))
        verdict = subprocess.run(['fitsverify', '-q', saved[tag]], capture_output=True, text=True).stdout
        c.check('%s: fitsverify clean' % tag, 'verification OK' in verdict, verdict.strip())
        try:
            with fits.open(saved[tag]) as f:
                f.verify('exception')
                got = f[0].data.astype(np.float64)
        except Exception as e:  # noqa: BLE001 - what astropy says is the detail
            c.check('%s: astropy reads the file' % tag, False, str(e))
            continue
        if tag in floats:
            c.check('%s: astropy\'s physical values those of the input, as float32' % tag,
                    np.array_equal(got, want[tag].astype(np.float32).astype(np.float64)),
                    'got %s, wanted %s' % (got.ravel()[:6].tolist(), want[tag].ravel()[:6].tolist()))
        else:
            c.check('scaled: astropy\'s physical values those of the input', np.array_equal(got, want[tag]),
                    'got %s, wanted %s' % (got.ravel()[:6].tolist(), want[tag].ravel()[:6].tolist()))
    return c


CASES = {'u16': case_u16, 'cube': case_cube, 'float': case_float, 'refusals': case_refusals,
         'made': case_made, 'choose': case_choose, 'compressed': case_compressed,
         'planes': case_planes, 'locale': case_locale}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--gimp-console', required=True)
    ap.add_argument('--plug-ins', required=True, help='the folder holding file-starvane/')
    ap.add_argument('--work', required=True)
    ap.add_argument('case', choices=sorted(CASES))
    a = ap.parse_args()
    work = os.path.join(os.path.abspath(a.work), a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    plug = os.path.join(os.path.abspath(a.plug_ins), 'file-starvane', 'file-starvane')
    if not os.access(plug, os.X_OK):
        print('FAIL no plug-in at ' + plug)
        return 1
    result = CASES[a.case](Gimp(a.gimp_console, os.path.abspath(a.plug_ins), work), work)
    print('%s: %d check(s) failed' % (a.case, len(result.failed)) if result.failed else a.case + ': all passed')
    return 1 if result.failed else 0


if __name__ == '__main__':
    sys.exit(main())
