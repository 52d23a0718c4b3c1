#!/usr/bin/env python3
"""A debugger client for the runner's debug server (standard library only).

Attaches to a game started with "-debugserver PORT", performs the connect
handshake and speaks the link's packet protocol: every request is a 16-byte
header (magic, 44, total size, command) and its payload; every reply starts
with the magic and its total size.

Used as a module (DebugClient) or from the command line, where each argument
is one step run in order and each answer is printed as one JSON line:

    debugclient.py --port 4711 pause update resume
    debugclient.py --port 4711 break:0x5581a0c0 step:1 quit

Steps: pause, resume, step:MODE (0 into, 1 over, 2 out), update[:FLAGS],
break:ADDRESS, clear:ADDRESS, mouse, info, describe (the code units and the
scripts with their bytecode addresses), state[:FLAGS] (where the game stands,
its locals and globals), watch:SCOPE.NAME (a variable's value, SCOPE one of
global, local, self), restart, quit.

Source lines: the debug information (the side file) gives each code unit its
source text and line table; source_lines() reads it, and line_offset() and
offset_line() turn a line of a unit into a bytecode offset and back.
"""

import argparse
import json
import socket
import struct
import sys

MAGIC = 0xBE11C0DE
SECOND_WORD = 44
HELLO = b"VD:Vantel-Connect\x00"
ANSWER = struct.pack("<IIII", 0x4B445631, 0x4C4C4548, 16, 0)
CONFIRM_A = 0x4B445643
CONFIRM_B = 0x216B4F21

CMD_UPDATE = 1
CMD_GAME_DATA = 2
CMD_PAUSE = 3
CMD_RESUME = 4
CMD_STEP = 6
CMD_BREAKPOINTS = 9
CMD_WATCHES = 10
CMD_STATE = 11
CMD_RESTART = 14
CMD_MOUSE = 15
CMD_BATCH = 19
CMD_QUIT = 20
CMD_DEBUG_INFO = 21

# Flags of the state command: the parts of the state block to include.
STATE_INSTANCES = 1
STATE_GLOBALS = 8
STATE_LOCALS = 16
STATE_SELF = 32
STATE_CALL_STACK = 64
NOTHING_RUNS = 0xFFFFFFFFFFFFFFFF

# A reply larger than the runner ever sends is a broken stream.
REPLY_LIMIT = 64 << 20


class ProtocolError(Exception):
    pass


