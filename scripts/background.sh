#!/usr/bin/env bash
# background.sh start NAME COMMAND…: runs the command in the background, its output in NAME.log
#   and, when it ends, its exit code in NAME.rc.
# background.sh wait NAME SECONDS: waits for that command to end and passes on its exit code,
#   with the end of its log when it failed; 124 when it has not ended in time.
set -uo pipefail
what=${1:?usage: background.sh start NAME COMMAND… | wait NAME SECONDS}
name=${2:?usage: background.sh start NAME COMMAND… | wait NAME SECONDS}
shift 2
case "$what" in
  start)
    mkdir -p "$(dirname "$name")"
    rm -f "$name.rc"
    echo "[background] $* (log: $name.log)"
    ( "$@" >"$name.log" 2>&1; echo $? >"$name.rc" ) </dev/null >/dev/null 2>&1 &
    ;;
  wait)
    limit=${1:-3600}
    end=$((SECONDS + limit))
    while [ ! -f "$name.rc" ]; do
      if [ "$SECONDS" -ge "$end" ]; then
        echo "[background] not done after $limit s: $name.log" >&2
        tail -n 40 "$name.log" >&2
        exit 124
      fi
      sleep 1
    done
    rc=$(cat "$name.rc")
    if [ "$rc" != 0 ]; then
      echo "[background] failed ($rc); the end of $name.log:" >&2
      tail -n 60 "$name.log" >&2
    fi
    exit "$rc"
    ;;
  *)
    echo "usage: background.sh start NAME COMMAND… | wait NAME SECONDS" >&2
    exit 2
    ;;
esac
