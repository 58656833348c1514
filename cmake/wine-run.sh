#!/usr/bin/env bash
# Runs a Windows test executable under Wine, quietly and without a display: one 32-bit prefix in
# the build folder (WINEPREFIX), made once under a lock so that parallel tests share it.
set -euo pipefail
build_dir=$1
shift
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installers, no crash dialog, no window: nothing may wait for a person.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.ads-ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ads-ready" ]; then
      wineboot --init >/dev/null 2>&1 </dev/null 9>&- || true
      wineserver --wait 9>&- || true
      touch "$WINEPREFIX/.ads-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# Wine's server and service processes outlive the program that starts them, holding its output
# open, so ctest would wait for them; started here with their output nowhere, they hold nothing
# of a test's. The server stays 30 s after its last program, for the next test.
(
  flock 9
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@" </dev/null