class Reader:
    """Little-endian reads over a reply body; running past the end raises."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ProtocolError("reply cut short")
        value = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += size
        return value[0] if len(value) == 1 else value

    def text(self):
        n = self.take("I")
        if n == 0 or self.pos + n > len(self.data):
            raise ProtocolError("bad counted text")
        raw = self.data[self.pos:self.pos + n - 1]
        self.pos += n
        return raw.decode("utf-8", "replace")

    def left(self):
        return len(self.data) - self.pos


class DebugClient:
    def __init__(self, host="127.0.0.1", port=0, timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self._handshake()

    def close(self):
        self.sock.close()

    def _read(self, n):
        chunks = []
        while n > 0:
            chunk = self.sock.recv(n)
            if not chunk:
                raise ProtocolError("connection closed")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def _handshake(self):
        if self._read(len(HELLO)) != HELLO:
            raise ProtocolError("not a debug server")
        self.sock.sendall(ANSWER)
        a, b, size = struct.unpack("<III", self._read(12))
        if (a, b, size) != (CONFIRM_A, CONFIRM_B, 12):
            raise ProtocolError("handshake refused")

    def send(self, command, payload=b""):
        header = struct.pack("<IIII", MAGIC, SECOND_WORD, 16 + len(payload), command)
        self.sock.sendall(header + payload)

    def reply(self):
        magic, length = struct.unpack("<II", self._read(8))
        if magic != MAGIC or length < 8 or length > REPLY_LIMIT:
            raise ProtocolError("bad reply header")
        return self._read(length - 8)

    # ---- commands ----

    def pause(self):
        self.send(CMD_PAUSE)

    def resume(self):
        self.send(CMD_RESUME)

    def step(self, mode):
        self.send(CMD_STEP, struct.pack("<i", mode))

    def restart(self):
        self.send(CMD_RESTART)

    def quit(self):
        self.send(CMD_QUIT)

    def breakpoints(self, entries):
        """entries: (address, set, condition bytes) tuples."""
        payload = struct.pack("<I", len(entries))
        for address, on, condition in entries:
            payload += struct.pack("<QII", address, 1 if on else 0, len(condition)) + condition
        self.send(CMD_BREAKPOINTS, payload)

    def instance_under_mouse(self):
        self.send(CMD_MOUSE)
        r = Reader(self.reply())
        if r.take("I") != CMD_MOUSE:
            raise ProtocolError("reply to another command")
        value = r.take("I")
        return None if value == 0xFFFFFFFF else value

    def debug_info(self):
        body = self.reply_to(CMD_DEBUG_INFO)
        return b"" if body == b"\x00\x00\x00\x00" else body

    def reply_to(self, command):
        self.send(command)
        return self.reply()

    def describe(self):
        """The game description's code units and scripts."""
        self.send(CMD_GAME_DATA)
        r = Reader(self.reply())
        if r.take("I") != CMD_GAME_DATA:
            raise ProtocolError("reply to another command")
        return parse_description(r)

    def update(self, echo=0, flags=0):
        self.send(CMD_UPDATE, struct.pack("<Ii", echo, flags))
        r = Reader(self.reply())
        if r.take("I") != CMD_UPDATE:
            raise ProtocolError("reply to another command")
        return parse_update(r)

    def state(self, flags=STATE_LOCALS | STATE_GLOBALS):
        """The state block: where the paused code stands, locals, globals."""
        self.send(CMD_STATE, struct.pack("<i", flags))
        r = Reader(self.reply())
        if r.take("I") != CMD_STATE:
            raise ProtocolError("reply to another command")
        return parse_state(r)

    def watches(self, expressions):
        """expressions: (watch id, expression blob); the values by watch id."""
        payload = struct.pack("<I", len(expressions))
        for watch_id, blob in expressions:
            payload += struct.pack("<I", watch_id) + blob
        self.send(CMD_WATCHES, payload)
        r = Reader(self.reply())
        if r.take("I") != CMD_WATCHES:
            raise ProtocolError("reply to another command")
        return {r.take("I"): read_value(r) for _ in range(r.take("I"))}

    def source_lines(self):
        """The debug information's units: {code index: {source, lines}}."""
        try:
            return parse_side_file(self.debug_info())
        except (struct.error, IndexError) as e:
            raise ProtocolError("damaged debug information: " + str(e))


def parse_update(r):
    out = {"paused": bool(r.take("I")), "echo": r.take("I")}
    out["fps_samples"] = [r.take("f") for _ in range(r.take("I"))]
    out["fps"] = r.take("i")
    out["memory"] = r.take("I")
    out["free"] = r.take("Q")
    messages = []
    for _ in range(r.take("H")):
        category = r.take("H")
        messages.append({"category": category, "text": r.text()})
    out["messages"] = messages
    out["output"] = r.text()
    out["profile"] = parse_profile(r)
    return out


TAG_VERSION = 0x5645525F
TAG_CODE = 0x434F4445
TAG_OBJECTS = 0x4F424A5F
TAG_SCRIPTS = 0x53435254
TAG_NAMES = 0x46554E43
EVENT_TYPES = 15


def expect_tag(r, tag):
    if r.take("I") != tag:
        raise ProtocolError("description section out of order")


