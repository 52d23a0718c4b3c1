#!/usr/bin/python3
"""WebSocket client double for tests: talks to a server under test.

  ws_client.py URL

Connects (trying again while nothing listens yet, for up to 60 seconds),
sends a text message split into three fragments, pings with a
payload and waits for the pong, sends one binary message, then reads two
messages and prints one line for each:

  text <the text>
  binary <hex of the bytes>

prints "pong ok" once the pong came with the ping's payload, closes with
code 1000 and prints "closed". Any failure prints "error <what>" and exits 1.
"""
import asyncio
import sys
import time

import websockets


class Connected:
    """The connection, made once the server listens; closed on leaving."""

    def __init__(self, url):
        self.url = url
        self.ws = None

    async def __aenter__(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                self.ws = await websockets.connect(self.url, compression=None, open_timeout=30, ping_interval=None)
                return self.ws
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.05)  # polling for the listener, not ordering events

    async def __aexit__(self, *exc):
        await self.ws.close()


async def run(url):
    async with Connected(url) as ws:
        await ws.send(["frag-", "ment-", "ed"])
        pong = await ws.ping(b"pp")
        await asyncio.wait_for(pong, 30)
        print("pong ok", flush=True)
        await ws.send(b"\x00\x01bin")
        for _ in range(2):
            message = await asyncio.wait_for(ws.recv(), 30)
            if isinstance(message, str):
                print("text " + message, flush=True)
            else:
                print("binary " + message.hex(), flush=True)
        await ws.close(code=1000)
        print("closed", flush=True)


def main():
    try:
        asyncio.run(run(sys.argv[1]))
    except Exception as error:  # every failure is the test's to see
        print("error %s" % error, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
