#!/bin/sh
# A screenshot of file-starvane's open dialog, under Xvfb, into
# docs/gimp-starvane-choose.png: GIMP opens interactively a file of several
# images (one a cube of 40 planes), made by astropy, and the dialog is taken
# as it shows. GIMP runs with settings of its own in the build folder. Needs
# what tools/gimp-screenshot.sh needs (make gimp-screenshot installs them).
# Usage: tools/gimp-dialog-screenshot.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
plug_ins=$PWD/$build/gimp-plug-ins
[ -x "$plug_ins/file-starvane/file-starvane" ] || { echo "no GIMP plug-in in $build" >&2; exit 1; }
work=$PWD/$build/gimp-dialog-screenshot
rm -rf "$work"
mkdir -p "$work/xdg"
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
cat >"$work/gimprc" <<GIMPRC
(plug-in-path "\${gimp_plug_in_dir}/plug-ins:$plug_ins")
(single-window-mode yes)
(show-tips no)
(restore-session no)
(save-session-info no)
(show-welcome-dialog no)
GIMPRC
width=1024 height=700
cat >"$work/shot.sh" <<SCRIPT
#!/bin/sh
set -eu
gimp --no-splash -g "$work/gimprc" -b '(file-starvane-load RUN-INTERACTIVE "$work/survey.fits" "survey.fits")' >"$work/gimp.log" 2>&1 &
gimp=\$!
for i in \$(seq 1 120); do
  sleep 0.5
  win=\$(xdotool search --name 'Open FITS image' 2>/dev/null | head -n 1) || true
  [ -n "\$win" ] && break
done
[ -n "\$win" ] || { echo "GIMP showed no dialog" >&2; cat "$work/gimp.log" >&2; kill \$gimp; exit 1; }
# The cube chosen, so that its planes are offered.
xdotool windowactivate --sync "\$win" 2>/dev/null || true
xdotool key --window "\$win" End 2>/dev/null || true
sleep 2
import -window "\$win" docs/gimp-starvane-choose.png
kill \$gimp
wait \$gimp 2>/dev/null || true
SCRIPT
GIMP2_DIRECTORY=$work/gimp XDG_CACHE_HOME=$work/xdg XDG_CONFIG_HOME=$work/xdg XDG_DATA_HOME=$work/xdg \
  xvfb-run -a -s "-screen 0 ${width}x${height}x24" sh "$work/shot.sh"
ls -l docs/gimp-starvane-choose.png
