#!/usr/bin/env python3
"""One debugging session over a packed game, for the end-to-end test.

Starts the program on game.win in FOLDER with "-debugserver 0", reads the
port it logs, attaches with tools/debugclient, sets a breakpoint on the
source line of the probe's Step event marked "; stop here", lets the game
run on by creating go.txt, and at the stop reads the locals, the globals and
two watches, steps over, clears the breakpoint, resumes and disconnects. It
prints one JSON object with what it saw and the game's exit code.

Every wait ends on its event; the deadlines only end a broken run.
"""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[1])
import debugclient as dc  # noqa: E402

DEADLINE_SECONDS = 120
PROBE_STEP = "vdk_Object_obj_probe_Step_0"


def wait_for(what, check, game):
    end = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < end:
        found = check()
        if found is not None:
            return found
        if game.poll() is not None:
            raise SystemExit("the game ended while waiting for " + what)
        time.sleep(0.02)
    raise SystemExit("no " + what + " within the deadline")


def main():
    launcher, folder = sys.argv[2], sys.argv[3]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with open(os.path.join(folder, "stdout.txt"), "w") as out, \
            open(os.path.join(folder, "stderr.txt"), "w") as err:
        game = subprocess.Popen([launcher, "-game", "game.win", "-debugserver", "0"],
                                cwd=folder, stdout=out, stderr=err, env=env)
    try:
        report = session(game, folder)
        report["exit"] = game.wait(timeout=DEADLINE_SECONDS)
    finally:
        if game.poll() is None:
            game.kill()
            game.wait()
    print(json.dumps(report))


def logged_port(folder):
    with open(os.path.join(folder, "stdout.txt")) as f:
        m = re.search(r"Debug server listening on 127\.0\.0\.1 port (\d+)", f.read())
    return int(m.group(1)) if m else None


def session(game, folder):
    port = wait_for("port", lambda: logged_port(folder), game)
    client = dc.DebugClient(port=port, timeout=DEADLINE_SECONDS)
    description = client.describe()
    units = client.source_lines()
    event = next(e for o in description["objects"].values() for e in o["events"]
                 if e["name"] == PROBE_STEP)
    unit = units[event["code"]]
    address = int(event["address"], 16)
    line = next(n for n, text in enumerate(unit["source"].split("\n"), 1) if "; stop here" in text)
    offset = dc.line_offset(unit, line)
    client.breakpoints([(address + offset, True, b"")])
    # The game answers requests in order: once this reply is in, the
    # breakpoint is set, so the first Step that sees go.txt stops.
    client.update()
    open(os.path.join(folder, "go.txt"), "w").close()

    paused = lambda: True if client.update()["paused"] else None  # noqa: E731
    wait_for("stop at the breakpoint", paused, game)
    names = description["variables"]
    at_break = client.state()
    report = {
        "line": line,
        "stopped_in": hex(at_break["code_address"]) == hex(address),
        "stopped_line": dc.offset_line(unit, at_break["pc"]),
        "locals": {names.get(slot, str(slot)): value for slot, value in at_break["locals"]},
        "globals": {names.get(g + 100000, str(g)) if isinstance(g, int) else g: value
                    for g, value in at_break["globals"]},
        "watches": {str(k): v for k, v in client.watches(
            [(1, dc.variable_watch("global.tally")), (2, dc.variable_watch("local.step"))]).items()},
    }
    client.step(1)
    wait_for("stop after the step", paused, game)
    after = client.state()
    report["stepped_line"] = dc.offset_line(unit, after["pc"])
    client.breakpoints([(address + offset, False, b"")])
    client.resume()
    client.close()
    return report


if __name__ == "__main__":
    main()
