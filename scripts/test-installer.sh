#!/usr/bin/env bash
# test-installer.sh BUILD_DIR: installs and uninstalls BUILD_DIR/veltrin-setup-<version>.exe
# silently under wine and checks what each step leaves behind: the program files, the Start-menu
# shortcut, the "Installed apps" entry, the start-at-sign-in value, and the user's data folder
# (kept by a plain uninstall, removed by /PURGE). One PASS/FAIL line per check; exits non-zero
# on any failure.
#   VELTRIN_INSTALLER_WINEPREFIX  the wine prefix (default /tmp/veltrin-installer-wine, kept
#                                 between runs; the app's own tests use another, so the
#                                 registry values written here never meet theirs)
#   VELTRIN_INSTALLER_TEST_LIMIT  seconds the whole test may take (default 300)
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# The whole run is bounded: this script runs itself again under timeout.
LIMIT=${VELTRIN_INSTALLER_TEST_LIMIT:-300}
if [ -z "${VELTRIN_INSTALLER_BOUNDED:-}" ]; then
  start=$(date +%s)
  VELTRIN_INSTALLER_BOUNDED=1 timeout -k 10 "$LIMIT" bash "$0" "$@"
  rc=$?
  [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && echo "FAIL: the installer test ran past its ${LIMIT} s"
  echo "installer test: $(($(date +%s) - start)) s"
  exit "$rc"
fi

[ -d "$1" ] || { echo "test-installer: no folder $1: run \`make windows-installer\` first" >&2; exit 1; }
BUILD_DIR=$(cd "$1" && pwd)
SETUP=$(ls -t "$BUILD_DIR"/veltrin-setup-*.exe 2>/dev/null | head -1)
[ -n "$SETUP" ] || { echo "test-installer: no $BUILD_DIR/veltrin-setup-*.exe: run \`make windows-installer\` first" >&2; exit 1; }
VERSION=$(basename "$SETUP" .exe)
VERSION=${VERSION#veltrin-setup-}

export VELTRIN_WINEPREFIX=${VELTRIN_INSTALLER_WINEPREFIX:-/tmp/veltrin-installer-wine}
export VELTRIN_WINE_TIMEOUT=${VELTRIN_WINE_TIMEOUT:-60}
# No menu entries on the Linux desktop for the shortcuts made here.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
WORK=$(mktemp -d /tmp/veltrin-installer-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Every wine call goes through wine-run.sh (bounded) with its output in a file, never a pipe: a
# wine service started by the call could hold a pipe open long after the call ended.
OUT=$WORK/out
wine_run() { bash "$ROOT/scripts/wine-run.sh" "$@" >"$OUT" 2>&1; }
out() { tr -d '\r' <"$OUT"; }

passed=0
failed=0
section() { echo "== $* (at ${SECONDS} s)"; }
check() { # check DESCRIPTION COMMAND…
  local what=$1
  shift
  if "$@"; then
    echo "PASS: $what"
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}

UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Veltrin'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# The user's folders, as Windows and as Linux paths.
win_var() { wine_run cmd /c "echo %$1%" && out | tail -1; }
unix_path() { wine_run winepath -u "$1" && out | tail -1; }
LOCAL_WIN=$(win_var LOCALAPPDATA)
ROAMING_WIN=$(win_var APPDATA)
case "$LOCAL_WIN" in [A-Za-z]:\\*) ;; *) echo "FAIL: wine did not start (LOCALAPPDATA: '$LOCAL_WIN')"; exit 1 ;; esac
INSTDIR_WIN="$LOCAL_WIN\\Programs\\Veltrin"
INSTDIR=$(unix_path "$INSTDIR_WIN")
DATADIR=$(unix_path "$LOCAL_WIN\\Veltrin")
LNK=$(unix_path "$ROAMING_WIN\\Microsoft\\Windows\\Start Menu\\Programs\\Veltrin.lnk")
EXE_WIN="$INSTDIR_WIN\\veltrin.exe"

# reg_value KEY NAME: the value's data (for REG_DWORD its 0x… form); fails when it is absent.
reg_value() {
  wine_run reg query "$1" /v "$2" || return 1
  out | awk -v n="$2" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]+/, ""); print; found = 1 } END { exit !found }'
}
reg_is() { [ "$(reg_value "$1" "$2")" = "$3" ]; }
reg_set() { [ -n "$(reg_value "$1" "$2")" ]; }
no_value() { ! reg_value "$1" "$2" >/dev/null; }
no_key() { ! wine_run reg query "$1"; }
same_file() { cmp -s "$1" "$2"; }
is_file() { [ -f "$1" ]; }
no_path() { [ ! -e "$1" ]; }
lnk_points_to_app() { [ -f "$LNK" ] && grep -aqF "$EXE_WIN" "$LNK"; }
size_positive() { local v; v=$(reg_value "$UNINSTALL_KEY" EstimatedSize) && [ $((v)) -gt 0 ]; }
# wait_gone PATH SECONDS: an uninstaller run the usual way returns at once and works on from a
# copy of itself in the temporary folder.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    [ -e "$1" ] || return 0
    sleep 0.2
  done
  return 1
}

# A clean start: whatever an earlier, interrupted run left.
rm -rf "$INSTDIR" "$DATADIR" "$LNK"
wine_run reg delete "$UNINSTALL_KEY" /f
wine_run reg delete "$RUN_KEY" /v Veltrin /f

