#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build/fuzz (clang 16, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh [--time SECONDS] [--fresh] [TARGET...]
#
#   --time SECONDS  how long each target runs (default 300)
#   --fresh         start from the committed seeds in a scratch copy, and keep
#                   nothing; otherwise each target grows its corpus in
#                   build/fuzz/corpus/TARGET across runs
#   TARGET          ssh_public_key, command_line, ... (default: all of them)
#
# A crash stops that target: its input is saved under
# build/fuzz/artifacts/TARGET/ and the script fails once every target ran.
# Re-run one input with: build/fuzz/fuzz/fuzz_TARGET FILE
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"

seconds=300
fresh=0
targets=()
while (($#)); do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for target in "${targets[@]}"; do
  if [[ ! -d $root/fuzz/corpus/$target ]]; then
    echo "fuzz.sh: no target $target (no fuzz/corpus/$target)" >&2
    exit 2
  fi
done

"$root/scripts/bootstrap.sh" --fuzz
echo "==> fuzz build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARIN_WERROR=ON \
  -DPELLARIN_FUZZ=ON -DPELLARIN_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-16 >&2
cmake --build "$build" -j "$(nproc)" --target pellarin_fuzzers

scratch=""
if ((fresh)); then
  scratch=$(mktemp -d "$build/scratch.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
fi

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  if ((fresh)); then
    corpus="$scratch/$target"
  else
    corpus="$build/corpus/$target"
  fi
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp "$root/fuzz/corpus/$target"/* "$corpus"/

  echo "==> fuzz $target (${seconds}s)" >&2
  # -timeout: one input running this long is a hang, reported like a crash.
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    grep -E '^(Done [0-9]+ runs|stat::peak_rss_mb)' "$log" | sed "s/^/    /" >&2 || true
  else
    tail -n 60 "$log" >&2
    echo "fuzz.sh: $target failed; full output in $log, inputs in $artifacts/" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: failing targets: ${failed[*]}" >&2
  exit 1
fi
