#!/usr/bin/env bash
# configure.sh DIR [CMAKE ARGS…]: configures a build tree of this project with Ninja. A tree that
# an older checkout made with another generator loses its cache first, since CMake refuses to
# switch generators in place.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
  echo "[configure] $dir was made with another generator: configuring it afresh"
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
exec cmake -S . -B "$dir" -G Ninja "$@"
