#!/usr/bin/env bash
# The whole check, as `make test` and CI run it: install what is missing, build, run every test
# (the engine's twice: the second time on its AVX2 paths), check the lock annotations with clang,
# run the tests again under AddressSanitizer and UBSan where the machine has the cores for it,
# then run every fuzz target briefly (the lock check and the fuzz build run beside the tests). The
# time of each stage is printed at the end, also when one fails.
#
# Usage: scripts/run-tests.sh [build folder, default build]
# Environment:
#   VELTO_SANITIZE_TESTS=1/0  the sanitizer stage (default: on with 4 cores or more)
#   VELTO_THREAD_SAFETY_CHECK=0  skips clang's check of the lock annotations
#   VELTO_FUZZ_TESTS=0        skips the fuzz stage; VELTO_FUZZ_SECONDS per target (default 10)
#   VELTO_DEBUG_INFO          debug information of the plain build (default none, see CMakeLists.txt)
#   CMAKE_FLAGS               more options for the plain build's configuration
#   JOBS                      parallel compiles and tests (default: the cores this process may use)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}

stage_names=()
stage_seconds=()
stage_cpu=()
stage_start=0
stage_cpu_start=0
current=""
# CPU seconds used so far by the finished commands of this script (and everything they waited
# for): a stage's CPU time tells what it costs on a machine of any size, where its wall time on a
# shared machine says little.
times_file=$(mktemp)
cpu_ms=0
# Sets cpu_ms. `times` runs in this shell itself (a subshell would count only its own children).
child_cpu() {
  local user sys
  times > "$times_file"
  read -r user sys < <(tail -n 1 "$times_file")
  cpu_ms=$(awk -v u="$user" -v s="$sys" 'function sec(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
                                         BEGIN { printf "%d", (sec(u) + sec(s)) * 1000 }')
}
report() {
  local status=$?
  stop_beside
  if [ -n "$current" ]; then
    stage_names+=("$current (failed)")
    stage_seconds+=($((SECONDS - stage_start)))
    child_cpu
    stage_cpu+=($(((cpu_ms - stage_cpu_start) / 1000)))
  fi
  rm -f "$times_file"
  echo
  echo "Stage times on $jobs cores (wall, CPU):"
  local total=0 total_cpu=0 i
  for i in "${!stage_names[@]}"; do
    printf '  %-40s %5d s %6d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_cpu[$i]}"
    # A stage run beside others adds its CPU time, not its wall time.
    [[ "${stage_names[$i]}" == *"(beside)"* ]] || total=$((total + stage_seconds[i]))
    total_cpu=$((total_cpu + stage_cpu[i]))
  done
  printf '  %-40s %5d s %6d s\n' "total" "$total" "$total_cpu"
  exit "$status"
}
trap report EXIT
stage_begin() {
  current=$1
  stage_start=$SECONDS
  child_cpu
  stage_cpu_start=$cpu_ms
  echo "== $1"
}
stage_end() {
  stage_names+=("$current")
  stage_seconds+=($((SECONDS - stage_start)))
  child_cpu
  stage_cpu+=($(((cpu_ms - stage_cpu_start) / 1000)))
  current=""
}
stage_skip() {
  stage_names+=("$1 (skipped: $2)")
  stage_seconds+=(0)
  stage_cpu+=(0)
}

# The lock check and the fuzz build need no test to have run, and the tests leave most cores idle
# (they wait on child processes, sockets and timers): both run beside the tests and the sanitizer
# stage at a lower priority, and are waited for before the fuzzers run.
thread_check=${VELTO_THREAD_SAFETY_CHECK:-1}
fuzz=${VELTO_FUZZ_TESTS:-1}
beside_pid=""
beside_log=$(mktemp)
beside_times=$(mktemp)
beside_status=$(mktemp)
beside_lock=$(mktemp)
# run_beside: the background job; notes each finished step as "name|wall|cpu" in $beside_times.
# It runs where `set -e` does not hold, so each step's failure is returned by hand.
run_beside() {
  times_file=$(mktemp)  # its own: the foreground's is in use
  local start cpu_start
  if [ "$thread_check" = 1 ]; then
    start=$SECONDS; child_cpu; cpu_start=$cpu_ms
    nice -n 10 cmake --build "$build" --target velto_thread_safety_check || return
    child_cpu; echo "lock check|$((SECONDS - start))|$(((cpu_ms - cpu_start) / 1000))" >> "$beside_times"
  fi
  if [ "$fuzz" = 1 ]; then
    start=$SECONDS; child_cpu; cpu_start=$cpu_ms
    JOBS=$jobs nice -n 10 ./scripts/fuzz.sh --build-only || return
    child_cpu; echo "fuzz build|$((SECONDS - start))|$(((cpu_ms - cpu_start) / 1000))" >> "$beside_times"
  fi
  rm -f "$times_file"
}
# The job is not this shell's child: bash counts a child's CPU time in whichever stage it happens
# to reap it. It holds a lock on $beside_lock for as long as it (or anything it started) runs,
# taken before this shell goes on, so waiting for it is taking the lock.
start_beside() {
  [ "$thread_check" = 1 ] || [ "$fuzz" = 1 ] || return 0
  echo "== lock check and fuzz build, beside the tests (output follows when they end)"
  beside_pid=$(
    set -m  # its own process group, so a failed run can stop all of it
    exec 9> "$beside_lock"
    flock 9
    (
      status=0
      run_beside > "$beside_log" 2>&1 || status=$?
      echo "$status" > "$beside_status"
    ) > /dev/null 2>&1 &
    echo $!
  )
}
wait_beside() {
  [ -n "$beside_pid" ] || return 0
  stage_begin "waiting for the lock check and fuzz build"
  local status name wall cpu
  flock "$beside_lock" true
  beside_pid=""
  status=$(cat "$beside_status")
  cat "$beside_log"
  stage_end
  while IFS='|' read -r name wall cpu; do
    stage_names+=("$name (beside)")
    stage_seconds+=("$wall")
    stage_cpu+=("$cpu")
  done < "$beside_times"
  if [ "${status:-1}" != 0 ]; then
    echo "The lock check or the fuzz build failed (output above)."
    exit 1
  fi
}
# stop_beside: a failed stage ends the run; the background job goes with it.
stop_beside() {
  if [ -n "$beside_pid" ]; then
    kill -- -"$beside_pid" 2> /dev/null || true
    flock "$beside_lock" true
    beside_pid=""
  fi
  rm -f "$beside_log" "$beside_times" "$beside_status" "$beside_lock"
}

stage_begin install
./scripts/install.sh
stage_end

stage_begin build
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several options
cmake -S . -B "$build" -G Ninja -DVELTO_DEBUG_INFO="${VELTO_DEBUG_INFO:-none}" ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs"
stage_end

start_beside

stage_begin tests
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
stage_end

# The engine's kernels take their AVX-512 and VNNI forms where the CPU has them; its tests run
# again on the AVX2 forms, so a machine with AVX-512 also checks what an AVX2-only CPU runs (on
# an AVX2-only CPU the second run takes the same paths).
stage_begin "engine tests on the AVX2 paths"
TRANSCRIBE_NO_AVX512=1 ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -L '^engine$'
stage_end
[ "$thread_check" = 1 ] || stage_skip "lock check" "VELTO_THREAD_SAFETY_CHECK=0"

# The sanitized build is a second build of the whole project; on small machines it would take
# more than the rest of the run together, so it is skipped there unless asked for.
default_sanitize=1
[ "$jobs" -ge 4 ] || default_sanitize=0
if [ "${VELTO_SANITIZE_TESTS:-$default_sanitize}" = "1" ]; then
  asan=build-asan
  stage_begin "sanitizer build"
  # clang compiles the instrumented code with about a quarter less CPU time than GCC, and checks
  # the lock annotations as it goes. No precompiled headers: clang's are named by absolute path
  # in every compile line, so ccache could not reuse a build made in another folder.
  CC=clang CXX=clang++ cmake -S . -B "$asan" -G Ninja -DVELTO_SANITIZE=ON -DVELTO_BENCHMARKS=OFF \
    -DVELTO_DEBUG_INFO=lines -DVELTO_PCH=OFF >/dev/null
  cmake --build "$asan" -j "$jobs"
  stage_end
  stage_begin "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 -LE no_sanitize
  stage_end
else
  stage_skip "sanitizer" "fewer than 4 cores"
fi

wait_beside
if [ "$fuzz" = "1" ]; then
  stage_begin "fuzz run"
  JOBS=$jobs ./scripts/fuzz.sh --run-only "${VELTO_FUZZ_SECONDS:-10}"
  stage_end
else
  stage_skip "fuzz" "VELTO_FUZZ_TESTS=0"
fi
