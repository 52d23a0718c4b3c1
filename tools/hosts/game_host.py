#!/usr/bin/python3
"""Local secure WebSocket game host for tests and the demo.

Answers the launcher's status exchange: a message holding the JSON object
{"type": 0} (text or binary) is answered with one binary message
{"type": 0, "players": N}. Other messages are answered by mode:

  --mode status    (default) anything else is ignored
  --mode echo      every message comes back as it came (text or binary)

and the host can misbehave on purpose:

  --refuse         refuse the upgrade with 404 and a two-line body
  --close-early    close the connection right after the handshake
  --drop           accept each connection and close it at once, before any
                   TLS or WebSocket byte is exchanged
  --fragment N     send answers in fragments of N bytes
  --oversize N     answer with a binary message of N bytes instead
  --delay S        wait S seconds before answering

On start it prints one line "listening PORT" and flushes.
"""
import argparse
import asyncio
import http
import json
import socket
import ssl
import sys

import websockets


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", help="server certificate (PEM); plain ws without it")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--players", type=int, default=42)
    ap.add_argument("--mode", choices=["status", "echo"], default="status")
    ap.add_argument("--refuse", action="store_true")
    ap.add_argument("--close-early", action="store_true")
    ap.add_argument("--drop", action="store_true")
    ap.add_argument("--fragment", type=int, default=0)
    ap.add_argument("--oversize", type=int, default=0)
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--max-size", type=int, default=16 * 1024 * 1024)
    return ap.parse_args()


ARGS = parse_args()


def is_status_query(message):
    try:
        text = message.decode() if isinstance(message, bytes) else message
        query = json.loads(text)
    except (UnicodeDecodeError, ValueError):
        return False
    return isinstance(query, dict) and query.get("type") == 0


async def send(ws, payload):
    if ARGS.fragment > 0 and len(payload) > ARGS.fragment:
        step = ARGS.fragment
        await ws.send([payload[i:i + step] for i in range(0, len(payload), step)])
    else:
        await ws.send(payload)


async def serve(ws, path=None):
    if ARGS.close_early:
        await ws.close()
        return
    try:
        async for message in ws:
            if ARGS.delay:
                await asyncio.sleep(ARGS.delay)
            if ARGS.oversize:
                await send(ws, b"x" * ARGS.oversize)
            elif is_status_query(message):
                answer = json.dumps({"type": 0, "players": ARGS.players}).encode()
                await send(ws, answer)
            elif ARGS.mode == "echo":
                await send(ws, message)
    except websockets.ConnectionClosed:
        pass


async def refuse(path, headers):
    if ARGS.refuse:
        return (http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")],
                b"no game host here\nsecond line\n")
    return None


def drop_forever():
    """Accepts connections and closes each at once."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((ARGS.host, ARGS.port))
    server.listen(16)
    print("listening %d" % server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        client.close()


async def main():
    ctx = None
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
    async with websockets.serve(serve, ARGS.host, ARGS.port, ssl=ctx, process_request=refuse,
                                max_size=ARGS.max_size, compression=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("listening %d" % port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        if ARGS.drop:
            drop_forever()
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
