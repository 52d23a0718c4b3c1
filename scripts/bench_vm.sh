#!/usr/bin/env bash
# The interpreter against Lua 5.4: each program of bench/vm/programs runs as
# `vmrun --time prog.vasm` and as `lua5.4 prog.lua`; both report the
# processor time of the program itself (start-up excluded) on standard error.
# The two run in turn, ROUNDS times (default 7), so that a slow spell of the
# machine falls on both; the best run of each gives one line per program with
# the ratio interpreter / Lua.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
# VMRUN names another build of vmrun to measure (a before/after comparison).
vmrun=${VMRUN:-build/default/tools/vmrun/vmrun}
[ -n "${VMRUN:-}" ] || cmake --build --preset default -j "${JOBS:-3}" --target vmrun >/dev/null
dir=bench/vm/programs

printf '%-10s %10s %10s %8s\n' program vm_ms lua_ms ratio
for prog in ${PROGRAMS:-fib loop array concat struct nbody sieve sort calls structs ackermann globals members grid arraypush dslist dsmap dsgrid recurse methods bits tak switch strchars mathcalls quicksort numstr particles selfmethods strswitch mathmix cases repeat compound lenloop mandel powernorm life fannkuch matmul physics bintrees nqueens msort wordcount heap bfsqueue tokenize strbuild ctor trycatch statemach withpart dsinv}; do
  python3 - "$prog" "${ROUNDS:-7}" "$vmrun" --time "$dir/$prog.vasm" -- lua5.4 "$dir/$prog.lua" <<'PY'
import re, subprocess, sys
name, rounds = sys.argv[1], int(sys.argv[2])
split = sys.argv.index("--")
commands = [sys.argv[3:split], sys.argv[split + 1:]]
best = [None, None]
for _ in range(rounds):
    for k, command in enumerate(commands):
        run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
        t = float(re.search(r"seconds=([0-9.]+)", run.stderr).group(1)) * 1000
        best[k] = t if best[k] is None or t < best[k] else best[k]
vm, lua = best
print(f"{name:<10} {vm:10.1f} {lua:10.1f} {vm / max(lua, 0.001):8.2f}")
PY
done
