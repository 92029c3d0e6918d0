#!/usr/bin/env bash
# ci-times.sh start|end|report [FILE]: `start` empties the stage log that scripts/stage.sh writes to;
# `report` prints one line per stage (wall time, and "FAILED" where its command failed), the
# total, and a plain warning when the total is over the budget (BUDGET_MINUTES, default 25).
# Stages that ran in the background beside others (their names say "(background)") are shown but
# not added: the total is the wall time from `start` to `end` (or to the report).
set -uo pipefail
what=${1:-report}
file=${2:-${VELTRIN_TIMES:-build/stage-times.tsv}}
budget=${BUDGET_MINUTES:-25}
case "$what" in
  start)
    mkdir -p "$(dirname "$file")"
    printf '#start\t%s\n' "$EPOCHREALTIME" >"$file"
    ;;
  end)
    printf '#end\t%s\n' "$EPOCHREALTIME" >>"$file"
    ;;
  report)
    [ -s "$file" ] || { echo "[times] no stages recorded in $file"; exit 0; }
    awk -F'\t' -v budget="$budget" -v now="$EPOCHREALTIME" '
      function clock(s) { return sprintf("%d:%02d", int(s / 60), int(s) % 60) }
      $1 == "#start" { start = $2; next }
      $1 == "#end" { now = $2; next }
      {
        if ($1 !~ /\(background\)/) total += $2
        printf "[times] %-36s %7.1f s  %6s%s\n", $1, $2, clock($2), ($3 != 0 ? "  FAILED" : "")
      }
      END {
        if (start) total = now - start
        printf "[times] %-36s %7.1f s  %6s\n", "total", total, clock(total)
        if (total > budget * 60)
          printf "[times] over budget: %s is more than the %d minutes a cold run may take\n", clock(total), budget
      }' "$file"
    ;;
  *)
    echo "usage: ci-times.sh start|end|report [FILE]" >&2
    exit 2
    ;;
esac
