#!/bin/sh
# Screenshots of the about boxes as Windows draws them, under Xvfb with a
# wine virtual desktop (it draws the title bar), into docs/.
# Needs: make windows, and xvfb xauth xdotool imagemagick.
# Usage: tools/windows-screenshots.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-win64}
export WINEPREFIX=$PWD/build-wine-screen WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
x86_64-w64-mingw32-g++ -std=c++17 -O1 -static -Isrc -o "$build/about_shot.exe" tools/about_shot.cpp
cat >"$build/screenshots.sh" <<SCRIPT
#!/bin/sh
set -eu
wineboot --init >/dev/null 2>&1
for ed in Starvane StarvaneLegacy; do
  [ -f "$build/plugins/\$ed.8bi" ] || continue
  wine explorer /desktop=shot,480x240 "$build/about_shot.exe" "$build/plugins/\$ed.8bi" >/dev/null 2>&1 &
  # The box is drawn when the desktop holds more than its own colour.
  shot="docs/windows-about-\$ed.png"
  for i in \$(seq 1 60); do
    sleep 0.5
    xdotool search --name shot >/dev/null 2>&1 || continue
    import -window root -crop 480x240+0+0 +repage "\$shot"
    [ "\$(convert "\$shot" -format %k info:)" -gt 16 ] && break
  done
  sleep 1
  import -window root -crop 480x240+0+0 +repage "\$shot"
  wineserver -k
  sleep 1
done
SCRIPT
xvfb-run -a -s "-screen 0 800x600x24" sh "$build/screenshots.sh"
ls -l docs/windows-about-*.png
