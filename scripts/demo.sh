#!/usr/bin/env bash
# The whole road without one's own services: a real qbittorrent-nox with a throw-away profile, the
# stand-in Prowlarr, TVmaze and language model, and Veltrin pointed at them in a scratch data
# folder. DEMO=desktop (default) opens the window; DEMO=serve runs `veltrin serve` for a browser
# (DEMO_PORT picks its port). Everything it started stops, and the scratch folder goes, on exit.
# VELTRIN_APP is the command that runs Veltrin (default: $BUILD/veltrin), e.g. the Windows
# program under wine: VELTRIN_APP="bash scripts/wine-run.sh build-win/veltrin-cli.exe".
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
DEMO=${DEMO:-desktop}
DEMO_PORT=${DEMO_PORT:-0}

case "$DEMO" in
  desktop | serve) ;;
  *) echo "demo: DEMO must be desktop or serve, not \"$DEMO\"" >&2; exit 2 ;;
esac
exes="fake_prowlarr fake_tvmaze fake_model"
[ -n "${VELTRIN_APP:-}" ] || exes="veltrin $exes"
for exe in $exes; do
  [ -x "$BUILD/$exe" ] || { echo "demo: $BUILD/$exe is missing: run \`make build\` first" >&2; exit 2; }
done
for tool in qbittorrent-nox dbus-daemon openssl curl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
done
if [ "$DEMO" = desktop ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display for the window; \`make demo DEMO=serve\` serves it to a browser" >&2
  exit 2
fi

BIN=$(cd "$BUILD" && pwd)
read -ra APP <<<"${VELTRIN_APP:-$BIN/veltrin}"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/veltrin-demo.XXXXXX")
chmod 700 "$SCRATCH"
PIDS=()
stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$SCRATCH"
  echo "[demo] stopped everything and removed $SCRATCH"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A loopback port that nothing listens on at the moment.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Starts a program in the background with its output in $SCRATCH/<name>.out and .err.
start() {
  local name=$1
  shift
  "$@" >"$SCRATCH/$name.out" 2>"$SCRATCH/$name.err" &
  PIDS+=($!)
}

# The first line a program prints (its address), waiting up to 30 s.
first_line() {
  local name=$1 pid=$2
  for _ in $(seq 300); do
    if [ -s "$SCRATCH/$name.out" ]; then head -n1 "$SCRATCH/$name.out" | tr -d '\r'; return; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: $name did not start: $(tail -n5 "$SCRATCH/$name.err")" >&2
  return 1
}

# Its own session bus, with no services to start: the demo's made-up secrets never reach your
# keyring, and it never meets a Veltrin you already run.
cat >"$SCRATCH/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$SCRATCH/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
EOF
start bus dbus-daemon --nofork --config-file="$SCRATCH/bus.conf"
for _ in $(seq 100); do [ -S "$SCRATCH/bus" ] && break; sleep 0.1; done
[ -S "$SCRATCH/bus" ] || { echo "demo: the session bus did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="unix:path=$SCRATCH/bus"

# qBittorrent: a fresh profile, loopback only, no DHT/PeX/discovery, a password made for this run.
QBIT_PORT=$(free_port)
QBIT_TORRENT_PORT=$(free_port)
QBIT_USER=admin
QBIT_PASS="demo-$(openssl rand -hex 6)"
PROFILE="$SCRATCH/qbittorrent"
mkdir -p "$PROFILE/qBittorrent/config" "$PROFILE/downloads"
openssl rand 16 >"$SCRATCH/salt"
HASH=$(openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt "pass:$QBIT_PASS" \
  -kdfopt "hexsalt:$(od -An -tx1 "$SCRATCH/salt" | tr -d ' \n')" -kdfopt iter:100000 -binary PBKDF2 |
  base64 -w0)
cat >"$PROFILE/qBittorrent/config/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\\DHTEnabled=false
Session\\PeXEnabled=false
Session\\LSDEnabled=false
Session\\Port=$QBIT_TORRENT_PORT
Session\\Interface=lo
Session\\InterfaceName=lo
Session\\DefaultSavePath=$PROFILE/downloads

[Network]
PortForwardingEnabled=false

[Preferences]
WebUI\\Address=127.0.0.1
WebUI\\Port=$QBIT_PORT
WebUI\\Username=$QBIT_USER
WebUI\\Password_PBKDF2="@ByteArray($(base64 -w0 "$SCRATCH/salt"):$HASH)"
WebUI\\LocalHostAuth=true
WebUI\\UseUPnP=false
EOF
start qbittorrent env HOME="$PROFILE" XDG_CONFIG_HOME="$PROFILE/xdg-config" \
  XDG_DATA_HOME="$PROFILE/xdg-data" XDG_CACHE_HOME="$PROFILE/xdg-cache" \
  qbittorrent-nox --profile="$PROFILE" --webui-port="$QBIT_PORT" --torrenting-port="$QBIT_TORRENT_PORT"
QBIT_URL="http://127.0.0.1:$QBIT_PORT"
for _ in $(seq 300); do
  curl -s -o /dev/null "$QBIT_URL/api/v2/app/webapiVersion" && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || { echo "demo: qbittorrent-nox ended: $(tail -n5 "$SCRATCH/qbittorrent.out")" >&2; exit 1; }
  sleep 0.1
done

# The stand-ins, on free ports of their choosing.
PROWLARR_KEY="demo-$(openssl rand -hex 8)"
start prowlarr "$BIN/fake_prowlarr" --api-key "$PROWLARR_KEY"
PROWLARR_URL=$(first_line prowlarr "${PIDS[-1]}")
start tvmaze "$BIN/fake_tvmaze"
TVMAZE_URL=$(first_line tvmaze "${PIDS[-1]}")
start model "$BIN/fake_model"
MODEL_URL=$(first_line model "${PIDS[-1]}")

# Veltrin's scratch data folder, set up as the Settings screen would.
export VELTRIN_DATA_DIR="$SCRATCH/veltrin"
export VELTRIN_TVMAZE_URL="$TVMAZE_URL"
CONFIG=$(printf '{"config":{"prowlarrUrl":"%s","prowlarrApiKey":"%s","qbitUrl":"%s","qbitUsername":"%s","qbitPassword":"%s","qbitCategory":"veltrin-demo","agentBaseUrl":"%s","agentModel":"fake-model","agentEnabled":true}}' \
  "$PROWLARR_URL" "$PROWLARR_KEY" "$QBIT_URL" "$QBIT_USER" "$QBIT_PASS" "$MODEL_URL")
"${APP[@]}" invoke set_config "$CONFIG" >/dev/null 2>"$SCRATCH/set_config.err" ||
  { echo "demo: the settings could not be saved: $(cat "$SCRATCH/set_config.err")" >&2; exit 1; }

cat <<EOF
[demo] Veltrin with stand-in services (everything below stops when this ends: Ctrl+C)
  qBittorrent   $QBIT_URL  (a real qbittorrent-nox; user $QBIT_USER, password $QBIT_PASS)
  Prowlarr      $PROWLARR_URL  (stand-in, API key $PROWLARR_KEY)
  TVmaze        $TVMAZE_URL  (stand-in)
  model         $MODEL_URL  (stand-in, model "fake-model")
  data folder   $VELTRIN_DATA_DIR
  The stand-ins' indexers, releases, shows and model answers are made up: nothing real is found
  or downloaded. Try a search for "dune messiah" or "harbor", or follow "harbor" on the Shows screen.
EOF

if [ "$DEMO" = serve ]; then
  start veltrin "${APP[@]}" serve --port "$DEMO_PORT"
  ADDRESS=$(first_line veltrin "${PIDS[-1]}")
  echo "  Veltrin       $ADDRESS  (open it in a browser)"
else
  start veltrin "${APP[@]}"
  echo "  Veltrin       the desktop window"
fi
echo "  processes     ${PIDS[*]}"
wait "${PIDS[-1]}" || true
echo "[demo] Veltrin ended: $(tail -n3 "$SCRATCH/veltrin.err")"
