#!/usr/bin/env bash
# Runs pellarin's benchmarks by hand and prints their figures (bench/README.md
# says what each one measures and holds the last figures).
#
#   bench/run.sh [records] [startup] [tls] [akc] [hostile] [sweep]     (default: all six)
#
# BENCH_BUILD: the build folder (default: build-bench in the repository).
# BENCH_RUNS: runs per measured command (default 60).
# BENCH_SWEEP_STEP: the sweep section refuses every this-many-th allocation
# (default 1: every one).
# BENCH_HOSTILE_PELLARIN_TEST: the pellarin-test that the hostile section runs
# (default: the one of BENCH_BUILD), e.g. an older build's, to compare it
# against the same hostile world; it must be configured with this build's
# -DPELLARIN_TEST_PORT_BASE, or it finds no world and looks cheap. (The
# hostile accounts are plain HTTP; for the TLS accounts it would also need
# this build's fake-world/ca.pem in its own build folder.)
# Installs what it needs with apt-get when it is missing. Nothing here fails on
# a figure: the figures are printed, and judged by people.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD:-$repo/build-bench}
runs=${BENCH_RUNS:-60}
sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(records startup tls akc hostile sweep)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=no
install_package() {
  if [ $apt_updated = no ]; then
    as_root apt-get update -qq
    apt_updated=yes
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1"
}

# need COMMAND-OR-FILE PACKAGE
need() {
  if [ "${1#/}" != "$1" ]; then
    [ -e "$1" ] && return 0
  elif command -v "$1" >/dev/null 2>&1; then
    return 0
  fi
  echo "== installing $2"
  install_package "$2"
}

