#!/usr/bin/python3
"""The files and the judgement of whole_file_test.cpp, by astropy and fitsverify.

  make DIR     writes the sources: mef.fits (a primary of cards without data,
               SCI 16-bit unsigned, ERR float, DQ tile-compressed, a binary
               table), mefdata.fits (the same behind a primary with data),
               cube40.fits (40 planes, 8-bit) and cube5.fits (5 planes,
               16-bit unsigned), mefgz.fits.gz (mef.fits gzipped),
               cubefloat.fits (4 float planes), cubetiled.fits (4 planes,
               tile-compressed, behind an empty primary).
  damage DIR   writes beside them sources whose bytes no HDU accounts for
               or that hold an HDU that cannot be copied whole, NAME.fits,
               each with NAME.want.fits (what a save over it carries around
               the edited image) and NAME.tail (the bytes left out, 0 for none).
  judge ORIG OUT HDU CHANGES [PLANES]
               OUT (plain, .fz or .gz) against the untouched copy ORIG: every
               HDU but HDU the same bytes (a compressed output's edited HDU
               stands compressed in its place); HDU holds ORIG's values with
               CHANGES ('plane,y,x,value;...', astropy's indexes, physical
               values) applied; PLANES ('first,count'): the planes outside
               them the same stored bytes. fitsverify finds no error.
Prints OK, or what differs.
"""
import gzip
import os
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits


def make(d):
    rng = np.random.default_rng(30)
    primary = fits.PrimaryHDU()
    primary.header['TELESCOP'] = 'CARRIER'
    primary.header['OBSERVER'] = 'Whole File'
    primary.header['HISTORY'] = 'written by astropy for the whole-file save'
    sci = fits.ImageHDU(rng.integers(0, 65535, size=(37, 53)).astype(np.uint16), name='SCI')
    sci.header['EXPTIME'] = 30.0
    err = fits.ImageHDU(rng.normal(size=(37, 53)).astype(np.float32), name='ERR')
    dq = fits.CompImageHDU(rng.integers(0, 16, size=(37, 53)).astype(np.int16), name='DQ',
                           compression_type='RICE_1')
    table = fits.BinTableHDU.from_columns([
        fits.Column(name='ID', format='J', array=np.arange(7)),
        fits.Column(name='NAME', format='8A', array=['star%d' % i for i in range(7)]),
        fits.Column(name='FLUX', format='E', array=rng.normal(size=7).astype(np.float32))], name='CAT')
    fits.HDUList([primary, sci, err, dq, table]).writeto(os.path.join(d, 'mef.fits'), overwrite=True)
    withdata = fits.PrimaryHDU(rng.integers(-100, 100, size=(5, 7)).astype(np.int16))
    withdata.header['TELESCOP'] = 'CARRIER'
    fits.HDUList([withdata, sci.copy(), err.copy(), dq.copy(), table.copy()]).writeto(
        os.path.join(d, 'mefdata.fits'), overwrite=True)
    fits.PrimaryHDU(rng.integers(0, 256, size=(40, 19, 23)).astype(np.uint8)).writeto(
        os.path.join(d, 'cube40.fits'), overwrite=True)
    fits.PrimaryHDU(rng.integers(0, 65535, size=(5, 19, 23)).astype(np.uint16)).writeto(
        os.path.join(d, 'cube5.fits'), overwrite=True)
    fits.PrimaryHDU(rng.normal(size=(4, 19, 23)).astype(np.float32)).writeto(
        os.path.join(d, 'cubefloat.fits'), overwrite=True)
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(rng.integers(0, 1000, size=(4, 19, 23)).astype(np.int16),
                                                       compression_type='RICE_1')]).writeto(
        os.path.join(d, 'cubetiled.fits'), overwrite=True)
    with open(os.path.join(d, 'mef.fits'), 'rb') as f, gzip.open(os.path.join(d, 'mefgz.fits.gz'), 'wb') as g:
        g.write(f.read())


