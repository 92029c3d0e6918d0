#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for FUZZ_SECONDS each (default 180) and prints one line
# of figures per target: executions, coverage (cov: edges, ft: features) and corpus size. The seeds
# in fuzz/corpus/<name>/ are read only; what the fuzzer finds goes to <build>/corpus/<name>/, a
# crash or a broken property to <build>/artifacts/, and the script then fails.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
EACH=${FUZZ_SECONDS:-180}
failed=0
mkdir -p "$BUILD/artifacts"
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  work="$BUILD/corpus/$name"
  log="$BUILD/fuzz-$name.log"
  mkdir -p "$work"
  dict=fuzz/dict/json.dict
  [ -f "fuzz/dict/$name.dict" ] && dict="fuzz/dict/$name.dict"
  if "$BUILD/fuzz_$name" -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -dict="$dict" -artifact_prefix="$BUILD/artifacts/$name-" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
    echo "[fuzz] $name: ${runs:-?} executions in ${EACH} s, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}"
  else
    failed=1
    echo "[fuzz] $name FAILED (log: $log)"
    tail -n 40 "$log"
  fi
done
exit $failed
