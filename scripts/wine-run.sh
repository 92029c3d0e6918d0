#!/usr/bin/env bash
# wine-run.sh PROGRAM.exe [ARGS…]: runs a Windows program under wine with a time limit, in the
# test prefix. The first call prepares the prefix and leaves a wineserver running (persistent for
# a while), so that later calls start in a fraction of a second.
#   VELTRIN_WINEPREFIX   the prefix (default: $HOME/.cache/veltrin-wine)
#   VELTRIN_WINE_TIMEOUT seconds one call may take (default 300); past it the call is killed
#                        and ends with status 124.
#   VELTRIN_WINE_CAPTURE 1: the program's output goes to files, shown when it ends. A window's
#                        first use starts wine's desktop process, which keeps the output it was
#                        handed: a caller that reads a pipe to its end would wait for it.
set -uo pipefail
export WINEPREFIX=${VELTRIN_WINEPREFIX:-${WINEPREFIX:-$HOME/.cache/veltrin-wine}}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: nothing here needs .NET or the HTML engine.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
limit=${VELTRIN_WINE_TIMEOUT:-300}
# wine reads Unix names and the environment in the locale's character set: UTF-8 here.
case "${LC_ALL:-${LANG:-}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

if [ ! -f "$WINEPREFIX/.veltrin-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Two first calls at once (ctest -j) must not both build the prefix.
  exec 9>"$WINEPREFIX/.veltrin-lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.veltrin-ready" ]; then
    timeout 180 wineboot -i >/dev/null 2>&1 || { echo "wine-run: the prefix could not be made" >&2; exit 125; }
    # A crash prints its backtrace and ends the program, rather than waiting at a dialog.
    timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1
    timeout 60 wineserver -w >/dev/null 2>&1
    touch "$WINEPREFIX/.veltrin-ready"
  fi
  flock -u 9
  exec 9>&-
fi
# A wineserver kept alive for ten minutes after its last client serves every later call.
wineserver -p600 >/dev/null 2>&1 || true

if [ "${VELTRIN_WINE_CAPTURE:-}" = 1 ]; then
  out=$(mktemp) err=$(mktemp)
  timeout -k 10 "$limit" wine "$@" >"$out" 2>"$err" </dev/null
  rc=$?
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  exit $rc
fi
exec timeout -k 10 "$limit" wine "$@"
