#!/usr/bin/python3
"""plughost info --json, parsed by Python's json and compared with astropy's info.

Files astropy writes: a MEF (an empty primary, image extensions sharing an
EXTNAME, a tile-compressed image, a binary and an ASCII table, a cube), the
same file gzipped, a table-only file, and a file whose EXTNAME holds a quote
and a backslash, under a name with a quote, a newline and a byte that is not
UTF-8. Every HDU's number, EXTNAME, EXTVER, kind, algorithm, BITPIX and axes
must be astropy's, and the one marked to open by default the first HDU with
an image of two axes or more. Failures (a missing file, a folder, no FITS
file, a cut file) are JSON too, beside the files that list, with exit 1.

Usage: info_json_check.py PLUGHOST PLUGIN_DIR
"""
import gzip
import json
import os
import subprocess
import sys

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from peer_run import PeerRun  # noqa: E402

peer = PeerRun('starvane-info-json-')
check, path, failures = peer.check, peer.path, peer.failures
rng = np.random.default_rng(5)


def info_json(*names):
    """The parsed document and the exit status; names may be bytes."""
    done = subprocess.run([peer.plughost, 'info', '--json', *names], capture_output=True)
    try:
        return json.loads(done.stdout.decode('utf-8')), done.returncode, done.stderr
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        return None, done.returncode, 'not JSON (%s): %r' % (e, done.stdout[:400])


KINDS = {'PrimaryHDU': 'image', 'ImageHDU': 'image', 'CompImageHDU': 'compressed',
         'BinTableHDU': 'table', 'TableHDU': 'table'}


def expected(p):
    """What astropy says of each HDU, in the document's terms."""
    out = []
    with fits.open(p) as hdul:
        for hdu, row in zip(hdul, hdul.info(output=False)):
            number, name, ver, kind = row[0], row[1], row[2], row[3]
            h = hdu.header
            naxis = h.get('NAXIS', 0)
            axes = [h['NAXIS%d' % n] for n in range(1, naxis + 1)]
            is_comp = isinstance(hdu, fits.CompImageHDU)
            out.append({
                'number': number,
                'extname': h.get('EXTNAME') if (number > 0 or 'EXTNAME' in h) else None,
                'name': name,
                'extver': ver,
                'kind': 'empty' if (not is_comp and naxis == 0) else KINDS[kind],
                'xtension': None if number == 0 else hdu._header.get('XTENSION'),
                'algorithm': hdu._header['ZCMPTYPE'] if is_comp else None,
                'bitpix': h['BITPIX'],
                'naxis': naxis,
                'axes': axes,
                'image': (is_comp or hdu.is_image) and naxis >= 2,
            })
    return out


def compare(label, p, listed):
    want = expected(p)
    got = listed['hdus']
    check(label, len(got) == len(want), '%d HDUs listed, astropy has %d' % (len(got), len(want)))
    for w, g in zip(want, got):
        where = '%s HDU %d' % (label, w['number'])
        for key in ('number', 'extname', 'extver', 'kind', 'xtension', 'algorithm', 'bitpix', 'naxis', 'axes'):
            check(where, g.get(key) == w[key], '%s %r, astropy %r' % (key, g.get(key), w[key]))
        shown = g['extname'] if g['extname'] is not None else ('PRIMARY' if w['number'] == 0 else '')
        check(where, shown.upper() == w['name'], 'name %r, astropy %r' % (shown, w['name']))
    first = next((w['number'] for w in want if w['image']), None)
    check(label, listed['opens_by_default'] == first,
          'opens_by_default %r, the first image is %r' % (listed['opens_by_default'], first))
    marked = [g['number'] for g in got if g['opens_by_default']]
    check(label, marked == ([] if first is None else [first]), 'HDUs marked to open by default: %r' % marked)
    check(label, listed['error'] is None, 'error %r' % listed['error'])


# -- The files ---------------------------------------------------------------------

sci = rng.integers(-3000, 3000, (37, 53)).astype('>i2')
table = fits.BinTableHDU.from_columns(
    [fits.Column(name='flux', format='E', array=rng.random(9).astype(np.float32)),
     fits.Column(name='id', format='J', array=np.arange(9))], name='CAT')
ascii_table = fits.TableHDU.from_columns([fits.Column(name='n', format='I5', array=np.arange(4))], name='NOTES')
mef = fits.HDUList([fits.PrimaryHDU(),
                    fits.ImageHDU(sci, name='SCI', ver=1),
                    fits.ImageHDU((rng.random((37, 53)) * 5).astype('>f4'), name='ERR'),
                    fits.CompImageHDU(rng.integers(0, 9, (37, 53)).astype('>i2'), name='DQ',
                                      compression_type='GZIP_2'),
                    fits.ImageHDU(sci.astype(np.uint8), name='SCI', ver=2),
                    table, ascii_table,
                    fits.ImageHDU(rng.integers(0, 200, (5, 6, 7)).astype(np.uint8), name='CUBE')])
mef.writeto(path('mef.fits'))
with open(path('mef.fits'), 'rb') as f, gzip.open(path('mef.fits.gz'), 'wb') as g:
    g.write(f.read())
