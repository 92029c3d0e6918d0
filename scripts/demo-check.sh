#!/usr/bin/env bash
# Smoke check of `make demo DEMO=serve`: through the served API, both connections test green, a
# search finds the stand-in releases, a grab lands in the demo's qBittorrent, and (where Chromium
# and the browser-test packages are installed) the same from the page in a browser; then stopping
# the demo stops everything it started and removes its scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
OUT=$(mktemp)
DEMO=serve BUILD="$BUILD" bash scripts/demo.sh >"$OUT" 2>&1 &
DEMO_PID=$!
fail() {
  echo "demo-check: FAILED: $*" >&2
  echo "--- demo output ---" >&2
  cat "$OUT" >&2
  kill -TERM "$DEMO_PID" 2>/dev/null || true
  wait "$DEMO_PID" 2>/dev/null || true
  rm -f "$OUT"
  exit 1
}

ADDRESS=""
for _ in $(seq 600); do
  ADDRESS=$(grep -o 'http://127\.0\.0\.1:[0-9]*/#token=[0-9a-f]*' "$OUT" || true)
  [ -n "$ADDRESS" ] && grep -q '^  processes' "$OUT" && break
  kill -0 "$DEMO_PID" 2>/dev/null || fail "the demo ended before serving"
  sleep 0.1
done
[ -n "$ADDRESS" ] || fail "no address printed within 60 s"
BASE=${ADDRESS%%/#*}
TOKEN=${ADDRESS##*token=}
SCRATCH=$(sed -n 's/^  data folder *\(.*\)\/veltrin$/\1/p' "$OUT")
QBIT_URL=$(sed -n 's/^  qBittorrent *\(http[^ ]*\).*/\1/p' "$OUT")
PIDS=$(sed -n 's/^  processes *//p' "$OUT")
QBIT_PASS=$(sed -n 's/.*user admin, password \([^)]*\)).*/\1/p' "$OUT")

call() {
  curl -sf -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "$2" "$BASE/api/invoke/$1"
}

status=$(call test_connections '{}') || fail "test_connections failed"
grep -q '"prowlarrOk":true' <<<"$status" && grep -q '"qbitOk":true' <<<"$status" ||
  fail "connections: $status"
echo "connections: $status"

results=$(call search '{"query":"dune messiah","kind":"movie","indexerIds":[]}') || fail "search failed"
# The first release whose name says 1080p and that has a magnet link: its title, magnet and hash.
pick=$(node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8")).releases || [];
  const names = new Set(r.map((x) => x.title).filter((t) => /^Dune\.Messiah/.test(t)));
  const p = r.find((x) => /1080p/.test(x.title) && /^magnet:/.test(x.magnetUrl || ""));
  if (p) console.log([names.size, p.title, p.magnetUrl, (p.magnetUrl.match(/btih:([0-9a-f]{40})/i) || [])[1]].join("\n"));
' <<<"$results") || fail "the search answer does not read: ${results:0:400}"
count=$(sed -n 1p <<<"$pick")
title=$(sed -n 2p <<<"$pick")
magnet=$(sed -n 3p <<<"$pick")
hash=$(sed -n 4p <<<"$pick")
[ "${count:-0}" -gt 0 ] || fail "the search found no stand-in release: ${results:0:400}"
[ -n "$title" ] && [ -n "$hash" ] || fail "no 1080p release with a magnet link in the results"
echo "search: $count distinct stand-in releases for \"dune messiah\""

call grab "{\"title\":\"$title\",\"kind\":\"movie\",\"magnetUrl\":\"$magnet\"}" >/dev/null ||
  fail "grab failed"
jar=$(mktemp)
curl -sf -c "$jar" -H "Referer: $QBIT_URL" --data-urlencode "username=admin" \
  --data-urlencode "password=$QBIT_PASS" "$QBIT_URL/api/v2/auth/login" | grep -q Ok ||
  fail "cannot log in to the demo's qBittorrent"
found=""
for _ in $(seq 50); do
  found=$(curl -sf -b "$jar" "$QBIT_URL/api/v2/torrents/info?category=veltrin-demo" |
    grep -io "$hash" || true)
  [ -n "$found" ] && break
  sleep 0.2
done
rm -f "$jar"
[ -n "$found" ] || fail "the grabbed torrent is not in the demo's qBittorrent"
echo "grab: \"$title\" is in the demo's qBittorrent (category veltrin-demo)"

# The same road in a browser: search and grab on the page.
if [ -x /usr/bin/chromium ] && [ -d e2e/node_modules ]; then
  node e2e/demo-browser.mjs "$ADDRESS" "harbor lights" "The.Harbor.Lights.S02E05.720p.HDTV.x264-SYNCOPY" ||
    fail "the browser search and grab"
  jar=$(mktemp)
  curl -sf -c "$jar" -H "Referer: $QBIT_URL" --data-urlencode "username=admin" \
    --data-urlencode "password=$QBIT_PASS" "$QBIT_URL/api/v2/auth/login" >/dev/null
  curl -sf -b "$jar" "$QBIT_URL/api/v2/torrents/info?category=veltrin-demo" |
    grep -qi 'a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4' || { rm -f "$jar"; fail "the browser's grab is not in qBittorrent"; }
  rm -f "$jar"
  echo "browser grab: in the demo's qBittorrent"
else
  echo "browser: skipped (no Chromium or e2e packages)"
fi

kill -TERM "$DEMO_PID"
wait "$DEMO_PID" || true
[ ! -e "$SCRATCH" ] || fail "the scratch folder $SCRATCH is still there"
for pid in $PIDS; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid of the demo still runs"; fi
done
grep -q 'stopped everything' "$OUT" || fail "the demo did not say it stopped"
echo "stop: everything the demo started has ended and $SCRATCH is gone"
rm -f "$OUT"
echo "demo-check: OK"
