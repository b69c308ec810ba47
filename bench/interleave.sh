#!/usr/bin/env bash
# Times commands in turn, one run of each per round, so that a load that comes
# and goes on the machine falls on all of them alike (hyperfine runs all of
# one command's runs before the next command's). Prints each command's median
# and smallest wall time in milliseconds.
#
#   bench/interleave.sh ROUNDS COMMAND...
#
# Each COMMAND is one argument, split at white space and run without a shell,
# as hyperfine -N does ("env NAME=VALUE program ..." sets a variable).
set -euo pipefail
set -f  # no file-name expansion of the commands' words
rounds=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((round = 0; round < rounds; round++)); do
  for ((i = 1; i <= $#; i++)); do
    read -ra words <<<"${!i}"
    start=$EPOCHREALTIME
    "${words[@]}" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' >>"$work/$i"
  done
done
for ((i = 1; i <= $#; i++)); do
  sort -g "$work/$i" | awk -v name="${!i}" '{ v[NR] = $1 } END {
    median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %7.1f ms  min %7.1f ms  %s\n", median, v[1], name }'
done
