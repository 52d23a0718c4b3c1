#!/usr/bin/python3
"""Framed TCP client double for tests: talks to a non-raw game server.

  framed_client.py PORT MESSAGE...

Connects to 127.0.0.1:PORT (trying again while nothing listens yet, for up to
60 seconds), plays the client side of the connect handshake, then sends each
MESSAGE as one framed message and reads one framed reply for it, printing

  reply <the reply's text>

and "closed" after closing. Any failure prints "error <what>" and exits 1.
"""
import socket
import struct
import sys
import time

SIGNATURE = 0xDEADC0DE
HELLO = b"VD:Vantel-Connect\0"
ANSWER = struct.pack("<III", 0x4B445631, 0x4C4C4548, 16) + b"\0" * 4
CONFIRM = struct.pack("<III", 0x4B445643, 0x216B4F21, 12)
DEADLINE_SECONDS = 60


def connect(port):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_SECONDS)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)  # polling for the listener, not ordering events


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        part = sock.recv(count - len(data))
        if not part:
            raise EOFError("closed after %d of %d bytes" % (len(data), count))
        data += part
    return data


def frame(payload):
    return struct.pack("<III", SIGNATURE, 12, len(payload)) + payload


def read_frame(sock):
    signature, header, size = struct.unpack("<III", read_exactly(sock, 12))
    if signature != SIGNATURE or header < 12:
        raise ValueError("bad frame header %08x %d" % (signature, header))
    read_exactly(sock, header - 12)
    return read_exactly(sock, size)


def main():
    port = int(sys.argv[1])
    try:
        with connect(port) as sock:
            hello = read_exactly(sock, len(HELLO))
            if hello != HELLO:
                raise ValueError("hello was %r" % hello)
            sock.sendall(ANSWER)
            confirm = read_exactly(sock, len(CONFIRM))
            if confirm != CONFIRM:
                raise ValueError("confirmation was %r" % confirm)
            for message in sys.argv[2:]:
                sock.sendall(frame(message.encode()))
                print("reply " + read_frame(sock).decode(), flush=True)
        print("closed", flush=True)
    except Exception as error:  # every failure is the test's to see
        print("error %s" % error, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
