#!/usr/bin/env bash
# Runs every benchmark and prints its figures. The parser benchmark reads real release names
# from a TSV file: pass its path as CORPUS=/path/to/release_names.tsv (a header line, then one
# release per line, the name in the first tab-separated column). Without one it is skipped and
# the others run.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
CORPUS_GIVEN=${CORPUS:-}
CORPUS=${CORPUS:-../shared/corpus/release_names.tsv}
status=0
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_parse)
      if [ -f "$CORPUS" ] || [ -n "${CORPUS_GIVEN:-}" ]; then
        "$b" "$CORPUS" || status=1
      else
        echo "skipped: no release-name file at $CORPUS. Give the parser one with"
        echo "  make bench CORPUS=/path/to/release_names.tsv"
        echo "(a header line, then one release per line, the name in the first tab-separated column)"
      fi ;;
    *) "$b" || status=1 ;;
  esac
done
# A 2,000-result search in Chromium through `veltrin serve`, next to the command line.
if [ -x /usr/bin/chromium ] && [ -d e2e/node_modules ]; then
  echo "== browser search"
  VELTRIN_BUILD="$PWD/$BUILD" node e2e/bench-search.mjs || status=1
fi
# The memory of `veltrin serve` over 50 searches of 2,000 results, and its cold start.
if [ -d e2e/node_modules ]; then
  echo "== serve memory"
  VELTRIN_BUILD="$PWD/$BUILD" node e2e/bench-serve-memory.mjs || status=1
fi
exit $status
