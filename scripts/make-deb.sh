#!/usr/bin/env bash
# make-deb.sh BUILD OUT: builds the two Debian packages from the programs in BUILD into OUT:
#   veltrin         the desktop app, its desktop entry and icons
#   veltrin-server  the headless program and the systemd user unit, without any GUI dependency
# Depends are read by dpkg-shlibdeps from the libraries each program links.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$(mkdir -p "$2" && cd "$2" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
VERSION=$(sed -n 's/^project(veltrin VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
ARCH=$(dpkg --print-architecture)
for exe in veltrin veltrin-server; do
  [ -x "$BUILD/$exe" ] || { echo "make-deb: no $BUILD/$exe: run \`make build\` first" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The shared libraries a program needs, as a Depends line.
depends_of() {
  local stage=$1 exe=$2
  mkdir -p "$WORK/shlibs/debian"
  printf 'Source: veltrin\n\nPackage: veltrin\nArchitecture: any\n' > "$WORK/shlibs/debian/control"
  (cd "$WORK/shlibs" && dpkg-shlibdeps -O "$stage/$exe" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}

control() {
  local stage=$1 name=$2 depends=$3 description=$4
  mkdir -p "$stage/DEBIAN"
  local size
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  cat > "$stage/DEBIAN/control" <<EOF
Package: $name
Version: $VERSION
Architecture: $ARCH
Maintainer: Veltrin developers <veltrin@localhost>
Installed-Size: $size
Depends: $depends
Recommends: ca-certificates
Section: net
Priority: optional
Description: $description
EOF
}

# veltrin-server
S="$WORK/veltrin-server"
install -Dm755 "$BUILD/veltrin-server" "$S/usr/bin/veltrin-server"
strip --strip-unneeded "$S/usr/bin/veltrin-server"
install -d "$S/usr/lib/systemd/user"
sed 's|/usr/local/bin/veltrin-server|/usr/bin/veltrin-server|' "$ROOT/packaging/veltrin-serve.service" \
  > "$S/usr/lib/systemd/user/veltrin-serve.service"
chmod 644 "$S/usr/lib/systemd/user/veltrin-serve.service"
control "$S" veltrin-server "$(depends_of "$S" usr/bin/veltrin-server)" \
  "finds media releases through Prowlarr and hands them to qBittorrent (server)
 The headless program: serves the app over loopback HTTP for a browser, and runs its
 commands from scripts. No desktop library is needed."

# veltrin (the desktop app)
D="$WORK/veltrin"
install -Dm755 "$BUILD/veltrin" "$D/usr/bin/veltrin"
strip --strip-unneeded "$D/usr/bin/veltrin"
install -d "$D/usr/share/applications"
sed 's|@BINDIR@|/usr/bin|' "$ROOT/packaging/com.marvek.veltrin.desktop" \
  > "$D/usr/share/applications/com.marvek.veltrin.desktop"
chmod 644 "$D/usr/share/applications/com.marvek.veltrin.desktop"
for n in 16 24 32 48 64 128 256; do
  install -Dm644 "$ROOT/icons/veltrin-$n.png" "$D/usr/share/icons/hicolor/${n}x${n}/apps/com.marvek.veltrin.png"
done
install -Dm644 "$ROOT/icons/veltrin.svg" "$D/usr/share/icons/hicolor/scalable/apps/com.marvek.veltrin.svg"
control "$D" veltrin "$(depends_of "$D" usr/bin/veltrin)" \
  "finds media releases through Prowlarr and hands them to qBittorrent
 A desktop app: searches your indexers through Prowlarr, sends what you pick to
 qBittorrent, follows TV shows through TVmaze and can use a language model."

rm -f "$OUT"/veltrin_*.deb "$OUT"/veltrin-server_*.deb
for pkg in veltrin veltrin-server; do
  dpkg-deb --root-owner-group -Zxz --build "$WORK/$pkg" "$OUT/${pkg}_${VERSION}_${ARCH}.deb" >/dev/null
  echo "[deb] $OUT/${pkg}_${VERSION}_${ARCH}.deb"
done