need hyperfine hyperfine
need /usr/bin/time time
need openssl openssl
need curl curl
need cmake cmake
need ninja ninja-build
need objdump binutils
need ssh-keygen openssh-client
need /usr/include/benchmark/benchmark.h libbenchmark-dev

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# column FILE N: the Nth field of every line of FILE.
column() { awk -v n="$2" '{ print $n }' "$1"; }

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((40000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
# wait_for_port PORT: until something accepts connections there (10 s at most).
wait_for_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

work=$(mktemp -d)
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLARIN_BENCH=ON >/dev/null
ninja -C "$build" bench_read_records read_records_cold tls_setup root_setup_probe bench_world \
  pellarin pellarin-test pellarin_failing_allocator pellarin-fake-browser >/dev/null
bench=$build/bench
pellarin=$build/src/pellarin
pellarin_test=$build/src/pellarin-test

echo "== machine"
echo "nproc: $(nproc)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "memory: $(awk '/MemTotal/ { printf "%.1f GiB\n", $2 / 1048576 }' /proc/meminfo)"
echo "kernel: $(uname -r)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

section_records() {
  echo
  echo "== records: listRecords answer -> owned keys, in process"
  echo "-- warm (Google Benchmark, median of 5 repetitions)"
  "$bench/bench_read_records" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    2>/dev/null | grep -E '^(Benchmark|BM_.*_median)'

  local answer=$work/records-10000.json results=$work/cold.txt
  "$bench/read_records_cold" --write "$answer" 10000
  echo "-- cold: first pass of a fresh process, 10000 records ($(stat -c %s "$answer") bytes), median of $runs processes"
  : >"$results"
  for _ in $(seq "$runs"); do "$bench/read_records_cold" "$answer" >>"$results"; done
  printf '%-34s %8s %8s %8s %8s %12s\n' "" parse collect release total page-faults
  printf '%-34s %8s %8s %8s %8s %12s\n' "first pass (ms)" \
    "$(column "$results" 1 | median)" "$(column "$results" 2 | median)" "$(column "$results" 3 | median)" \
    "$(column "$results" 4 | median)" "$(column "$results" 5 | median)"
  printf '%-34s %8s %8s %8s %8s %12s\n' "second pass, same process (ms)" \
    "$(column "$results" 7 | median)" "$(column "$results" 8 | median)" "$(column "$results" 9 | median)" \
    "$(column "$results" 10 | median)" "$(column "$results" 11 | median)"
  # The same first pass with the allocator's memory on transparent huge pages:
  # a diagnosis of where the cold time goes, not a setting of the program.
  : >"$results"
  for _ in $(seq "$runs"); do
    GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$bench/read_records_cold" "$answer" >>"$results"
  done
  printf '%-34s %8s %8s %8s %8s %12s\n' "first pass, huge pages (ms)" \
    "$(column "$results" 1 | median)" "$(column "$results" 2 | median)" "$(column "$results" 3 | median)" \
    "$(column "$results" 4 | median)" "$(column "$results" 5 | median)"
}

section_startup() {
  echo
  echo "== startup: pellarin --version next to curl --version"
  hyperfine -N --style basic --warmup 10 --runs "$((runs * 2))" \
    "$pellarin --version" "curl --version" --export-json "$work/startup.json" >/dev/null
  report_hyperfine "$work/startup.json"
  # Each shared library costs every run its mapping and relocations (libm
  # alone about 400 KiB of akc's peak memory).
  echo "shared libraries pellarin needs itself: $(objdump -p "$pellarin" | awk '/NEEDED/ { printf "%s ", $2 }')"
}

# report_hyperfine JSON: median, mean and min of each command, in ms.
report_hyperfine() {
  awk 'BEGIN { RS = "\"command\": *\"" } NR > 1 {
         name = substr($0, 1, index($0, "\"") - 1)
         match($0, /"median": *[0-9.e-]+/); median = substr($0, RSTART, RLENGTH); sub(/.*: */, "", median)
         match($0, /"mean": *[0-9.e-]+/); mean = substr($0, RSTART, RLENGTH); sub(/.*: */, "", mean)
         match($0, /"min": *[0-9.e-]+/); min = substr($0, RSTART, RLENGTH); sub(/.*: */, "", min)
         printf "median %7.1f ms  mean %7.1f ms  min %7.1f ms  %s\n", median * 1000, mean * 1000, min * 1000, name
       }' "$1"
}

# hyperfine_medians JSON: each command's median in ms, one a line, in order.
hyperfine_medians() {
  grep -o '"median": *[0-9.e-]*' "$1" | awk '{ printf "%.1f\n", $2 * 1000 }'
}
# measure NAME COMMAND...: hyperfine over the commands, its report, and each
# command's median in ms, in order, in the caller's array `m`.
measure() {
  local name=$1
  shift
  hyperfine -N --style basic --warmup 5 --runs "$runs" "$@" --export-json "$work/$name.json" >/dev/null
  report_hyperfine "$work/$name.json"
  mapfile -t m < <(hyperfine_medians "$work/$name.json")
}
# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

section_tls() {
  echo
  echo "== tls: trusted roots set-up per process (two requests, each from a new client)"
  local dir=$work/tls port
  mkdir -p "$dir/hashed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" \
    -out "$dir/ca.pem" -days 2 -subj "/CN=bench test CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/server.key" \
    -out "$dir/server.csr" -subj "/CN=bench.test" 2>/dev/null
  printf 'subjectAltName=DNS:bench.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.pem" -days 2 -extfile "$dir/ext.cnf" 2>/dev/null
  # The system bundle with the test CA appended, and the system's hashed
  # folder with the test CA added: the same roots, in the two forms.
  cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" >"$dir/bundle.pem"
  find /etc/ssl/certs -maxdepth 1 -name '*.pem' -exec cp -L {} "$dir/hashed/" \;
  cp "$dir/ca.pem" "$dir/hashed/bench-test-ca.pem"
  openssl rehash "$dir/hashed" 2>/dev/null

  port=$(free_port)
  openssl s_server -quiet -www -accept "127.0.0.1:$port" -cert "$dir/server.pem" -key "$dir/server.key" \
    >/dev/null 2>&1 &
  server_pids+=($!)
  wait_for_port "$port"

  local mode roots results
  printf '%-11s %10s %10s %13s %12s %11s\n' mode first second "eager roots" "lazy roots" "lazy files"
  for mode in client no-roots hashed-dir bundle; do
    roots=
    [ $mode = bundle ] && roots=$dir/bundle.pem
    [ $mode = hashed-dir ] && roots=$dir/hashed
    results=$dir/$mode.txt
    : >"$results"
    for _ in $(seq "$runs"); do
      # "first second" from the program; the probe's "roots: eager N calls X
      # ms, lazy M files Y ms" on standard error.
      LD_PRELOAD=$bench/libroot_setup_probe.so "$bench/tls_setup" $mode https://bench.test/ \
        "::127.0.0.1:$port" "$dir/ca.pem" $roots 2>"$dir/probe.txt" | tr '\n' ' ' >>"$results"
      awk '/^roots:/ { print $3, $5, $8, $10 }' "$dir/probe.txt" >>"$results"
    done
    # Fields: first second eager-calls eager-ms lazy-files lazy-ms.
    printf '%-11s %7s ms %7s ms %10s ms %9s ms %11s\n' $mode "$(column "$results" 1 | median)" \
      "$(column "$results" 2 | median)" "$(column "$results" 4 | median)" \
      "$(column "$results" 6 | median)" "$(column "$results" 5 | median)"
  done
}

# start_world LOG: bench_world in the background, once; its description in LOG.
start_world() {
  if [ ! -e "$1" ]; then
    "$bench/bench_world" >"$1" 2>&1 &
    server_pids+=($!)
  fi
  # Making the compressed answers takes a few seconds.
  local i
  for i in $(seq 600); do grep -q '^ready' "$1" && break; sleep 0.1; done
  grep -q '^ready' "$1" || { cat "$1" >&2; return 1; }
}

section_akc() {
  echo
  echo "== akc end to end on loopback (bench_world), next to curl making the same HTTP requests"
  local log=$work/world.log
  start_world "$log"

  local plc pds https ca alice_did many_did packed_did tls_did
  plc=$(awk '/^PLC directory/ { print $3 }' "$log")
  pds=$(awk '/^PDS/ { print $2 }' "$log")
  https=$(awk '/^HTTPS hosts/ { print $3 }' "$log")
  ca=$(awk '/^CA certificate/ { print $3 }' "$log")
  alice_did=$(awk '$2 == "alice.pellarin.test" { print $3 }' "$log")
  many_did=$(awk '$2 == "many.pellarin.test" { print $3 }' "$log")
  packed_did=$(awk '$2 == "packed.pellarin.test" { print $3 }' "$log")
  tls_did=$(awk '$2 == "tls.pellarin.test" { print $3 }' "$log")
  local list=xrpc/com.atproto.repo.listRecords?collection=vell.tarvo.sshKey
  local akc10="$pellarin_test akc -u alice -m alice=alice.pellarin.test"
  local akc1000="$pellarin_test akc -u alice -m alice=many.pellarin.test"
  local akc_packed="$pellarin_test akc -u alice -m alice=packed.pellarin.test"
  local akc_tls="$pellarin_test akc -u alice -m alice=tls.pellarin.test"
  # curl makes the HTTP requests only (the DNS TXT lookup is not its job),
  # asking for gzip as akc does, so that both get the same answers.
  local curl="curl -s -H Accept-Encoding:gzip --compressed -o /dev/null -o /dev/null"
  local curl10="$curl ${plc}${alice_did} $pds/$list&repo=alice.pellarin.test"
  local curl1000="$curl ${plc}${many_did} $pds/$list&repo=many.pellarin.test"
  local curl_packed="$curl ${plc}${packed_did} $pds/$list&repo=packed.pellarin.test"
  local curl_tls="$curl --cacert $ca --connect-to ::${https} https://tls.pellarin.test/.well-known/atproto-did"
  curl_tls+=" https://pds.pellarin.test/$list&repo=tls.pellarin.test"
  # The same with the PLC request akc makes between the two, in the middle;
  # curl -o takes the outputs in order, so one more is added.
  local curl_tls3="$curl -o /dev/null --cacert $ca --connect-to ::${https}"
  curl_tls3+=" https://tls.pellarin.test/.well-known/atproto-did ${plc}${tls_did}"
  curl_tls3+=" https://pds.pellarin.test/$list&repo=tls.pellarin.test"

  echo "keys printed: $($akc10 | wc -l), $($akc1000 | wc -l), $($akc_packed | wc -l), $($akc_tls | wc -l)" \
    "(10, 1000, 1000, 10 expected)"
  local m
  measure akc "$akc10" "$curl10" "$akc1000" "$curl1000"
  echo "akc / curl, 10 keys: $(ratio "${m[0]}" "${m[1]}") (target <= 1.25)"
  echo "akc 1000 keys / akc 10 keys: $(ratio "${m[2]}" "${m[0]}") (target <= 1.5)"
  echo "-- 1000 keys, the answer compressed once ahead (no per-request compression in the fake PDS)"
  measure akc-packed "$akc10" "$akc_packed" "$curl_packed"
  echo "akc 1000 keys (packed) / akc 10 keys: $(ratio "${m[1]}" "${m[0]}") (target <= 1.5)"
  echo "-- two TLS hosts (HTTPS well-known, HTTPS PDS; akc's PLC request stays plain HTTP)"
  measure akc-tls "$akc_tls" "$curl_tls" "$curl_tls3"
  echo "akc / curl, two TLS hosts: $(ratio "${m[0]}" "${m[1]}") (target <= 1.00)"
  echo "akc / curl with akc's PLC request too: $(ratio "${m[0]}" "${m[2]}")"
  echo "-- the same commands interleaved, one run of each per round ($runs rounds)"
  "$repo/bench/interleave.sh" "$runs" "$akc10" "$curl10" "$akc1000" "$curl1000" "$akc_packed" "$curl_packed" \
    "$akc_tls" "$curl_tls" "$curl_tls3"

  echo "-- peak resident memory (/usr/bin/time -v), median and largest of $runs runs"
  local name command results
  for name in akc10 akc1000 akc_packed akc_tls curl10; do
    command=${!name}
    results=$work/rss-$name.txt
    : >"$results"
    for _ in $(seq "$runs"); do
      /usr/bin/time -v $command 2>&1 >/dev/null | awk '/Maximum resident/ { print $6 }' >>"$results"
    done
    printf '%-10s median %6s KiB  largest %6s KiB\n' $name "$(median <"$results")" "$(sort -g "$results" | tail -1)"
  done
}

# hostile_case NAME COMMAND...: peak resident memory of COMMAND over $runs
# runs (median and largest), and what its last run printed and exited with.
hostile_case() {
  local name=$1 results=$work/rss-hostile-$1.txt out=$work/out-hostile-$1.txt err=$work/err-hostile-$1.txt
  local status
  shift
  : >"$results"
  for _ in $(seq "$runs"); do
    status=0
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$out" 2>"$err" || status=$?
    awk '/Maximum resident/ { print $6 }' "$work/time.txt" >>"$results"
  done
  printf '%-13s median %7s KiB  largest %7s KiB  stdout %8s bytes  stderr %8s bytes  exit %s\n' "$name" \
    "$(median <"$results")" "$(sort -g "$results" | tail -1)" "$(stat -c %s "$out")" "$(stat -c %s "$err")" \
    "$status"
}

# limited_case NAME COMMAND...: COMMAND run once with at most 300,000 KiB of
# address space (ulimit -v): its exit status, whether a signal ended it, its
# peak resident memory and the last line of its standard error (cut to 200
# characters, control characters shown).
limited_case() {
  local name=$1 err=$work/err-limited-$1.txt times=$work/time-limited.txt status signal
  shift
  status=0
  (ulimit -v 300000 && exec /usr/bin/time -v -o "$times" "$@") >/dev/null 2>"$err" || status=$?
  signal=$(awk '/Command terminated by signal/ { print "signal " $5 }' "$times")
  [ -n "$signal" ] && status=- || status=$(awk '/Exit status/ { print $3 }' "$times")
  printf '%-15s exit %3s  %-9s  peak %7s KiB  stderr %8s bytes, last line: %s\n' "$name" \
    "$status" "${signal:-no signal}" \
    "$(awk '/Maximum resident/ { print $6 }' "$times")" "$(stat -c %s "$err")" \
    "$(tail -n 1 "$err" | cut -c 1-200 | cat -v)"
}

section_hostile() {
  echo
  echo "== akc against hostile answers (bench_world): peak resident memory, median and largest of $runs runs"
  start_world "$work/world.log"
  local program=${BENCH_HOSTILE_PELLARIN_TEST:-$pellarin_test}
  [ "$program" = "$pellarin_test" ] || echo "pellarin-test: $program"
  local handle
  for handle in alice endless bomb huge bloated; do
    hostile_case $handle "$program" akc -u alice -m "alice=$handle.pellarin.test"
  done
  echo "(alice is the ordinary 10-key account; each hostile one must print nothing; target <= 40 MB)"
  echo "-- answers of tiny JSON values, just under 8 MiB"
  for handle in zeros texts members minimal padded-aka padded-extra errobj; do
    hostile_case $handle "$program" akc -u alice -m "alice=$handle.pellarin.test"
  done
  # The login of put -p: createSession answered with 8 MiB of "[".
  [ -e "$work/key.pub" ] || ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/key"
  hostile_case put-deep "$program" put -a deep.pellarin.test -p x -n n -k "$work/key.pub"
  echo "(target <= 40 MB each; the failure goes to stderr, a few hundred bytes)"

  echo "-- answers that are one long token, just under 8 MiB"
  # Each command as NAME|ARGUMENTS; the OAuth logins fail before a browser is
  # needed, and BROWSER=true opens none if one were.
  (exec 3<>/dev/tcp/127.0.0.1/4000) 2>/dev/null &&
    echo "warning: something listens on 127.0.0.1:4000, where the OAuth login must listen" >&2
  local store=$work/oauth-store.json
  local long_cases=(
    "long-number|akc -u alice -m alice=long-number.pellarin.test"
    "long-control|akc -u alice -m alice=long-control.pellarin.test"
    "long-text|akc -u alice -m alice=long-text.pellarin.test"
    "put-p-login|put -a long-login.pellarin.test -p x -n n -k $work/key.pub"
    "put-o-meta|--store $store put -a long-resource.pellarin.test -o -n n -k $work/key.pub"
    "get-o-meta|--store $store get -a long-resource.pellarin.test -o"
    "put-o-par-400|--store $store put -a long-par-error.pellarin.test -o -n n -k $work/key.pub"
    "put-o-par-201|--store $store put -a long-par.pellarin.test -o -n n -k $work/key.pub"
  )
  local entry arguments
  for entry in "${long_cases[@]}"; do
    read -r -a arguments <<<"${entry#*|}"
    hostile_case "${entry%%|*}" env BROWSER=true "$program" "${arguments[@]}"
  done
  echo "(target <= 40 MB each; at most 8 KiB on stderr; the OAuth logins print where they listen)"
  echo "-- the same once each with ulimit -v 300000 (alice for reference): a failure line, no signal"
  limited_case alice "$program" akc -u alice -m alice=alice.pellarin.test
  for entry in "${long_cases[@]}"; do
    read -r -a arguments <<<"${entry#*|}"
    limited_case "${entry%%|*}" env BROWSER=true "$program" "${arguments[@]}"
  done
}

# sweep_one NAME N: one run of the sweep command NAME (its arguments, one a
# line, in $sweep/NAME/command, @STORE@ for a fresh session store) with the
# N-th allocation refused, judged; prints "N<TAB>class<TAB>detail", the class
# one of correct, oom, other, signal, hang. Runs in xargs' children, so it reads
# exported variables only.
sweep_one() {
  local name=$1 n=$2
  local dir=$sweep/$1 out=$sweep/$1/out.$2 err=$sweep/$1/err.$2 store=$sweep/$1/store.$2
  local status class detail arguments argument
  mkdir -p "$store"
  cp "$sweep/store.json" "$store/store.json"
  arguments=()
  while IFS= read -r argument; do arguments+=("${argument//@STORE@/$store/store.json}"); done <"$dir/command"
  # The allocator reads its variables in the first program it is loaded in:
  # not timeout, but pellarin-test. A login that finds port 4000 taken (by
  # another program on this machine: tests, a login) is tried again.
  local tries
  for tries in 1 2 3 4 5; do
    status=0
    timeout -k 5 "$sweep_time_limit" env LD_PRELOAD="$sweep_allocator" PELLARIN_TEST_FAIL_ALLOCATION_NUMBER="$n" \
      BROWSER="$sweep_browser" "$sweep_program" "${arguments[@]}" </dev/null >"$out" 2>"$err" || status=$?
    [ "$(cat "$err")" = "Could not start server: Address already in use (os error 98)" ] || break
    sleep 2
  done
  if [ "$status" -eq 124 ]; then
    class=hang
  elif [ "$status" -gt 128 ]; then
    class=signal detail=$(kill -l $((status - 128)))
  elif [ "$status" -eq 0 ] && [ ! -s "$err" ] && sweep_output_fits "$dir" "$out" whole; then
    class=correct
  elif [ "$status" -eq 101 ] && cmp -s "$err" "$sweep/oom.txt" && sweep_output_fits "$dir" "$out" start; then
    class=oom
  else
    class=other
    detail="status $status: $(head -c 300 "$err" | cat -v | awk '{ printf "%s\\n", $0 }')"
    sweep_output_fits "$dir" "$out" start || detail+=" (stdout: $(head -c 200 "$out" | cat -v | tr '\n' '|'))"
  fi
  # A store's temporary files are named .store.json.XXXXXX.
  if [ -n "$(find "$store" -name '.store.json.*' -print -quit)" ]; then
    [ "$class" = correct ] || [ "$class" = oom ] && class=other
    detail+=" (a temporary file of the store was left)"
  fi
  case $class in correct | oom) rm -f "$out" "$err" ;; esac
  rm -rf "$store"
  printf '%s\t%s\t%s\n' "$n" "$class" "$detail"
}
# sweep_output_fits DIR OUT whole|start: OUT is the command's whole output
# ($DIR/expected), or a beginning of it. akc must print nothing or everything;
# the OAuth login's address (line 3) differs from run to run.
sweep_output_fits() {
  local expected=$1/expected actual=$2 size
  if [ -e "$1/address-varies" ]; then
    actual=$2.shown
    sed '3s/.*/ADDRESS/' "$2" >"$actual"
  fi
  size=$(stat -c %s "$actual")
  if [ "$3" = whole ]; then
    cmp -s "$actual" "$expected"
  elif [ -e "$1/all-or-nothing" ]; then
    [ "$size" -eq 0 ]
  else
    [ "$size" -le "$(stat -c %s "$expected")" ] && cmp -s -n "$size" "$actual" "$expected"
  fi
}

