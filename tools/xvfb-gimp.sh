# Sourced by the GIMP screenshot tools (from the top of the tree): GIMP run
# under Xvfb with settings of its own in the build folder, so the user's own
# GIMP is neither read nor changed.
# shellcheck shell=sh

# gimp_work BUILD_DIR NAME: checks the build's GIMP plug-in and makes a fresh
# $work (BUILD_DIR/NAME) holding the gimprc that finds it.
gimp_work() {
  plug_ins=$PWD/$1/gimp-plug-ins
  [ -x "$plug_ins/file-starvane/file-starvane" ] || { echo "no GIMP plug-in in $1" >&2; exit 1; }
  work=$PWD/$1/$2
  rm -rf "$work"
  mkdir -p "$work/xdg"
  cat >"$work/gimprc" <<GIMPRC
(plug-in-path "\${gimp_plug_in_dir}/plug-ins:$plug_ins")
(single-window-mode yes)
(show-tips no)
(restore-session no)
(save-session-info no)
(show-welcome-dialog no)
GIMPRC
}

# gimp_shot WIDTH HEIGHT BATCH WINDOW: on a screen of WIDTH x HEIGHT, GIMP
# runs the Script-Fu BATCH (no single quotes in it); once a window whose name
# holds WINDOW shows, the shell lines on stdin run with its id in $win, then
# GIMP is ended.
gimp_shot() {
  {
    cat <<SCRIPT
#!/bin/sh
set -eu
gimp --no-splash -g "$work/gimprc" -b '$3' >"$work/gimp.log" 2>&1 &
gimp=\$!
for i in \$(seq 1 120); do
  sleep 0.5
  win=\$(xdotool search --name '$4' 2>/dev/null | head -n 1) || true
  [ -n "\$win" ] && break
done
[ -n "\$win" ] || { echo "GIMP showed no window named '$4'" >&2; cat "$work/gimp.log" >&2; kill \$gimp; exit 1; }
SCRIPT
    cat
    cat <<'SCRIPT'
kill $gimp
wait $gimp 2>/dev/null || true
SCRIPT
  } >"$work/shot.sh"
  GIMP2_DIRECTORY=$work/gimp XDG_CACHE_HOME=$work/xdg XDG_CONFIG_HOME=$work/xdg XDG_DATA_HOME=$work/xdg \
    xvfb-run -a -s "-screen 0 ${1}x${2}x24" sh "$work/shot.sh"
}
