#!/usr/bin/env bash
# Runs every test of a configured build; then clang's check of the lock annotations; then the
# project's own code again under
# AddressSanitizer and UBSan (VELTO_SANITIZE_TESTS=1/0; by default on machines with 4 cores or
# more); then every fuzz target briefly (VELTO_FUZZ_TESTS=0 skips, VELTO_FUZZ_SECONDS per target).
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The lock annotations, checked by clang (VELTO_THREAD_SAFETY_CHECK=0 skips).
if [ "${VELTO_THREAD_SAFETY_CHECK:-1}" = "1" ]; then
  cmake --build "$build" --target velto_thread_safety_check
fi

# The sanitized run doubles the build; on small machines it is skipped unless asked for.
default_sanitize=1
[ "$jobs" -ge 4 ] || default_sanitize=0
if [ "${VELTO_SANITIZE_TESTS:-$default_sanitize}" = "1" ]; then
  asan=build-asan
  cmake -S . -B "$asan" -G Ninja -DVELTO_SANITIZE=ON -DVELTO_BENCHMARKS=OFF >/dev/null
  cmake --build "$asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 -LE no_sanitize
fi

if [ "${VELTO_FUZZ_TESTS:-1}" = "1" ]; then
  ./scripts/fuzz.sh "${VELTO_FUZZ_SECONDS:-10}"
fi
