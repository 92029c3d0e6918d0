#!/usr/bin/env bash
# stage.sh NAME COMMAND [ARGS…]: runs the command and, when VELTRIN_TIMES names a file, appends
# one line "NAME<TAB>seconds<TAB>exit code" to it. The command's exit code is passed on.
set -uo pipefail
name=$1
shift
start=$EPOCHREALTIME
"$@"
rc=$?
if [ -n "${VELTRIN_TIMES:-}" ]; then
  awk -v n="$name" -v a="$start" -v b="$EPOCHREALTIME" -v rc="$rc" \
    'BEGIN { printf "%s\t%.1f\t%d\n", n, b - a, rc }' >>"$VELTRIN_TIMES"
fi
exit $rc
