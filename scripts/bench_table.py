#!/usr/bin/env python3
"""Prints a table of benchmark figures and, for each engine benchmark that has a
baseline of the same name with "_Baseline" in place of "_Engine", the ratio."""
import json
import sys

rows = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f).get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            rows[b["name"]] = b

print(f"{'benchmark':60} {'time/iter':>14} {'vs baseline':>12}")
for name, b in rows.items():
    t = b["real_time"]
    unit = b.get("time_unit", "ns")
    ratio = ""
    if "_Engine" in name:
        base = rows.get(name.replace("_Engine", "_Baseline"))
        if base and base["real_time"] > 0:
            ratio = f"{t / base['real_time']:.2f}x"
    extra = ""
    if "bytes_per_second" in b:
        extra = f"  {b['bytes_per_second'] / 1e6:.0f} MB/s"
    print(f"{name:60} {t:11.1f} {unit:2} {ratio:>12}{extra}")