def parse_description(r):
    expect_tag(r, TAG_VERSION)
    out = {"version": r.take("I"), "platform": r.take("I")}
    expect_tag(r, TAG_CODE)
    units = {}
    for _ in range(r.take("I")):
        index = r.take("I")
        units[index] = r.text()
    out["code"] = units
    expect_tag(r, TAG_OBJECTS)
    objects = {}
    for _ in range(r.take("I")):
        index, _flags, _sprite, _mask, _depth, _parent = r.take("IIIIII")
        name = r.text()
        events = []
        for event_type in range(EVENT_TYPES):
            for _ in range(r.take("I")):
                subtype, code, address = r.take("IIQ")
                events.append({"type": event_type, "subtype": subtype, "code": code,
                               "address": hex(address), "name": r.text()})
        objects[index] = {"name": name, "events": events}
    out["objects"] = objects
    expect_tag(r, TAG_SCRIPTS)
    scripts = []
    for _ in range(r.take("I")):
        code = r.take("I")
        if code == 0xFFFFFFFF:
            scripts.append({"name": r.text()})
            continue
        address, entry = r.take("QQ")
        scripts.append({"code": code, "address": hex(address), "entry": hex(entry), "name": r.text()})
    out["scripts"] = scripts
    expect_tag(r, TAG_NAMES)
    out["functions"] = [r.text() for _ in range(r.take("I"))]
    variables = {}
    for _ in range(r.take("I")):
        slot = r.take("i")
        variables[slot] = r.text()
    out["variables"] = variables
    return out


# ---- values and the state block ----


def read_value(r):
    kind = r.take("I") & 0x0FFFFFFF
    if kind in (0, 13):
        return r.take("d")
    if kind == 1:
        return r.text()
    if kind in (2, 3, 10, 15):
        return {"kind": kind, "raw": r.take("Q")}
    if kind == 6:
        address, object_kind = r.take("Qi")
        return {"kind": kind, "address": address, "object_kind": object_kind}
    if kind == 7:
        return r.take("i")
    return None if kind == 5 else {"kind": kind}


def read_reference(r):
    value = r.take("I")
    if value != 0xFFFFFFFF:
        return value
    kind = r.take("I")
    if kind == 0xFFFFFF:
        return None
    r.pos -= 4
    return read_value(r)


def read_slot_values(r):
    return [(r.take("i"), read_value(r)) for _ in range(r.take("I"))]


def parse_state(r):
    """The state reply of a paused game: the full state block (the render
    state and the texture lists are skipped). A running game's short block
    gives only {"paused": False}."""
    if not r.take("I"):
        return {"paused": False}
    out = {"paused": True, "memory": r.take("I"), "free": r.take("Q")}
    address = r.take("Q")
    if address != NOTHING_RUNS:
        out["code_address"] = address
        out["pc"] = r.take("I")
        out["self"] = read_reference(r)
        out["other"] = read_reference(r)
        out["locals"] = read_slot_values(r)
        if r.take("I") == 1:
            raise ProtocolError("the instance block is not read by this client")
        if r.take("I") != 0xFFFFFFFF:
            raise ProtocolError("the call stack is not read by this client")
    globals_ = []
    for _ in range(r.take("I")):
        slot = r.take("i")
        name = r.text() if slot == -1 else None
        globals_.append((name if name is not None else slot, read_value(r)))
    out["globals"] = globals_
    out["output"] = r.text()
    out["containers"] = [r.take("I") for _ in range(6)]
    out["instances"] = [r.take("II") for _ in range(r.take("I"))]
    words = r.take("I")
    r.pos += 4 * words
    textures, surfaces = r.take("II")
    r.pos += 4 * textures + 8 * surfaces
    out["error"] = r.text()
    return out


# ---- watch expressions ----

SCOPES = {"self": -1, "global": -5, "local": -7}


def variable_watch(reference):
    """An expression blob reading SCOPE.NAME: push the variable, return it."""
    scope, _, name = reference.partition(".")
    if scope not in SCOPES or not name:
        raise ValueError("a watch reads global.NAME, local.NAME or self.NAME")
    push = (0xC0 << 24) | (5 << 16) | (SCOPES[scope] & 0xFFFF)
    whole_variable = 0xA0000000
    ret = (0x9C << 24) | (5 << 16)
    code = struct.pack("<III", push, whole_variable, ret)
    text = reference.encode() + b"\0"
    name_bytes = name.encode() + b"\0"
    blob = struct.pack("<I", len(text)) + text
    blob += struct.pack("<I", len(code)) + code
    blob += struct.pack("<II", 1, len(name_bytes)) + name_bytes + struct.pack("<III", 1, 0, 0)
    blob += struct.pack("<III", 0, 0, 0)  # no functions, strings or string pushes
    return blob


