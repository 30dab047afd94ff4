#!/bin/sh
# A screenshot of GIMP with a FITS star field opened through Starvane, under
# Xvfb, into docs/gimp-starvane.png. The file is opened by file-starvane-load
# by name, so the picture is Starvane's whatever handler GIMP would pick, and
# GIMP runs with settings of its own in the build folder. Needs: the build's
# GIMP plug-in, and xvfb xauth xdotool imagemagick (make gimp-screenshot
# installs them).
# Usage: tools/gimp-screenshot.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
. tools/xvfb-gimp.sh
gimp_work "${1:-build}" gimp-screenshot
/usr/bin/python3 tools/make_starfield.py "$work/starfield.fits"
width=1280 height=800
# The image window's title names the file once it is open.
gimp_shot $width $height \
  "(let ((img (car (file-starvane-load RUN-NONINTERACTIVE \"$work/starfield.fits\" \"starfield.fits\")))) (gimp-image-clean-all img) (gimp-display-new img))" \
  starfield <<SCRIPT
xdotool windowmove "\$win" 0 0 windowsize "\$win" $width $height
sleep 4
import -window root -crop ${width}x${height}+0+0 +repage docs/gimp-starvane.png
xdotool search --name 'starfield' getwindowname >"$work/title.txt" 2>/dev/null || true
SCRIPT
echo "window: $(cat "$work/title.txt")"
ls -l docs/gimp-starvane.png
