#!/usr/bin/env bash
# Regenerates the built-in chimes in sounds/ with sox: two short notes for each theme, rising
# for the start chime and falling for the stop chime.
set -euo pipefail
cd "$(dirname "$0")/sounds"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
note() {  # note <out> <seconds> <wave> <frequency> <fade-in> <fade-out>
  sox -n -r 22050 -c 1 -b 16 "$1" synth "$2" "$3" "$4" fade q "$5" "$2" "$6" vol 0.5
}
make_theme() {  # make_theme <name> <wave> <low> <high> <length> <fade-in> <fade-out>
  local name=$1 wave=$2 low=$3 high=$4 len=$5 in=$6 out=$7
  note "$tmp/low.wav" "$len" "$wave" "$low" "$in" "$out"
  note "$tmp/high.wav" "$len" "$wave" "$high" "$in" "$out"
  sox "$tmp/low.wav" "$tmp/high.wav" "${name}_start.wav"
  sox "$tmp/high.wav" "$tmp/low.wav" "${name}_stop.wav"
}
make_theme marimba sine 659.25 880 0.12 0.003 0.11
make_theme pop sine 523.25 1046.5 0.06 0.002 0.05
make_theme soft triangle 440 554.37 0.16 0.04 0.12
