#!/usr/bin/env bash
# Runs every built libFuzzer target for the given number of seconds (default 10)
# on a scratch copy of its seed folder; stops at the first crash it finds. One
# input running past two minutes counts as a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
found=0
for f in build/fuzz/tests/fuzz_*; do
  [ -x "$f" ] || continue
  name=${f##*/fuzz_}
  work=$(mktemp -d)
  seeds=$(find tests -path "*/corpus/$name" -type d | head -1)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== fuzz $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -timeout=120 -print_final_stats=0 -artifact_prefix="$work/" "$work" 2>"$work.log" || {
    tail -40 "$work.log"; echo "fuzz $name: crash, input kept in $work"; exit 1; }
  rm -rf "$work" "$work.log"
  found=$((found + 1))
done
echo "$found fuzz targets ran clean"
