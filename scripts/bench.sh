#!/usr/bin/env bash
# Runs every benchmark and prints its figures. The parser benchmark reads real release names
# from a TSV file: pass its path as CORPUS=/path/to/release_names.tsv (first column: the name).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
CORPUS=${CORPUS:-../shared/corpus/release_names.tsv}
status=0
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_parse) "$b" "$CORPUS" || status=1 ;;
    *) "$b" || status=1 ;;
  esac
done
# A 2,000-result search in Chromium through `veltrin serve`, next to the command line.
if [ -x /usr/bin/chromium ] && [ -d e2e/node_modules ]; then
  echo "== browser search"
  VELTRIN_BUILD="$PWD/$BUILD" node e2e/bench-search.mjs || status=1
fi
exit $status
