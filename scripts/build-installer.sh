#!/usr/bin/env bash
# build-installer.sh BUILD_DIR: Veltrin's Windows installer from the cross-built programs in
# BUILD_DIR (veltrin.exe, veltrin-cli.exe; `make windows` builds them). Writes
# BUILD_DIR/veltrin.ico and BUILD_DIR/veltrin-setup-<version>.exe, and prints the installer's path.
#   VERSION   the version (default: the one in CMakeLists.txt's project())
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$1" ] || { echo "build-installer: no folder $1: run \`make windows\` first" >&2; exit 1; }
BUILD_DIR=$(cd "$1" && pwd)

missing=0
for exe in veltrin.exe veltrin-cli.exe; do
  if [ ! -f "$BUILD_DIR/$exe" ]; then
    echo "build-installer: $BUILD_DIR/$exe is missing: run \`make windows\` first" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1
command -v makensis >/dev/null || { echo "build-installer: makensis is missing: run scripts/setup-win.sh (nsis)" >&2; exit 1; }

if [ -z "${VERSION:-}" ]; then
  VERSION=$(sed -n 's/^project(veltrin VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt" | head -1)
  [ -n "$VERSION" ] || { echo "build-installer: no version in CMakeLists.txt's project(); set VERSION" >&2; exit 1; }
fi
# Windows wants four numbers for a file's version: 0.2.0 -> 0.2.0.0 (a suffix such as -rc1 is dropped).
IFS=. read -r v1 v2 v3 v4 _ <<<"$(echo "$VERSION" | sed 's/[^0-9.].*//')"
VERSION4="${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}"

bash "$ROOT/scripts/make-ico.sh" "$BUILD_DIR/veltrin.ico"

OUT=$BUILD_DIR/veltrin-setup-$VERSION.exe
LOG=$BUILD_DIR/makensis.log
rm -f "$OUT"
# -WX: a warning (a missing file, a misspelt define) fails the build.
if ! makensis -V2 -WX -DVERSION="$VERSION" -DVERSION4="$VERSION4" -DBUILD_DIR="$BUILD_DIR" \
  -DOUT="$OUT" -DICON="$BUILD_DIR/veltrin.ico" "$ROOT/packaging/windows/veltrin.nsi" >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "build-installer: makensis failed (log: $LOG)" >&2
  exit 1
fi
[ -f "$OUT" ] || { echo "build-installer: makensis wrote no $OUT" >&2; exit 1; }
echo "$OUT"
