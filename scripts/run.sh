#!/usr/bin/env bash
# Installs what building and running pellarin need (scripts/bootstrap.sh),
# builds pellarin (Release) in build/run and runs it with the given arguments.
# Build output goes to standard error, so standard output carries only what
# pellarin prints.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
build="$root/build/run"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLARIN_BUILD_TESTS=OFF >&2
fi
cmake --build "$build" --target pellarin >&2
exec "$build/src/pellarin" "$@"
