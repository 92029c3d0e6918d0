#!/usr/bin/env bash
# Prints the thread count of `veltrin serve` idle, during a burst of parallel searches (each held
# for a few seconds by a slow stand-in Prowlarr), and after it, as the task pool's extra workers
# end. Usage: scripts/bench-serve-threads.sh [BUILD] [CALLS]   (default: build 100)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CALLS=${2:-100}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

"$BUILD/fake_prowlarr" >"$tmp/prowlarr.out" 2>/dev/null &
pids+=($!)
until [ -s "$tmp/prowlarr.out" ]; do sleep 0.1; done
prowlarr=$(head -1 "$tmp/prowlarr.out")
# The demo indexers' names; then the same stand-in again, every one of them answering after 3 s.
names=$(curl -s -H "X-Api-Key: test-api-key" "$prowlarr/api/v1/indexer" |
  grep -o '"definitionName": *"[^"]*"' | sed 's/.*: *"\(.*\)"/\1/' | sort -u)
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
slow=()
while IFS= read -r n; do [ -n "$n" ] && slow+=(--slow "$n=3000"); done <<<"$names"
port=${prowlarr##*:}
"$BUILD/fake_prowlarr" --port "$port" "${slow[@]}" >"$tmp/prowlarr2.out" 2>/dev/null &
pids+=($!)
until [ -s "$tmp/prowlarr2.out" ]; do sleep 0.1; done

export VELTRIN_DATA_DIR=$tmp/data
"$BUILD/veltrin" invoke set_config \
  "{\"config\": {\"prowlarrUrl\": \"$prowlarr\", \"prowlarrApiKey\": \"test-api-key\"}}" >/dev/null
"$BUILD/veltrin" serve --port 0 >"$tmp/serve.out" 2>"$tmp/serve.err" &
serve=$!
pids+=("$serve")
until [ -s "$tmp/serve.out" ]; do sleep 0.1; done
url=$(head -1 "$tmp/serve.out")
base=${url%%/#token=*}
token=${url##*#token=}
sleep 1
echo "threads idle: $(threads "$serve")"

for i in $(seq 1 "$CALLS"); do
  curl -s -o /dev/null -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data "{\"query\": \"burst $i\", \"kind\": \"all\"}" "$base/api/invoke/search" &
done
peak=0
for _ in $(seq 1 30); do
  t=$(threads "$serve"); [ "$t" -gt "$peak" ] && peak=$t
  sleep 0.1
done
wait $(jobs -p | grep -v -e "${pids[1]}" -e "$serve") 2>/dev/null || true
echo "threads at the burst's peak ($CALLS parallel searches): $peak"
start=$SECONDS
for at in 5 35 65; do
  sleep $((at - (SECONDS - start)))
  echo "threads ${at} s after the burst: $(threads "$serve")"
done
