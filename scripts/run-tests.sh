#!/usr/bin/env bash
# The whole check, as `make test` and CI run it: install what is missing, build, run every test,
# check the lock annotations with clang, run the tests again under AddressSanitizer and UBSan
# where the machine has the cores for it, then run every fuzz target briefly. The time of each
# stage is printed at the end, also when one fails.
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
    printf '  %-28s %5d s %6d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_cpu[$i]}"
    total=$((total + stage_seconds[i]))
    total_cpu=$((total_cpu + stage_cpu[i]))
  done
  printf '  %-28s %5d s %6d s\n' "total" "$total" "$total_cpu"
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

stage_begin install
./scripts/install.sh
stage_end

stage_begin build
# shellcheck disable=SC2086  # CMAKE_FLAGS holds several options
cmake -S . -B "$build" -G Ninja -DVELTO_DEBUG_INFO="${VELTO_DEBUG_INFO:-none}" ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs"
stage_end

stage_begin tests
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
stage_end

if [ "${VELTO_THREAD_SAFETY_CHECK:-1}" = "1" ]; then
  stage_begin "lock check"
  cmake --build "$build" --target velto_thread_safety_check
  stage_end
else
  stage_skip "lock check" "VELTO_THREAD_SAFETY_CHECK=0"
fi

# The sanitized build is a second build of the whole project; on small machines it would take
# more than the rest of the run together, so it is skipped there unless asked for.
default_sanitize=1
[ "$jobs" -ge 4 ] || default_sanitize=0
if [ "${VELTO_SANITIZE_TESTS:-$default_sanitize}" = "1" ]; then
  asan=build-asan
  stage_begin "sanitizer build"
  cmake -S . -B "$asan" -G Ninja -DVELTO_SANITIZE=ON -DVELTO_BENCHMARKS=OFF -DVELTO_DEBUG_INFO=lines >/dev/null
  cmake --build "$asan" -j "$jobs"
  stage_end
  stage_begin "sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 -LE no_sanitize
  stage_end
else
  stage_skip "sanitizer" "fewer than 4 cores"
fi

if [ "${VELTO_FUZZ_TESTS:-1}" = "1" ]; then
  stage_begin "fuzz build"
  JOBS=$jobs ./scripts/fuzz.sh --build-only
  stage_end
  stage_begin "fuzz run"
  JOBS=$jobs ./scripts/fuzz.sh --run-only "${VELTO_FUZZ_SECONDS:-10}"
  stage_end
else
  stage_skip "fuzz" "VELTO_FUZZ_TESTS=0"
fi
