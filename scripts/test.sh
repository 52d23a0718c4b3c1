#!/usr/bin/env bash
# Sets up, builds and runs every test. Presets to run may be named (default, asan,
# tsan, fuzz); with none, the default build is tested. The fuzz preset builds the
# libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 10),
# starting from its seed folder tests/<folder>/corpus/<name>/ when there is one.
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
  if [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done
