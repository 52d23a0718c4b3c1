#!/usr/bin/python3
"""WebSocket client double for tests: talks to a server under test.

  ws_client.py URL

Connects, sends a text message split into three fragments, pings with a
payload and waits for the pong, sends one binary message, then reads two
messages and prints one line for each:

  text <the text>
  binary <hex of the bytes>

prints "pong ok" once the pong came with the ping's payload, closes with
code 1000 and prints "closed". Any failure prints "error <what>" and exits 1.
"""
import asyncio
import sys

import websockets


async def run(url):
    async with websockets.connect(url, compression=None, open_timeout=30, ping_interval=None) as ws:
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
