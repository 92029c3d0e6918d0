#!/usr/bin/env bash
# win-serve-test.sh LINUX_BUILD WIN_BUILD: the server's tests (serve_test, built for Linux) against
# the Windows program under wine: every request-level case, in two shards side by side. Left out:
# the cases that judge a Linux process (its resident memory, its signals) or only its throughput.
set -euo pipefail
cd "$(dirname "$0")/.."
LINUX=${1:?usage: win-serve-test.sh LINUX_BUILD WIN_BUILD}
WIN=${2:?usage: win-serve-test.sh LINUX_BUILD WIN_BUILD}
export VELTRIN_SERVE_PROGRAM="$PWD/scripts/wine-run.sh $PWD/$WIN/veltrin-cli.exe"
export VELTRIN_WINE_TIMEOUT=300
skip="ServeTest.EndsCleanlyOnSigterm:ServeTest.LargeBodiesGiveTheirMemoryBack"
skip+=":ServeTest.UnreadEventStreamsStayBoundedDuringLargeSearches"
skip+=":ServeTest.AnswersTwentyThousandPipelinedRequestsOnOneConnection"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for shard in 0 1; do
  GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard timeout 600 "$LINUX/serve_test" \
    --gtest_filter="-$skip" >"$out/$shard.log" 2>&1 &
  pids+=($!)
done
rc=0
for i in 0 1; do wait "${pids[$i]}" || rc=1; done
for shard in 0 1; do
  grep -E '^\[ +(OK|FAILED) +\]|Failure|^\[  PASSED|tests? ran' "$out/$shard.log" || true
  [ "$rc" = 0 ] || tail -n 40 "$out/$shard.log"
done
exit "$rc"