echo "installer: $SETUP"
section "silent install"
check "the installer ends with status 0" wine_run "$SETUP" /S
for f in veltrin.exe veltrin-cli.exe; do
  check "$f installed, the same as the build's" same_file "$BUILD_DIR/$f" "$INSTDIR/$f"
done
check "uninstall.exe installed" is_file "$INSTDIR/uninstall.exe"
check "Start-menu shortcut Veltrin.lnk points to veltrin.exe" lnk_points_to_app
check "uninstall entry: DisplayName" reg_is "$UNINSTALL_KEY" DisplayName "Veltrin"
check "uninstall entry: DisplayVersion $VERSION" reg_is "$UNINSTALL_KEY" DisplayVersion "$VERSION"
check "uninstall entry: Publisher" reg_set "$UNINSTALL_KEY" Publisher
check "uninstall entry: InstallLocation" reg_is "$UNINSTALL_KEY" InstallLocation "$INSTDIR_WIN"
check "uninstall entry: UninstallString" reg_is "$UNINSTALL_KEY" UninstallString "\"$INSTDIR_WIN\\uninstall.exe\""
check "uninstall entry: QuietUninstallString" reg_is "$UNINSTALL_KEY" QuietUninstallString "\"$INSTDIR_WIN\\uninstall.exe\" /S"
check "uninstall entry: NoModify" reg_is "$UNINSTALL_KEY" NoModify 0x1
check "uninstall entry: NoRepair" reg_is "$UNINSTALL_KEY" NoRepair 0x1
check "uninstall entry: EstimatedSize above 0" size_positive
check "no start at sign-in unless asked" no_value "$RUN_KEY" Veltrin

section "silent install again, with /AUTOSTART"
check "the installer ends with status 0" wine_run "$SETUP" /S /AUTOSTART
check "Run value Veltrin = \"<install dir>\\veltrin.exe\"" reg_is "$RUN_KEY" Veltrin "\"$EXE_WIN\""

mkdir -p "$DATADIR"
echo "settings" >"$DATADIR/planted.txt"
section "silent uninstall (waiting: _?=<install dir>)"
check "the uninstaller ends with status 0" wine_run "$INSTDIR/uninstall.exe" /S "_?=$INSTDIR_WIN"
for f in veltrin.exe veltrin-cli.exe; do
  check "$f removed" no_path "$INSTDIR/$f"
done
check "Start-menu shortcut removed" no_path "$LNK"
check "Run value removed" no_value "$RUN_KEY" Veltrin
check "uninstall entry removed" no_key "$UNINSTALL_KEY"
check "the data folder kept" is_file "$DATADIR/planted.txt"
# Run with _?=, the uninstaller leaves itself (and so its folder) for the caller to remove.
rm -f "$INSTDIR/uninstall.exe"
rmdir "$INSTDIR" 2>/dev/null

section "silent install, then silent uninstall with /PURGE (the usual way, from a copy of itself)"
check "the installer ends with status 0" wine_run "$SETUP" /S
check "the uninstaller starts" wine_run "$INSTDIR/uninstall.exe" /S /PURGE
check "the install folder removed, uninstall.exe and all" wait_gone "$INSTDIR" 30
check "the data folder removed" wait_gone "$DATADIR" 10
check "Start-menu shortcut removed" no_path "$LNK"
check "uninstall entry removed" no_key "$UNINSTALL_KEY"

# A silent uninstall goes on while the app runs (an interactive one asks the user to quit it): here
# the installed veltrin.exe is swapped for a program that marks it has started and then waits.
section "silent uninstall while veltrin.exe runs"
CC=x86_64-w64-mingw32-gcc-posix
if ! command -v "$CC" >/dev/null; then
  echo "SKIP: no $CC to build the stand-in program"
else
  cat >"$WORK/wait.c" <<'C'
#include <windows.h>
int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR mark, int d) {
  (void)a; (void)b; (void)d;
  HANDLE f = CreateFileA(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  Sleep(30000);
  return 0;
}
C
  "$CC" -static -mwindows -O2 "$WORK/wait.c" -o "$WORK/wait.exe"
  MARK_WIN="$(win_var TEMP)\veltrin-running.mark"
  MARK=$(unix_path "$MARK_WIN")
  rm -f "$MARK"
  check "the installer ends with status 0" wine_run "$SETUP" /S
  cp "$WORK/wait.exe" "$INSTDIR/veltrin.exe"
  bash "$ROOT/scripts/wine-run.sh" "$INSTDIR/veltrin.exe" "$MARK_WIN" >"$WORK/app.log" 2>&1 &
  app=$!
  for ((i = 0; i < 100; i++)); do
    [ -f "$MARK" ] && break
    sleep 0.1
  done
  check "veltrin.exe started from the install folder" is_file "$MARK"
  check "the uninstaller ends with status 0" wine_run "$INSTDIR/uninstall.exe" /S "_?=$INSTDIR_WIN"
  check "uninstall entry removed" no_key "$UNINSTALL_KEY"
  check "Start-menu shortcut removed" no_path "$LNK"
  wine_run taskkill /f /im veltrin.exe
  wait "$app"
  rm -rf "$INSTDIR" "$MARK"
fi

echo "installer test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
