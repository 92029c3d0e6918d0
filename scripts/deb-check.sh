#!/usr/bin/env bash
# deb-check.sh DEBS: installs the two packages in DEBS into a clean Debian 12 root (debootstrap,
# minbase) and runs veltrin-server there: the server package must bring no GUI library, answer
# its commands and serve the page. Then the desktop package is installed beside it. Needs root.
set -euo pipefail
DEBS=$(cd "$1" && pwd)
# The Debian mirror this machine's apt uses (VELTRIN_DEB_MIRROR overrides it).
MIRROR=${VELTRIN_DEB_MIRROR:-$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -v '^\s*#' |
  grep -oE 'https?://[^ ]+/debian/?( |$)' | head -1 | tr -d ' ')}
[ -n "$MIRROR" ] || { echo "deb-check: no Debian mirror found in apt's sources; set VELTRIN_DEB_MIRROR" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "deb-check: needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null

ROOT=$(mktemp -d /tmp/veltrin-deb-root.XXXXXX)
LOG="$DEBS/deb-check.log"
: > "$LOG"
cleanup() {
  for m in proc dev/pts dev; do umount -l "$ROOT/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$ROOT"
}
trap cleanup EXIT
step() { echo "[deb-check] $*" | tee -a "$LOG"; }

step "debootstrap bookworm (minbase) from apt's mirror into $ROOT"
debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR" >>"$LOG" 2>&1
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
mount -t proc proc "$ROOT/proc"
mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

mkdir -p "$ROOT/tmp/debs"
cp "$DEBS"/veltrin-server_*.deb "$DEBS"/veltrin_*.deb "$ROOT/tmp/debs/"
step "apt-get install ./veltrin-server_*.deb"
in_root apt-get update -qq >>"$LOG" 2>&1
in_root bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/debs/veltrin-server_*.deb' \
  2>&1 | tee -a "$LOG" | grep -E '^(Setting up|The following NEW)' || true

gui=$(in_root dpkg-query -W -f '${Package}\n' | grep -E '^(libgtk|libwebkit|libjavascriptcore|libayatana|libnotify|libsecret|libx11-6$)' || true)
if [ -n "$gui" ]; then
  step "FAILED: the server package brought GUI libraries: $gui"
  exit 1
fi
step "no GTK, WebKit, AppIndicator, libnotify, libsecret or X11 library is installed"

step "veltrin-server --version: $(in_root veltrin-server --version)"
shows=$(in_root env VELTRIN_DATA_DIR=/tmp/data veltrin-server invoke get_shows)
[ "$shows" = "[]" ] || { step "FAILED: invoke get_shows answered: $shows"; exit 1; }
step "veltrin-server invoke get_shows: $shows"

# Serving: the first line is the address with its token; the page and a command answer.
in_root env VELTRIN_DATA_DIR=/tmp/data veltrin-server serve --port 0 > "$ROOT/tmp/serve.out" 2> "$ROOT/tmp/serve.err" &
serve_pid=$!
for _ in $(seq 100); do [ -s "$ROOT/tmp/serve.out" ] && break; sleep 0.1; done
url=$(head -1 "$ROOT/tmp/serve.out")
base=${url%%/#*}
token=${url##*#token=}
page=$(curl -s -o /dev/null -w '%{http_code}' "$base/")
config=$(curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{}' "$base/api/invoke/get_config" | head -c 60)
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
[ "$page" = 200 ] && [[ $config == '{"prowlarrUrl"'* ]] ||
  { step "FAILED: serve at $url answered $page / $config ($(cat "$ROOT/tmp/serve.err"))"; exit 1; }
step "veltrin-server serve: the page (200) and get_config at $base"

step "apt-get install ./veltrin_*.deb beside it"
in_root bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/debs/veltrin_*.deb' >>"$LOG" 2>&1
step "veltrin --version: $(in_root veltrin --version)"
step "installed: $(in_root dpkg-query -W -f '${Package} ${Version}\n' veltrin veltrin-server | tr '\n' ' ')"
step "passed (log: $LOG)"
