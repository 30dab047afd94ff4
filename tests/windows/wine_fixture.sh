#!/bin/sh
# wine_fixture.sh start|stop PREFIX: the wine prefix of the Windows tests.
# start creates the prefix on first use (null graphics driver: message boxes
# exist without a display; no crash dialog: a crash exits instead of waiting
# for a debugger) and starts a persistent wineserver. Everything it starts is
# detached with its output in /dev/null: a wine process that inherits ctest's
# pipes keeps ctest waiting after the tests have ended.
set -eu
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
quiet() { "$@" </dev/null >/dev/null 2>&1; }

case $action in
start)
  mkdir -p "$WINEPREFIX"
  setsid -f wineserver -p </dev/null >/dev/null 2>&1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEARCH=win64 quiet wine wineboot --init
    quiet wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    quiet wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
    # The desktop that the first boot started has no graphics driver at all;
    # a new server's desktop takes the null driver.
    quiet wineserver -k || true
    setsid -f wineserver -p </dev/null >/dev/null 2>&1
  fi
  quiet wine wineboot
  ;;
stop)
  quiet wineserver -k || true
  ;;
*)
  echo "usage: $0 start|stop PREFIX" >&2
  exit 2
  ;;
esac
