#!/usr/bin/python3
"""Lossy datagram relay double for tests: stands between two UDP peers.

  lossy_relay.py PORT_A PORT_B SEED

Binds a UDP socket on 127.0.0.1 (a port the system picks) and prints
"listening PORT". A datagram from 127.0.0.1:PORT_A is passed on to PORT_B and
one from PORT_B to PORT_A, both from the relay's own port; anything else is
ignored. The first three datagrams are treated in a fixed way (the first is
dropped, the second sent twice, the third held back and sent after the
fourth), so every run sees each fault; later ones are dropped, doubled or held
back at random from SEED. It runs until it is killed.
"""
import random
import socket
import sys


def main():
    port_a, port_b, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("listening %d" % sock.getsockname()[1], flush=True)
    held = None  # (bytes, destination) waiting for the next datagram
    fixed = ["drop", "double", "hold"]
    index = 0
    while True:
        data, (host, port) = sock.recvfrom(65536)
        if host != "127.0.0.1" or port not in (port_a, port_b):
            continue
        destination = ("127.0.0.1", port_b if port == port_a else port_a)
        if index < len(fixed):
            action = fixed[index]
        else:
            roll = rng.random()
            action = "drop" if roll < 0.2 else "double" if roll < 0.35 else "hold" if roll < 0.5 else "pass"
        index += 1
        if action == "drop":
            continue
        if action == "hold" and held is None:
            held = (data, destination)
            continue
        sock.sendto(data, destination)
        if action == "double":
            sock.sendto(data, destination)
        if held is not None:
            sock.sendto(*held)
            held = None


if __name__ == "__main__":
    main()
