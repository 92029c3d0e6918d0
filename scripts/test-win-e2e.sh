#!/usr/bin/env bash
# test-win-e2e.sh WIN_BUILD [LINUX_BUILD]: the Windows programs end to end under wine.
#  - both are 64-bit Windows programs (PE32+), the app without a console;
#  - `veltrin-cli.exe invoke` saves and reads settings in a data folder whose name is not ASCII;
#  - `veltrin-cli.exe serve` answers an authenticated call and refuses a wrong token, a foreign
#    Host and a foreign Origin;
#  - through the served API (and the page in Chromium, when installed): a search in the stand-in
#    Prowlarr and a grab that lands in a real qbittorrent-nox (scripts/demo-check.sh, with the
#    stand-ins built for Linux in LINUX_BUILD, default build).
# Every wine call has a time limit (scripts/wine-run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
WIN=${1:?usage: test-win-e2e.sh WIN_BUILD [LINUX_BUILD]}
LINUX=${2:-build}
CLI=$WIN/veltrin-cli.exe
export VELTRIN_WINE_TIMEOUT=${VELTRIN_WINE_TIMEOUT:-120}
wine_cli() { bash scripts/wine-run.sh "$CLI" "$@"; }
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "PASS  $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/veltrin-win-e2e.XXXXXX")
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

kinds=$(file -b "$WIN/veltrin.exe" "$CLI")
check "veltrin.exe and veltrin-cli.exe are PE32+ (GUI and console)" \
  grep -qzE 'PE32\+ executable \(GUI\) x86-64.*PE32\+ executable \(console\) x86-64' <<<"$kinds"

# Settings through invoke, in a data folder named with accents and CJK characters.
export VELTRIN_DATA_DIR="$SCRATCH/Données-日本"
defaults=$(wine_cli invoke get_config | tr -d '\r')
check "invoke get_config prints the default settings" \
  grep -q '"prowlarrUrl":"http://127.0.0.1:9696"' <<<"$defaults"
wine_cli invoke set_config '{"config":{"qbitCategory":"catégorie-ü"}}' >/dev/null
check "set_config writes config.json in the non-ASCII data folder" \
  grep -q 'catégorie-ü' "$VELTRIN_DATA_DIR/config.json"
check "get_config reads it back" grep -q '"qbitCategory":"catégorie-ü"' < <(wine_cli invoke get_config | tr -d '\r')
bad=$(wine_cli invoke set_config '{"config":{"seedRatio":"lots"}}' 2>&1 >/dev/null | tr -d '\r' || true)
check "a bad setting is refused with a message, the saved one kept" \
  bash -c '[ -n "$1" ] && grep -q "catégorie-ü" "$2"' _ "$bad" "$VELTRIN_DATA_DIR/config.json"

# The server's checks, from the Linux side of the loopback.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wine_cli serve --port "$PORT" >"$SCRATCH/serve.out" 2>"$SCRATCH/serve.err" &
SERVER=$!
for _ in $(seq 300); do
  grep -q 'token=' "$SCRATCH/serve.out" 2>/dev/null && break
  kill -0 "$SERVER" 2>/dev/null || break
  sleep 0.1
done
TOKEN=$(sed -n 's/.*#token=\([0-9a-f]*\).*/\1/p' "$SCRATCH/serve.out" | head -1)
BASE=http://127.0.0.1:$PORT
status() {
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "$@" -d '{}' \
    "$BASE/api/invoke/get_config"
}
check "serve prints its address with a token" test -n "$TOKEN"
check "an authenticated get_config answers 200" test "$(status -H "Authorization: Bearer $TOKEN")" = 200
check "a wrong token is refused (401)" test "$(status -H "Authorization: Bearer 0$TOKEN")" = 401
check "a foreign Host is refused (403)" \
  test "$(status -H "Authorization: Bearer $TOKEN" -H 'Host: attacker.example')" = 403
check "a foreign Origin is refused (403)" \
  test "$(status -H "Authorization: Bearer $TOKEN" -H 'Origin: http://attacker.example')" = 403
check "the page is served" test "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/")" = 200
kill "$SERVER" 2>/dev/null || true
wait "$SERVER" 2>/dev/null || true
SERVER=""
unset VELTRIN_DATA_DIR

# A search and a grab through the served API, against a real qBittorrent.
if BUILD=$LINUX VELTRIN_APP="bash scripts/wine-run.sh $CLI" bash scripts/demo-check.sh >"$SCRATCH/demo.log" 2>&1; then
  echo "PASS  search and grab through the served API ($(grep -c '' "$SCRATCH/demo.log") lines of demo-check)"
  sed 's/^/      /' "$SCRATCH/demo.log" | grep -E 'search:|grab:|browser' || true
else
  echo "FAIL  search and grab through the served API"
  sed 's/^/      /' "$SCRATCH/demo.log" | tail -30
  failures=$((failures + 1))
fi

if [ "$failures" -gt 0 ]; then
  echo "test-win-e2e: $failures check(s) failed"
  exit 1
fi
echo "test-win-e2e: all checks passed"
