#!/usr/bin/env python3
"""A plain-HTTP host on loopback that answers each path with one damaged or
unusual response, written byte for byte. Prints "listening PORT" first."""
import socket, threading, time
CASES = {
 'neglen': [b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"],
 'hugelen': [b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello"],
 'chunkhuge': [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"],
 'chunklie': [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcde"],
 'chunkneg': [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n"],
 'badstatus': [b"HTTX/1.1 abc\r\n\r\nbody"],
 'bigstatus': [b"HTTP/1.1 99999 OK\r\nContent-Length: 2\r\n\r\nhi"],
 'negstatus': [b"HTTP/1.1 -200 OK\r\nContent-Length: 2\r\n\r\nhi"],
 'noend': [b"HTTP/1.1 200 OK\r\n"] + [b"X-A%d: " % i + b"y"*1000 + b"\r\n" for i in range(20000)],
 'longhdr': [b"HTTP/1.1 200 OK\r\nX-Long: " + b"z"*5000000 + b"\r\n\r\n"],
 'nulhdr': [b"HTTP/1.1 200 OK\r\nX-N\x00ul: a\x00b\r\nContent-Length: 2\r\n\r\nhi"],
 'redirfile': [b"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"],
 'redirftp': [b"HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"],
 'redirhttps': [b"HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"],
 'redirgopher': [b"HTTP/1.1 302 Found\r\nLocation: gopher://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"],
 'cont100': [b"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"],
 'midclose': [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"],
 'samelen': [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nhi"],
 'dup': [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello"],
 'empty': [b""],
 'nocolon': [b"HTTP/1.1 200 OK\r\nnocolonhere\r\n: emptyname\r\nContent-Length: 2\r\n\r\nhi"],
 'redir_loop': [b"HTTP/1.1 302 Found\r\nLocation: /redir_loop\r\nContent-Length: 0\r\n\r\n"],
 'status0': [b"HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nhi"],
 'bodyhead204': [b"HTTP/1.1 204 No\r\nContent-Length: 5\r\n\r\nhello"],
 'redir404': [b"HTTP/1.1 302 Found\r\nLocation: /gone\r\nContent-Length: 0\r\n\r\n"],
 'gone': [b"HTTP/1.1 404 Gone\r\nContent-Length: 4\r\n\r\ngone"],
 'err500': [b"HTTP/1.1 500 Broken\r\nContent-Length: 3\r\n\r\nbad"],
 'err500close': [b"HTTP/1.1 500 Broken\r\n\r\nbad"],
 'err503chunk': [b"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbusy\r\n0\r\n\r\n"],
 'http10': [b"HTTP/1.0 403 No\r\n\r\nno"],
 'nobody304': [b"HTTP/1.1 304 Same\r\n\r\n"],
 'cont100e': [b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 418 Teapot\r\nContent-Length: 2\r\n\r\nhi"],
}
def serve(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            d = c.recv(4096)
            if not d: return
            data += d
        path = data.split(b" ")[1].decode().lstrip("/").split("?")[0]
        for part in CASES.get(path, [b"HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n"]):
            c.sendall(part)
        time.sleep(0.2)
    except OSError:
        pass
    finally:
        c.close()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(50)
print("listening", s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
