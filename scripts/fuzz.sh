#!/usr/bin/env bash
# Builds every libFuzzer target with clang (in build-fuzz) and runs each one briefly.
# Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
seconds=${1:-20}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVELTO_FUZZ=ON -DVELTO_BENCHMARKS=OFF >/dev/null
targets=()
while IFS='|' read -r name corpus; do
  [ -n "$name" ] && targets+=("$name|$corpus")
done < "$dir/fuzz-targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
names=()
for t in "${targets[@]}"; do names+=("${t%%|*}"); done
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"
for t in "${targets[@]}"; do
  name=${t%%|*}
  corpus=${t#*|}
  work=$(mktemp -d)
  [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  "$dir/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -3
  rm -rf "$work"
done
echo "fuzz: every target ran without a crash"
