#!/usr/bin/env bash
# Builds and runs every benchmark, then prints a short table of the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
out=build/default/bench-results
mkdir -p "$out"
for b in build/default/bench/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  "$b" --benchmark_format=json --benchmark_out="$out/$name.json" --benchmark_out_format=json \
       --benchmark_min_time=0.2 >/dev/null
done
python3 scripts/bench_table.py "$out"/*.json
