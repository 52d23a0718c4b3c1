#!/usr/bin/env bash
# The interpreter against Lua 5.4: each program of bench/vm/programs runs as
# `vmrun --time prog.vasm` and as `lua5.4 prog.lua`; both report the
# processor time of the program itself (start-up excluded) on standard error.
# The best of five runs of each gives one line per program with the ratio
# interpreter / Lua.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
# VMRUN names another build of vmrun to measure (a before/after comparison).
vmrun=${VMRUN:-build/default/tools/vmrun/vmrun}
[ -n "${VMRUN:-}" ] || cmake --build --preset default -j "${JOBS:-3}" --target vmrun >/dev/null
dir=bench/vm/programs

best() {  # best of five "seconds=" reports of the command
  python3 - "$@" <<'PY'
import re, subprocess, sys
best = None
for _ in range(5):
    run = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    t = float(re.search(r"seconds=([0-9.]+)", run.stderr).group(1))
    best = t if best is None or t < best else best
print(f"{best:.6f}")
PY
}

printf '%-10s %10s %10s %8s\n' program vm_ms lua_ms ratio
for prog in ${PROGRAMS:-fib loop array concat struct nbody sieve sort calls structs ackermann globals members grid arraypush dslist dsmap recurse methods}; do
  vm=$(best "$vmrun" --time "$dir/$prog.vasm")
  lua=$(best lua5.4 "$dir/$prog.lua")
  python3 - "$prog" "$vm" "$lua" <<'PY'
import sys
name, vm, lua = sys.argv[1], float(sys.argv[2]) * 1000, float(sys.argv[3]) * 1000
print(f"{name:<10} {vm:10.1f} {lua:10.1f} {vm / max(lua, 0.001):8.2f}")
PY
done
