#!/bin/sh
# A screenshot of file-starvane's open dialog, under Xvfb, into
# docs/gimp-starvane-choose.png: GIMP opens interactively a file of several
# images (one a cube of 40 planes), made by astropy, and the dialog is taken
# as it shows. GIMP runs with settings of its own in the build folder. Needs
# what tools/gimp-screenshot.sh needs (make gimp-screenshot installs them).
# Usage: tools/gimp-dialog-screenshot.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
. tools/xvfb-gimp.sh
gimp_work "${1:-build}" gimp-dialog-screenshot
/usr/bin/python3 - "$work/survey.fits" <<'PY'
import sys
import numpy as np
from astropy.io import fits
rng = np.random.default_rng(1)
fits.HDUList([fits.PrimaryHDU(),
              fits.ImageHDU(rng.integers(0, 4000, (1024, 512)).astype(np.int16), name='SCI'),
              fits.ImageHDU(rng.random((1024, 512)).astype(np.float32), name='ERR'),
              fits.CompImageHDU(rng.integers(0, 16, (1024, 512)).astype(np.int16), name='DQ',
                                compression_type='RICE_1'),
              fits.ImageHDU(rng.integers(0, 255, (40, 128, 128)).astype(np.uint8), name='SPECTRA')]
             ).writeto(sys.argv[1])
PY
# The cube chosen, so that its planes are offered.
gimp_shot 1024 700 "(file-starvane-load RUN-INTERACTIVE \"$work/survey.fits\" \"survey.fits\")" \
  'Open FITS image' <<'SCRIPT'
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key --window "$win" End 2>/dev/null || true
sleep 2
import -window "$win" docs/gimp-starvane-choose.png
SCRIPT
ls -l docs/gimp-starvane-choose.png
