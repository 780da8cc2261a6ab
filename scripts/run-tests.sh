#!/usr/bin/env bash
# Runs every test of a configured build, then the project's own code again under
# AddressSanitizer and UBSan unless VELTO_SANITIZE_TESTS=0.
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

if [ "${VELTO_SANITIZE_TESTS:-1}" = "1" ]; then
  asan=build-asan
  cmake -S . -B "$asan" -G Ninja -DVELTO_SANITIZE=ON -DVELTO_BENCHMARKS=OFF >/dev/null
  cmake --build "$asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 900 -LE no_sanitize
fi

if [ "${VELTO_FUZZ_TESTS:-1}" = "1" ]; then
  ./scripts/fuzz.sh "${VELTO_FUZZ_SECONDS:-20}"
fi