# ---- the debug side file ----

def parse_side_file(data):
    """{code index: {"source": text, "lines": [(offset, character)]}}."""
    if len(data) < 8 or data[:4] != b"FORM":
        return {}
    chunks = {}
    at = 8
    while at + 8 <= len(data):
        tag = data[at:at + 4]
        size = struct.unpack_from("<I", data, at + 4)[0]
        chunks[tag] = at + 8
        at += 8 + size
    units = {}

    def word(pos):
        return struct.unpack_from("<I", data, pos)[0]

    if b"DBGI" in chunks:
        pos = chunks[b"DBGI"]
        entries = [word(pos + 4 + 4 * i) for i in range(word(pos))]
        pos += 4 + 4 * len(entries)
        offsets = [word(pos + 4 + 4 * i) for i in range(word(pos))]
        for index, entry in enumerate(entries):
            if entry >= len(offsets) or offsets[entry] == 0:
                continue
            table = offsets[entry]
            n = word(table)
            pairs = [(word(table + 4 + 8 * i), word(table + 8 + 8 * i)) for i in range(n // 2)]
            units.setdefault(index, {"source": "", "lines": []})["lines"] = pairs
    if b"SCPT" in chunks:
        pos = chunks[b"SCPT"]
        for index in range(word(pos)):
            offset = word(pos + 4 + 4 * index)
            if offset == 0:
                continue
            length = word(offset - 4)
            text = data[offset:offset + length].decode("utf-8", "replace")
            units.setdefault(index, {"source": "", "lines": []})["source"] = text
    return units


def character_line(source, character):
    """The 1-based line of a character position of a source text."""
    return source[:character].count("\n") + 1


def line_offset(unit, line):
    """The bytecode offset where a source line's code starts, or None."""
    for offset, character in unit["lines"]:
        if character_line(unit["source"], character) == line:
            return offset
    return None


def offset_line(unit, offset):
    """The source line of the instruction at a bytecode offset, or None."""
    found = None
    for start, character in unit["lines"]:
        if start > offset:
            break
        found = character_line(unit["source"], character)
    return found


def parse_profile(r):
    frames = r.take("i")
    if frames == 0:
        return None
    profile = {"frames": frames, "frame_ms": r.take("f"), "step_ms": r.take("f"), "wall_ms": r.take("f")}
    count = r.take("i")
    nodes = []
    if count > 1:
        for _ in range(count):
            wire_id, calls, micros, child, sibling = r.take("IIIii")
            nodes.append({"id": wire_id, "calls": calls, "us": micros, "child": child, "sibling": sibling})
    profile["nodes"] = nodes
    r.take("I")  # capture flag
    return profile


def run_steps(client, steps):
    for step in steps:
        name, _, arg = step.partition(":")
        if name == "pause":
            client.pause()
            result = None
        elif name == "resume":
            client.resume()
            result = None
        elif name == "step":
            client.step(int(arg or "0"))
            result = None
        elif name == "update":
            result = client.update(echo=4660, flags=int(arg or "0"))
        elif name in ("break", "clear"):
            client.breakpoints([(int(arg, 0), name == "break", b"")])
            result = None
        elif name == "mouse":
            result = client.instance_under_mouse()
        elif name == "describe":
            result = client.describe()
        elif name == "state":
            result = client.state(int(arg) if arg else STATE_LOCALS | STATE_GLOBALS)
        elif name == "watch":
            result = client.watches([(1, variable_watch(arg))])[1]
        elif name == "info":
            result = client.debug_info().hex()
        elif name == "restart":
            client.restart()
            result = None
        elif name == "quit":
            client.quit()
            result = None
        else:
            raise SystemExit("unknown step: " + step)
        print(json.dumps({"step": step, "result": result}), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args(argv)
    try:
        client = DebugClient(args.host, args.port, args.timeout)
    except (OSError, ProtocolError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    try:
        run_steps(client, args.steps)
    except (OSError, ProtocolError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
