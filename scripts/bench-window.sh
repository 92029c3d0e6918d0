#!/usr/bin/env bash
# bench-window.sh [BUILD] [RUNS]: the desktop window's start-up, from exec to the page's first
# contentful paint as the page reports it (VELTRIN_REPORT_PAINT), under Xvfb without a window
# manager, on a data folder started once before. Prints figures against the 1 s target; asserts
# nothing.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-5}
TARGET_MS=1000
SCRATCH=$(mktemp -d)
XVFB_PID=
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display VELTRIN_DATA_DIR=$SCRATCH/data VELTRIN_REPORT_PAINT=1

# One start: milliseconds from exec to the first paint, or nothing within 20 s.
one() {
  local err=$SCRATCH/err pid t0 painted
  : > "$err"
  t0=$(date +%s%3N)
  "$BUILD/veltrin" 2> "$err" &
  pid=$!
  for _ in $(seq 400); do
    painted=$(sed -n 's/^\[veltrin\] page painted at \([0-9]*\)$/\1/p' "$err" | head -1)
    [ -n "$painted" ] && break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$painted" ] && echo $((painted - t0))
}

one >/dev/null || true  # the data folder's first start (settings, database, its secret store)
times=()
for i in $(seq "$RUNS"); do
  ms=$(one) || { echo "[figures] run $i: no paint within 20 s"; continue; }
  echo "[figures] run $i: exec to first paint $ms ms"
  times+=("$ms")
done
[ ${#times[@]} -gt 0 ] || { echo "[figures] no run painted"; exit 1; }
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$(( ${#sorted[@]} / 2 ))]}
verdict=$([ "$median" -le "$TARGET_MS" ] && echo within || echo OVER)
echo "[figures] window start to the page's first paint: median $median ms (min ${sorted[0]}, max ${sorted[-1]}, ${#times[@]} runs; target: at most $TARGET_MS ms) — $verdict target"