# sweep_command NAME PARALLEL ARGUMENTS...: refuses each allocation of an
# ordinary run of pellarin-test ARGUMENTS in turn, one per run, and prints
# the outcome's counts.
sweep_command() {
  local name=$1 parallel=$2 dir=$sweep/$1 count
  shift 2
  mkdir -p "$dir"
  printf '%s\n' "$@" >"$dir/command"
  # The ordinary run, counted: its output is the expected one.
  cp "$sweep/store.json" "$sweep/count-store.json"
  local arguments=("${@//@STORE@/$sweep/count-store.json}")
  env LD_PRELOAD="$sweep_allocator" PELLARIN_TEST_COUNT_ALLOCATIONS_TO="$dir/count" BROWSER="$sweep_browser" \
    "$sweep_program" "${arguments[@]}" </dev/null >"$dir/expected" 2>"$dir/expected-err"
  if [ -s "$dir/expected-err" ] || [ ! -s "$dir/count" ]; then
    echo "$name: the ordinary run failed: $(head -c 300 "$dir/expected-err")"
    return
  fi
  [ -e "$dir/address-varies" ] && sed -i '3s/.*/ADDRESS/' "$dir/expected"
  count=$(cat "$dir/count")
  local started=$SECONDS
  seq 1 "$sweep_step" "$count" | xargs -P "$parallel" -I{} bash -c 'sweep_one "$1" "$2"' _ "$name" {} \
    >"$dir/results.txt"
  printf '%-7s %6s allocations, %6s runs in %4s s: %6s correct, %6s out of memory, %4s other, %4s signals, %4s hangs\n' \
    "$name" "$count" "$(wc -l <"$dir/results.txt")" $((SECONDS - started)) \
    "$(grep -c $'\tcorrect\t' "$dir/results.txt")" "$(grep -c $'\toom\t' "$dir/results.txt")" \
    "$(grep -c $'\tother\t' "$dir/results.txt")" "$(grep -c $'\tsignal\t' "$dir/results.txt")" \
    "$(grep -c $'\thang\t' "$dir/results.txt")"
  # Each other text, signal and hang with its count and the first refused
  # allocations that led to it.
  awk -F '\t' '$2 != "correct" && $2 != "oom" {
      key = $2 ": " $3; if (!(key in runs)) order[++kinds] = key
      runs[key]++; if (runs[key] <= 8) where[key] = where[key] " " $1
    }
    END { for (i = 1; i <= kinds; i++) printf "  %5d x %s  (N =%s%s)\n", runs[order[i]], order[i], where[order[i]], (runs[order[i]] > 8 ? " ..." : "") }' \
    "$dir/results.txt" | cut -c 1-600
}

