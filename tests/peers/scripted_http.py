#!/usr/bin/python3
"""Scripted HTTP peers for the REST client's fault table: one loopback port
per scenario, each answering every request the same way, framed by hand so
that it can also answer wrongly.

  scripted_http.py --cert server.pem --key server-key.pem --log FILE

HTTP/1.1 scenarios listen in plain TCP, HTTP/2 ones over TLS with ALPN "h2"
only; `h1-tls-no-alpn` is HTTP/1.1 over TLS that selects no protocol. The
first line on standard output is JSON: {"<scenario>": port, ...}. The log
gets one line per event: "<scenario> connection <n>", "<scenario> request
<n>" (an HTTP/2 request is counted by its HEADERS frame), "<scenario> closed
<n>" once the peer has closed connection n. Only the standard library.
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading

LOG_LOCK = threading.Lock()
LOG = None


def log(scenario, event, conn):
    with LOG_LOCK:
        LOG.write(f"{scenario} {event} {conn}\n")
        LOG.flush()


def hang_up(scenario, conn, n):
    """Ends connection n at once (the client sees the end before the log says so)."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
    log(scenario, "closed", n)


# --- HTTP/1.1 -------------------------------------------------------------

def read_request(f):
    """Reads one request (head and Content-Length body); False at the end."""
    line = f.readline()
    if not line:
        return False
    length = 0
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        f.read(length)
    return True


BODY = b'{"token":"t"}'

H1 = {
    # name: (answer bytes, close after answering)
    "h1-content-length": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), False),
    "h1-chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   b"5\r\n" + BODY[:5] + b"\r\n%x\r\n" % (len(BODY) - 5) + BODY[5:] + b"\r\n0\r\n\r\n", False),
    "h1-until-close": (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + BODY, True),
    "h1-informational": (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), False),
    "h1-close-when-idle": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), True),
    "h1-truncated": (b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + BODY, True),
    "h1-bad-chunk": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + BODY, True),
    "h1-tls-no-alpn": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY), False),
}


def serve_h1(scenario, conn, n):
    answer, close = H1[scenario]
    f = conn.makefile("rb")
    try:
        while read_request(f):
            log(scenario, "request", n)
            conn.sendall(answer)
            if close:
                break
    except OSError:
        pass
    finally:
        f.close()
        hang_up(scenario, conn, n)


# --- HTTP/2 ---------------------------------------------------------------

DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, CONTINUATION = 0, 1, 3, 4, 7, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR = 0, 1, 2
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def status(code):
    """An HPACK field ':status' (static name 8, literal value, not indexed)."""
    value = str(code).encode()
    return bytes([0x08, len(value)]) + value


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A literal field with a new name, not indexed."""
    return b"\x00" + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value


def ok_head(stream, end=False):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, status(200))


def body(stream, data, end=True):
    return frame(DATA, END_STREAM if end else 0, stream, data)


def rst(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def goaway(last, code, debug=b""):
    return frame(GOAWAY, 0, 0, struct.pack(">II", last, code) + debug)


def big_head(stream):
    block = status(200) + b"".join(literal(b"x-big-%d" % i, b"a" * (30 * 1024)) for i in range(3))
    first, rest = block[:16000], block[16000:]
    out = frame(HEADERS, 0, stream, first)
    while rest:
        chunk, rest = rest[:16000], rest[16000:]
        out += frame(CONTINUATION, 0 if rest else END_HEADERS, stream, chunk)
    return out


# name: (answer for a request on `stream`, close the connection after it)
H2 = {
    "h2-answer-then-reset": (lambda s: ok_head(s) + body(s, BODY) + rst(s, NO_ERROR), False),
    "h2-informational": (lambda s: frame(HEADERS, END_HEADERS, s, status(100)) + ok_head(s) + body(s, BODY), False),
    "h2-reset-before-answer": (lambda s: rst(s, PROTOCOL_ERROR), False),
    "h2-reset-after-head": (lambda s: ok_head(s) + body(s, b'{"tok', end=False) + rst(s, INTERNAL_ERROR), False),
    "h2-goaway-before-answer": (lambda s: goaway(0, NO_ERROR, b"bye"), True),
    "h2-close-before-answer": (lambda s: b"", True),
    "h2-close-mid-body": (lambda s: ok_head(s) + body(s, b'{"tok', end=False), True),
    "h2-headers-too-large": (lambda s: big_head(s), False),
    "h2-goaway-when-idle": (lambda s: ok_head(s) + body(s, BODY) + goaway(s, NO_ERROR), True),
}


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_h2(scenario, conn, n):
    answer, close = H2[scenario]
    try:
        if read_exact(conn, len(PREFACE)) != PREFACE:
            return
        conn.sendall(frame(SETTINGS, 0, 0))
        while True:
            head = read_exact(conn, 9)
            length = struct.unpack(">I", b"\0" + head[:3])[0]
            kind, flags = head[3], head[4]
            stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
            read_exact(conn, length)
            if kind == SETTINGS and not flags & ACK:
                conn.sendall(frame(SETTINGS, ACK, 0))
            elif kind == HEADERS:
                log(scenario, "request", n)
                conn.sendall(answer(stream))
                if close:
                    break
    except (OSError, EOFError):
        pass
    finally:
        hang_up(scenario, conn, n)


# --- listeners ------------------------------------------------------------

def listen(scenario, serve, tls):
    ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", 0))
    ln.listen(16)

    def accept_loop():
        count = 0
        while True:
            conn, _ = ln.accept()
            count += 1
            log(scenario, "connection", count)
            if tls:
                try:
                    conn = tls.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(scenario, conn, count), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return ln.getsockname()[1]


def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    LOG = open(args.log, "a")

    def context(alpn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    ports = {}
    for name in H1:
        ports[name] = listen(name, serve_h1, context(None) if name == "h1-tls-no-alpn" else None)
    for name in H2:
        ports[name] = listen(name, serve_h2, context(["h2"]))
    print(json.dumps(ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
