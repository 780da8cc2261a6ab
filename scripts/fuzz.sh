#!/usr/bin/env bash
# Builds every libFuzzer target with clang (in build-fuzz) and runs each one briefly, as many at
# once as there are cores. A crashing target's output is printed in full and fails the run.
# Usage: scripts/fuzz.sh [--build-only | --run-only] [seconds per target, default 20]
# JOBS sets how many compiles and fuzzers run at once (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --run-only) mode=run; shift ;;
esac
seconds=${1:-20}
jobs=${JOBS:-$(nproc)}
dir=build-fuzz

if [ "$mode" != run ]; then
  # Line tables are enough for the reports' stacks and cost far less to compile than full debug
  # information. No precompiled headers: clang's are named by absolute path in every compile line,
  # so ccache could reuse nothing from a clone in another folder (with them, a rebuild with a full
  # cache took 113 s on 8 cores, without them 19 s; a build with an empty cache takes 7 % longer).
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVELTO_FUZZ=ON -DVELTO_PCH=OFF -DVELTO_BENCHMARKS=OFF \
    -DVELTO_DEBUG_INFO=lines >/dev/null
fi
targets=()
while IFS='|' read -r name corpus; do
  [ -n "$name" ] && targets+=("$name|$corpus")
done < "$dir/fuzz-targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
if [ "$mode" != run ]; then
  names=()
  for t in "${targets[@]}"; do names+=("${t%%|*}"); done
  cmake --build "$dir" -j "$jobs" --target "${names[@]}"
fi
[ "$mode" = build ] && exit 0

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# run_one NAME CORPUS: fuzzes one target in a copy of its seeds; its output goes to its log.
run_one() {
  local name=$1 corpus=$2 work="$logs/$1.corpus"
  mkdir -p "$work"
  [ -n "$corpus" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  "$dir/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$logs/$name-" "$work" > "$logs/$name.log" 2>&1
}
declare -A running=()  # pid -> target name
failed=()
# wait_one: waits for any running fuzzer to end and notes it when it failed.
wait_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  [ "$status" -eq 0 ] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  name=${t%%|*}
  [ ${#running[@]} -ge "$jobs" ] && wait_one
  echo "fuzz: $name for ${seconds}s"
  run_one "$name" "${t#*|}" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

for t in "${targets[@]}"; do
  name=${t%%|*}
  runs=$(grep -E '^stat::number_of_executed_units' "$logs/$name.log" | awk '{print $2}')
  echo "fuzz: $name: ${runs:-no} runs"
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name failed:"
    cat "$logs/$name.log"
    for crash in "$logs/$name"-*; do
      [ -e "$crash" ] || continue
      mkdir -p "$dir/crashes"
      cp "$crash" "$dir/crashes/"
      echo "fuzz: input kept as $dir/crashes/$(basename "$crash")"
    done
  done
  exit 1
fi
echo "fuzz: every target ran without a crash"
