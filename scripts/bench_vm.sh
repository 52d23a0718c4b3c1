#!/usr/bin/env bash
# The interpreter against Lua 5.4: each program of bench/vm/programs runs as
# `vmrun prog.vasm` and as `lua5.4 prog.lua`; the best of five wall times of
# each, less the best start-up of each command (an empty program), gives the
# run time. Prints one line per program with the ratio interpreter / Lua.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vmrun >/dev/null
vmrun=build/default/tools/vmrun/vmrun
dir=bench/vm/programs
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '.script main 0 0\n exit\n' > "$tmp/empty.vasm"
: > "$tmp/empty.lua"

best() {  # best of five wall times in seconds of the command
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    t = time.perf_counter() - start
    best = t if best is None or t < best else best
print(f"{best:.4f}")
PY
}

vm0=$(best "$vmrun" "$tmp/empty.vasm")
lua0=$(best lua5.4 "$tmp/empty.lua")
printf '%-8s %10s %10s %8s\n' program vm_ms lua_ms ratio
for prog in fib loop array concat struct; do
  vm=$(best "$vmrun" "$dir/$prog.vasm")
  lua=$(best lua5.4 "$dir/$prog.lua")
  python3 - "$prog" "$vm" "$vm0" "$lua" "$lua0" <<'PY'
import sys
name, vm, vm0, lua, lua0 = sys.argv[1], *map(float, sys.argv[2:])
v = max(vm - vm0, 1e-4) * 1000
l = max(lua - lua0, 1e-4) * 1000
print(f"{name:<8} {v:10.1f} {l:10.1f} {v / l:8.2f}")
PY
done
