#!/usr/bin/python3
"""What plughost's verbs carry of a file, judged by astropy and fitsverify.

`convert IN.fits[SCI]` writes every HDU of IN with SCI rewritten (over IN
itself with --overwrite too); `--only` writes SCI alone behind the primary;
`convert cube.fits --plane 7` keeps the cube whole, with --only plane 7
alone; a `session` and a PNG written by `open` carry the record from the
open to the save.

Usage: whole_file_cli.py PLUGHOST PLUGIN_DIR
"""
import os
import shutil
import sys

from astropy.io import fits

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', 'support'))
sys.path.insert(0, here)
from peer_run import PeerRun  # noqa: E402
import whole_file_peer  # noqa: E402

peer = PeerRun('starvane-whole-file-cli-')
check, path, run = peer.check, peer.path, peer.run
whole_file_peer.make(peer.work)


def count(p):
    with fits.open(p) as h:
        return len(h)


def judged(name, orig, out, hdu, planes=''):
    """Every other HDU and plane the same bytes, the image's values unchanged (nothing was edited)."""
    import io
    import contextlib
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        whole_file_peer.judge(orig, out, hdu, '', planes)
    check(name, said.getvalue().strip() == 'OK', said.getvalue().strip())


def ran(name, *args):
    r = run(*args)
    check(name, r.returncode == 0, r.stdout + r.stderr)
    return r


ran('convert [SCI]', 'convert', path('mef.fits') + '[SCI]', '-o', path('whole.fits'))
judged('convert [SCI]', path('mef.fits'), path('whole.fits'), 1)

ran('convert [SCI] --only', 'convert', path('mef.fits') + '[SCI]', '--only', '-o', path('sci.fits'))
check('convert [SCI] --only', count(path('sci.fits')) == 2, '%d HDUs' % count(path('sci.fits')))

shutil.copy(path('mef.fits'), path('self.fits'))
r = ran('over itself', 'convert', path('self.fits') + '[SCI]', '--overwrite', '-o', path('self.fits'))
check('over itself', 'Only the image' not in r.stderr, r.stderr)
judged('over itself', path('mef.fits'), path('self.fits'), 1)

ran('--plane 7', 'convert', path('cube40.fits'), '--plane', '7', '-o', path('c40.fits'))
judged('--plane 7', path('cube40.fits'), path('c40.fits'), 0, '6,1')
ran('--plane 7 --only', 'convert', path('cube40.fits'), '--plane', '7', '--only', '-o', path('p7.fits'))
with fits.open(path('p7.fits')) as h, fits.open(path('cube40.fits')) as c:
    check('--plane 7 --only', h[0].data.shape == (19, 23) and (h[0].data == c[0].data[6]).all(),
          'shape %s' % (h[0].data.shape,))

# A cube of four axes opened whole: written with its axes, as astropy read
# it, in the whole file and alone; in an extension too.
import numpy as np  # noqa: E402
cube4 = (np.arange(2 * 3 * 10 * 12, dtype=np.int32) * 37 % 65536 - 32768).astype(np.int16).reshape(2, 3, 10, 12)
fits.PrimaryHDU(cube4).writeto(path('cube4.fits'))
fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(cube4, name='SCI')]).writeto(path('cube4ext.fits'))
for name, src, extra, hdu in (('4 axes whole', 'cube4.fits', (), 0),
                              ('4 axes --only', 'cube4.fits', ('--only',), 0),
                              ('4 axes [SCI]', 'cube4ext.fits', (), 1)):
    out = path(name.replace(' ', '_').replace('[', '').replace(']', '') + '.fits')
    ran(name, 'convert', path(src), '--all-planes', *extra, '-o', out)
    with fits.open(out) as h:
        check(name, h[hdu].data.shape == cube4.shape and (h[hdu].data == cube4).all() and
              h[hdu].header['NAXIS'] == 4, 'shape %s' % (h[hdu].data.shape,))

# Float data as a 32-bit document (what convert asks): ERR rewritten with
# its values, the other HDUs as they were; one plane of a float cube back
# into its cube, the other planes' bytes unchanged. Mapped onto 16 bits
# (--16-bit), the cube's planes cannot go around the document's, and a box
# says so.
ran('[ERR] float', 'convert', path('mef.fits') + '[ERR]', '-o', path('err.fits'))
judged('[ERR] float', path('mef.fits'), path('err.fits'), 2)
ran('float plane', 'convert', path('cubefloat.fits'), '--plane', '2', '-o', path('cf.fits'))
judged('float plane', path('cubefloat.fits'), path('cf.fits'), 0, '1,1')
ran('float plane to fz', 'convert', path('cubefloat.fits'), '--plane', '2', '-o', path('cf.fits.fz'))
with fits.open(path('cf.fits.fz')) as h, fits.open(path('cubefloat.fits')) as c:
    check('float plane to fz', h[1].data.shape == (4, 19, 23) and (h[1].data == c[0].data).all(),
          'the cube differs')
r = ran('float plane --16-bit', 'convert', path('cubefloat.fits'), '--plane', '2', '--16-bit', '-o',
        path('cf16.fits'))
check('float plane --16-bit', 'the cube\'s samples were converted for the document' in r.stderr, r.stderr)

ran('session', 'session', 'open', path('mef.fits') + '[SCI]', 'save', 'mef', path('session.fits'))
judged('session', path('mef.fits'), path('session.fits'), 1)
ran('session --only', 'session', '--only', 'open', path('mef.fits') + '[SCI]', 'save', 'mef',
    path('session-only.fits'))
check('session --only', count(path('session-only.fits')) == 2, '%d HDUs' % count(path('session-only.fits')))

ran('through PNG', 'open', path('cube5.fits'), '-o', path('rgb.png'))
ran('through PNG', 'save', path('rgb.png'), '-o', path('rgb.fits'))
judged('through PNG', path('cube5.fits'), path('rgb.fits'), 0, '0,3')

# The source changed after the PNG was written: the image alone, and why.
os.utime(path('cube5.fits'), (1, 1))
r = ran('changed source', 'save', path('rgb.png'), '-o', path('rgb-alone.fits'))
check('changed source', 'Only the image was saved: ' + path('cube5.fits') in r.stderr and
      'its modification time differs' in r.stderr, r.stderr)
with fits.open(path('rgb-alone.fits')) as h:
    check('changed source', h[0].data.shape == (3, 19, 23), 'shape %s' % (h[0].data.shape,))

peer.finish('whole_file_cli: convert, --only, over itself, --plane, session and PNG carry what they should')
