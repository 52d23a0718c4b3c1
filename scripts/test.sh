#!/usr/bin/env bash
# Sets up, builds and runs every test. Presets to run may be named (default, asan,
# tsan); with none, the default build is tested.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default)
jobs=$(nproc)

export LC_ALL=C.UTF-8
for preset in "${presets[@]}"; do
  echo "== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
