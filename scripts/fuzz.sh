#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for FUZZ_SECONDS each (default 180), FUZZ_JOBS of them
# at a time (default 1), and prints one line of figures per target: executions, coverage (cov:
# edges, ft: features) and corpus size. The seeds in fuzz/corpus/<name>/ are read only; what the
# fuzzer finds goes to <build>/corpus/<name>/, a crash or a broken property to <build>/artifacts/,
# and the script then fails.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-asan}
EACH=${FUZZ_SECONDS:-180}
JOBS=${FUZZ_JOBS:-1}
mkdir -p "$BUILD/artifacts"

# One target; its line goes to <build>/fuzz-<name>.result.
run_one() {
  local name=$1 work="$BUILD/corpus/$1" log="$BUILD/fuzz-$1.log" dict=fuzz/dict/json.dict
  mkdir -p "$work"
  [ -f "fuzz/dict/$name.dict" ] && dict="fuzz/dict/$name.dict"
  if "$BUILD/fuzz_$name" -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -dict="$dict" -artifact_prefix="$BUILD/artifacts/$name-" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    local runs last cov ft corp
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
    echo "[fuzz] $name: ${runs:-?} executions in ${EACH} s, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}" \
      >"$BUILD/fuzz-$name.result"
  else
    echo "[fuzz] $name FAILED (log: $log)" >"$BUILD/fuzz-$name.result"
  fi
}

names=()
for src in fuzz/*.cpp; do
  names+=("$(basename "$src" .cpp)")
done
for name in "${names[@]}"; do
  rm -f "$BUILD/fuzz-$name.result"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  run_one "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  line=$(cat "$BUILD/fuzz-$name.result" 2>/dev/null || echo "[fuzz] $name FAILED (no result)")
  echo "$line"
  if [[ $line == *FAILED* ]]; then
    failed=1
    tail -n 40 "$BUILD/fuzz-$name.log"
  fi
done
exit $failed