section_sweep() {
  echo
  echo "== sweep: the allocations of a run refused one at a time, one per run (bench_world)"
  start_world "$work/world.log"
  (exec 3<>/dev/tcp/127.0.0.1/4000) 2>/dev/null &&
    echo "warning: something listens on 127.0.0.1:4000, where the OAuth login must listen" >&2
  export sweep=$work/sweep sweep_program=$pellarin_test sweep_time_limit=20
  export sweep_allocator=$build/tests/support/libpellarin_failing_allocator.so
  export sweep_browser=$build/tests/fakes/pellarin-fake-browser sweep_step=${BENCH_SWEEP_STEP:-1}
  export -f sweep_one sweep_output_fits
  mkdir -p "$sweep"
  printf 'out of memory\n' >"$sweep/oom.txt"
  [ -e "$work/key.pub" ] || ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/key"
  # A store as a login leaves it (a pending authorization and a session),
  # copied afresh for each run.
  BROWSER=$sweep_browser "$pellarin_test" --store "$sweep/store.json" get -a alice.pellarin.test -o \
    </dev/null >/dev/null 2>&1
  local cpus
  cpus=$(nproc)
  local which="every allocation"
  [ "$sweep_step" -eq 1 ] || which="allocations 1, $((1 + sweep_step)), $((1 + 2 * sweep_step)) ..."
  echo "$which of each command refused in turn; a run of $sweep_time_limit s is a hang; out of memory:" \
    "status 101 and exactly that line"
  # akc prints all the keys or none.
  mkdir -p "$sweep/akc" && touch "$sweep/akc/all-or-nothing"
  sweep_command akc "$cpus" akc -u alice -m alice=tls.pellarin.test
  sweep_command get "$cpus" get -a alice.pellarin.test
  sweep_command put-p "$cpus" --store @STORE@ put -a alice.pellarin.test -p abcd-efgh-ijkl-mnop -n n \
    -k "$work/key.pub"
  # One login at a time: each listens on 127.0.0.1:4000.
  mkdir -p "$sweep/put-o" && touch "$sweep/put-o/address-varies"
  sweep_command put-o 1 --store @STORE@ put -a alice.pellarin.test -o -n n -k "$work/key.pub"
}

for section in "${sections[@]}"; do
  case $section in
    records | startup | tls | akc | hostile | sweep) "section_$section" ;;
    *) echo "unknown section: $section (records, startup, tls, akc, hostile, sweep)" >&2; exit 2 ;;
  esac
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