fits.HDUList([fits.PrimaryHDU(), table.copy()]).writeto(path('tables.fits'))
fits.PrimaryHDU(sci).writeto(path('primary.fits.gz'))
odd = fits.PrimaryHDU(np.zeros((3, 4), np.int16))
odd.header['EXTNAME'] = 'A"B\\C'
odd_name = os.fsencode(path('odd')) + b' "q"\n\xff.fits'
odd.writeto(os.fsdecode(odd_name))

# -- Files that list, one run for all ----------------------------------------------

listed_files = ['mef.fits', 'mef.fits.gz', 'tables.fits', 'primary.fits.gz']
doc, status, err = info_json(*[path(n) for n in listed_files])
check('listing', doc is not None, err)
if doc is not None:
    check('listing', status == 0, 'exit %d: %s' % (status, err))
    check('listing', list(doc) == ['files', 'error'] and doc['error'] is None and
          len(doc['files']) == len(listed_files), 'document %r' % {k: doc[k] for k in doc if k != 'files'})
    for name, listed in zip(listed_files, doc['files']):
        check(name, listed['file'] == path(name), 'file %r' % listed['file'])
        check(name, listed['gzip'] == name.endswith('.gz'), 'gzip %r' % listed['gzip'])
        compare(name, path(name), listed)

# -- FILE[...]: the HDU named alone, or what the file has -------------------------

doc, status, err = info_json(path('mef.fits') + '[SCI,2]', path('mef.fits.gz') + '[dq]', path('mef.fits') + '[7]')
check('named', doc is not None, err)
if doc is not None:
    check('named', status == 0, 'exit %d: %s' % (status, err))
    want = expected(path('mef.fits'))
    for listed, number, name in zip(doc['files'], (4, 3, 7), ('mef.fits[SCI,2]', 'mef.fits.gz[dq]', 'mef.fits[7]')):
        check(name, listed['file'] == path(name), 'file %r' % listed['file'])
        check(name, [h['number'] for h in listed['hdus']] == [number], 'hdus %r' % listed['hdus'])
        check(name, listed['hdus'][:1] and listed['hdus'][0]['extname'] == want[number]['extname'],
              'hdus %r, astropy %r' % (listed['hdus'], want[number]))
        check(name, listed['error'] is None, 'error %r' % listed['error'])

doc, status, err = info_json(path('mef.fits') + '[NOPE]', path('tables.fits'))
check('named missing', doc is not None, err)
if doc is not None:
    check('named missing', status == 1, 'exit %d, expected 1' % status)
    missing = doc['files'][0]
    check('named missing', missing['hdus'] == [] and 'NOPE' in (missing['error'] or '') and
          'the file has 8 HDUs' in missing['error'], 'entry %r' % missing)
    compare('named missing tables.fits', path('tables.fits'), doc['files'][1])

# A command line refused before any file is read: still one document, exit 2.
doc, status, err = info_json(path('mef.fits') + '[]', path('tables.fits'))
check('refused', doc is not None, err)
if doc is not None:
    check('refused', status == 2, 'exit %d, expected 2' % status)
    check('refused', doc['files'] == [] and 'nothing between the brackets' in (doc['error'] or ''),
          'document %r' % doc)

# -- Bytes in names: escaped, the document still JSON ------------------------------

doc, status, err = info_json(odd_name)
check('odd name', doc is not None, err)
if doc is not None:
    check('odd name', status == 0, 'exit %d: %s' % (status, err))
    listed = doc['files'][0]
    check('odd name', listed['file'] == os.fsdecode(odd_name).replace('\udcff', '\ufffd'),
          'file %r' % listed['file'])
    check('odd name', listed['hdus'] and listed['hdus'][0]['extname'] == 'A"B\\C',
          'hdus %r' % listed['hdus'])

# -- Failures: JSON beside the files that list, exit 1 -----------------------------

with open(path('notfits.txt'), 'w') as f:
    f.write('SIMPLE? not really\n' * 300)
with open(path('mef.fits'), 'rb') as f:
    whole = f.read()
with open(path('cut.fits'), 'wb') as f:
    f.write(whole[:2880 * 3 + 100])
os.mkdir(path('folder.fits'))
failing = {'missing.fits': 'No such file', 'folder.fits': 'folder', 'notfits.txt': '', 'cut.fits': ''}
names = ['tables.fits', *failing]
doc, status, err = info_json(*[path(n) for n in names])
check('failures', doc is not None, err)
if doc is not None:
    check('failures', status == 1, 'exit %d, expected 1' % status)
    check('failures', len(doc['files']) == len(names), 'files %r' % doc['files'])
    compare('failures tables.fits', path('tables.fits'), doc['files'][0])
    for (name, words), listed in zip(failing.items(), doc['files'][1:]):
        e = listed['error']
        check(name, isinstance(e, str) and e.startswith(path(name) + ':') and words in e, 'error %r' % e)
        check(name, e is None or e.encode() in err, 'stderr %r lacks the error' % err)
    cut = doc['files'][-1]
    check('cut.fits', [h['number'] for h in cut['hdus']] == [0, 1], 'the HDUs before the cut: %r' % cut['hdus'])

peer.finish('info --json: MEF, gzipped, table-only, odd names and failures as astropy and the rules say')
