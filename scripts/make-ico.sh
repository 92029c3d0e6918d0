#!/usr/bin/env bash
# make-ico.sh OUT.ico: Veltrin's Windows icon, every size of icons/veltrin-*.png in one .ico
# (icotool, from Debian's icoutils; scripts/setup-win.sh installs it). The programs' resource
# script (packaging/windows/veltrin.rc) and the installer use it; it is built, never committed.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUT.ico" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/.." && pwd)
command -v icotool >/dev/null || { echo "make-ico: icotool is missing: run scripts/setup-win.sh (icoutils)" >&2; exit 1; }
pngs=()
for n in 16 24 32 48 64 128 256; do
  f=$ROOT/icons/veltrin-$n.png
  [ -f "$f" ] || { echo "make-ico: $f is missing" >&2; exit 1; }
  # The largest stays PNG-compressed (-r), as Windows reads it: 110 KB for the icon, not 370.
  [ "$n" = 256 ] && pngs+=(-r)
  pngs+=("$f")
done
mkdir -p "$(dirname "$1")"
# Written aside and moved, so a build never sees half an icon.
icotool -c -o "$1.tmp" "${pngs[@]}"
mv -f "$1.tmp" "$1"
