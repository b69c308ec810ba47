#!/usr/bin/env bash
# Installs what building and testing need (scripts/bootstrap.sh --test), then
# builds and runs every test twice: a Release build in build/release, and a
# build under AddressSanitizer + UndefinedBehaviorSanitizer in build/sanitize.
# Last, each fuzz target runs briefly on a copy of its seeds (build/fuzz).
#
# The real-sshd test runs only as root (it is skipped otherwise): it adds a
# temporary Unix user and starts a private sshd on 127.0.0.1. The OAuth tests
# need 127.0.0.1:4000 free.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh" --test
jobs=$(nproc)

run_suite() {
  local name=$1
  shift
  local build="$root/build/$name"
  echo "==> $name build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DPELLARIN_WERROR=ON "$@" >&2
  cmake --build "$build" -j "$jobs"
  echo "==> $name tests" >&2
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

run_suite release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARIN_SANITIZE=ON

# A crash, a hang or a broken property in any fuzz target fails the run.
"$root/scripts/fuzz.sh" --time 20 --fresh
