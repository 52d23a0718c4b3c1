#!/usr/bin/python3
"""Companion double for a game run as a live wallpaper.

  wallpaper_companion.py [PORT]

Listens on 127.0.0.1:PORT (38183 when not given), prints "listening PORT",
and serves one link: it sends "connected" (its frame cut in two writes), then
prints "got <type>" for each message of the game. When the game's current
config has come, it sends one "config_update" whose value is {"speed": 5},
its length and text in separate writes. It ends when the game closes the
link. Frames both ways are a signed 32-bit little-endian length and JSON text.
"""
import json
import socket
import struct
import sys

UPDATE = {"type": "config_update", "value": {"speed": 5}}


def frame(message):
    text = json.dumps(message).encode()
    return struct.pack("<i", len(text)), text


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        try:
            part = conn.recv(count - len(data))
        except ConnectionResetError:  # the game's link closes with a reset
            return None
        if not part:
            return None
        data += part
    return data


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 38183
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("listening %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    head, text = frame({"type": "connected"})
    conn.sendall(head + text[:5])
    conn.sendall(text[5:])
    updated = False
    while True:
        head = read_exactly(conn, 4)
        if head is None:
            break
        (length,) = struct.unpack("<i", head)
        body = read_exactly(conn, length) if length >= 0 else None
        if body is None:
            print("error bad frame", flush=True)
            break
        kind = json.loads(body).get("type")
        print("got %s" % kind, flush=True)
        if kind == "config" and not updated:
            updated = True
            for part in frame(UPDATE):
                conn.sendall(part)
    print("closed", flush=True)


if __name__ == "__main__":
    main()