def damage(d):
    spans = {}
    for base in ('mef.fits', 'mefdata.fits'):
        with open(os.path.join(d, base), 'rb') as f:
            raw = f.read()
        with fits.open(os.path.join(d, base), disable_image_compression=True) as h:
            info = [x.fileinfo() for x in h]
            last = h[-1].header
            last_bytes = last['NAXIS1'] * last['NAXIS2'] + last.get('PCOUNT', 0)
        spans[base] = (raw, [(i['hdrLoc'], i['datLoc'], i['datSpan']) for i in info], last_bytes)

    def end_of(b, start):
        i = start
        while b[i:i + 8] != b'END     ':
            i += 80
        return i

    cases = {}
    raw, hdus, last_bytes = spans['mef.fits']
    cat_header, cat_data, _ = hdus[4]
    b = bytearray(raw)
    e = end_of(b, 0)
    b[e + 160:e + 164] = b'JUNK'
    cases['text_after_end_in_the_primary'] = (b, raw, 0)
    b = bytearray(raw)
    e = end_of(b, hdus[2][0])
    b[e + 80 * 3 + 7] = 0
    b[e + 80 * 5:e + 80 * 5 + 12] = b'NAXIS3  =  5'
    cases['nul_and_a_card_after_end_in_an_extension'] = (b, raw, 0)
    b = bytearray(raw)
    e = end_of(b, hdus[3][0])
    b[e + 20:e + 27] = b'LEFTOVR'
    cases['end_card_with_text_after_its_keyword'] = (b, raw, 0)
    b = bytearray(raw)
    b[cat_data + last_bytes:cat_data + last_bytes + 3] = b'UUU'
    cases['table_fill_not_zero'] = (b, raw, 0)
    cases['last_hdu_without_its_fill'] = (raw[:cat_data + last_bytes], raw, 0)
    cases['zero_block_after_the_last_hdu'] = (raw + bytes(2880), raw, 2880)
    cut = raw[:cat_data + last_bytes - 10]
    cases['last_hdu_data_cut'] = (cut, raw[:cat_header], len(cut) - cat_header)
    b = bytearray(raw)
    e = end_of(b, cat_header)
    b[e:e + 3] = b'   '
    cases['last_header_without_end'] = (b, raw[:cat_header], len(b) - cat_header)
    b = bytearray(raw)
    i = b.index(b'NAXIS2  ', cat_header)
    b[i:i + 8] = b'NAXISX  '
    cases['last_header_without_its_size'] = (b, raw[:cat_header], len(b) - cat_header)
    raw, hdus, last_bytes = spans['mefdata.fits']
    cases['stray_byte_after_the_last_hdu'] = (raw + b'\x00', raw, 1)
    for name, (source, want, tail) in cases.items():
        for suffix, content in (('.fits', source), ('.want.fits', want), ('.tail', str(tail).encode())):
            with open(os.path.join(d, name + suffix), 'wb') as f:
                f.write(bytes(content))


def hdu_bytes(path):
    """Each HDU's bytes (header and padded data) as the file holds them."""
    with open(path, 'rb') as f:
        raw = f.read()
    out = []
    with fits.open(path, disable_image_compression=True) as h:
        for hdu in h:
            i = hdu.fileinfo()
            out.append(raw[i['hdrLoc']:i['datLoc'] + i['datSpan']])
    return out


def inflated(path):
    """A plain copy of a gzipped file, or the file itself."""
    if not path.endswith('.gz'):
        return path
    fd, plain = tempfile.mkstemp(suffix='.fits')
    with os.fdopen(fd, 'wb') as f, gzip.open(path, 'rb') as g:
        f.write(g.read())
    return plain


def judge(orig, out, index, changes, planes):
    problems = []
    plain, source = inflated(out), inflated(orig)
    orig_name, orig = orig, source
    report = subprocess.run(['fitsverify', '-q', plain], capture_output=True, text=True).stdout.strip()
    if 'verification OK' not in report:
        problems.append('fitsverify: ' + report)
    a, b = hdu_bytes(orig), hdu_bytes(plain)
    # A tile-compressed image written for an image that was the primary
    # stands behind an empty primary of its own.
    shift = 1 if out.endswith('.fz') and index == 0 else 0
    if len(b) != len(a) + shift:
        problems.append('%d HDUs, the source has %d' % (len(b), len(a)))
    for i in range(min(len(a), len(b) - shift)):
        if i != index and a[i] != b[i + shift]:
            problems.append('HDU %d differs from the source' % i)
    with fits.open(orig) as ha, fits.open(plain) as hb:
        want = np.array(ha[index].data)
        got = np.array(hb[index + shift].data)
        for c in filter(None, changes.split(';')):
            p, y, x, v = (int(t) for t in c.split(','))
            (want[p] if want.ndim == 3 else want)[y, x] = v
        if got.shape != want.shape or not np.array_equal(got, want):
            diff = np.argwhere(got != want) if got.shape == want.shape else 'shape %s' % (got.shape,)
            problems.append('HDU %d: values differ from the source with the changes: %s' % (index, diff[:5]))
        if planes:
            first, count = (int(t) for t in planes.split(','))
            sa = np.asarray(ha[index].section[:]).astype(ha[index].data.dtype.newbyteorder('>'))
            sb = np.asarray(hb[index + shift].data).astype(ha[index].data.dtype.newbyteorder('>'))
            for p in range(sa.shape[0]):
                if not first <= p < first + count and sa[p].tobytes() != sb[p].tobytes():
                    problems.append('plane %d not opened differs' % (p + 1))
    for copy, given in ((plain, out), (source, orig_name)):
        if copy != given:
            os.unlink(copy)
    print('\n'.join(problems) if problems else 'OK')


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2])
    elif sys.argv[1] == 'damage':
        damage(sys.argv[2])
    else:
        judge(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6] if len(sys.argv) > 6 else '')
