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
      wineboot --init >/dev/null 2>&1 </dev/null || true
      wineserver --wait || true
      touch "$WINEPREFIX/.ads-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@" </dev/null
