#!/usr/bin/python3
"""Local HTTPS file host for tests and the demo.

Serves the files of one folder over HTTPS (or plain HTTP without --cert), plus
a few routes under /_test/ that make the failures a client must survive:

  /_test/status/CODE         answers CODE with a short body
  /_test/redirect?to=PATH    answers 302 to PATH
  /_test/stall?after=N       sends a Content-Length header and N bytes, then stalls
  /_test/cut?size=N&sent=M   promises N bytes, sends M and closes the connection
  /_test/slow?size=N&ms=T    sends N bytes in 1 KiB pieces, T ms apart
  /_test/bytes?size=N        sends N bytes of a fixed pattern
  /_test/nolength?size=N     sends N bytes with no Content-Length (closes after)
  /_test/hits                the count of requests seen so far, as text

On start it prints one line "listening PORT" and flushes, so a test that asked
for port 0 learns the port. Each request is handled on its own thread.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

PATTERN = bytes(range(256))


def pattern(size):
    whole, rest = divmod(size, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class Handler(http.server.SimpleHTTPRequestHandler):
    server_version = "MorvathFileHost/1"
    protocol_version = "HTTP/1.1"
    hits = 0
    hits_lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet unless asked
        if self.server.verbose:
            sys.stderr.write("file_host: " + (fmt % args) + "\n")

    def do_GET(self):
        with Handler.hits_lock:
            Handler.hits += 1
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_test/"):
            return self.test_route(url)
        return super().do_GET()

    def send_body(self, code, body, content_type="text/plain", length=True):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def test_route(self, url):
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        parts = url.path.split("/")
        name = parts[2] if len(parts) > 2 else ""
        size = int(q.get("size", "0"))
        if name == "status" and len(parts) > 3:
            code = int(parts[3])
            return self.send_body(code, ("status %d\n" % code).encode())
        if name == "redirect":
            self.send_response(302)
            self.send_header("Location", q.get("to", "/"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if name == "bytes":
            return self.send_body(200, pattern(size), "application/octet-stream")
        if name == "nolength":
            return self.send_body(200, pattern(size), "application/octet-stream", length=False)
        if name == "hits":
            return self.send_body(200, str(Handler.hits).encode())
        if name in ("stall", "cut"):
            total = size or 100000
            sent = int(q.get("after", q.get("sent", "10")))
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            self.wfile.write(pattern(min(sent, total)))
            self.wfile.flush()
            if name == "stall":
                time.sleep(float(q.get("seconds", "30")))
            self.close_connection = True
            return
        if name == "slow":
            delay = int(q.get("ms", "10")) / 1000.0
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            data = pattern(size)
            for at in range(0, size, 1024):
                self.wfile.write(data[at:at + 1024])
                self.wfile.flush()
                time.sleep(delay)
            return
        self.send_body(404, b"no such test route\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="folder whose files are served")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert", help="server certificate (PEM); plain HTTP without it")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    root = os.path.abspath(args.root)

    def handler(*a, **kw):
        return Handler(*a, directory=root, **kw)

    server = Server((args.host, args.port), handler)
    server.verbose = args.verbose
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs on the request thread, so one slow client cannot hold the others.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
