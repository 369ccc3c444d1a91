#!/usr/bin/python3
"""Scripted HTTP peers for the REST client's fault table: one loopback port
per scenario, each answering every request the same way, framed by hand so
that it can also answer wrongly.

  scripted_http.py --cert server.pem --key server-key.pem --log FILE

HTTP/1.1 scenarios listen in plain TCP, HTTP/2 ones over TLS with ALPN "h2"
only; `h1-tls-no-alpn` is HTTP/1.1 over TLS that selects no protocol. An
answer is either bytes, or a function that writes to the connection itself:
the hostile ones write without end (a head, a chunk line, trailers, a body)
until the client goes away. The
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
import time
import zlib

LOG_LOCK = threading.Lock()
LOG = None


class PerConnection:
    """Answers by a request's place on its connection: the n-th answer for
    the n-th request, the last one for every request after it. None ends the
    connection without an answer."""

    def __init__(self, *answers):
        self.answers = answers

    def pick(self, scenario, nth_on_connection):
        return self.answers[min(nth_on_connection, len(self.answers)) - 1]


class PerScenario(PerConnection):
    """Answers by a request's place among all of its scenario's requests."""

    lock = threading.Lock()
    seen = {}

    def pick(self, scenario, nth_on_connection):
        with self.lock:
            self.seen[scenario] = self.seen.get(scenario, 0) + 1
            nth = self.seen[scenario]
        return self.answers[min(nth, len(self.answers)) - 1]


def pick(answer, scenario, nth_on_connection):
    if isinstance(answer, PerConnection):
        return answer.pick(scenario, nth_on_connection)
    return answer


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
FILL = b"a" * 65536  # what the endless answers repeat


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def endless(prefix, unit=FILL):
    """An answer that sends `prefix`, then `unit` over and over until the
    client goes away."""
    def send(conn):
        conn.sendall(prefix)
        while True:
            conn.sendall(unit)
    return send


def trickle(prefix, pause=0.05):
    """An answer that sends `prefix` one byte at a time, `pause` seconds
    apart, then goes on with blanks: never a whole head."""
    def send(conn):
        for i in range(len(prefix)):
            conn.sendall(prefix[i:i + 1])
            time.sleep(pause)
        while True:
            conn.sendall(b" ")
            time.sleep(pause)
    return send


def endless_gzip(prefix):
    """A chunked, gzip-coded 200 answer whose body decodes to `prefix` and
    then to 'a' without end: a few kilobytes on the wire per mebibyte."""
    def send(conn):
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        conn.sendall(chunk(z.compress(prefix) + z.flush(zlib.Z_SYNC_FLUSH)))
        mebibyte = FILL * 16
        while True:
            conn.sendall(chunk(z.compress(mebibyte) + z.flush(zlib.Z_SYNC_FLUSH)))
    return send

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
    # A server that closes a kept-alive connection without saying so, once
    # the next request has come.
    "h1-close-on-second-request": (PerConnection(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                                                 % (len(BODY), BODY), None), False),
    # Hostile answers: each grows without end, or never ends its head.
    "h1-endless-head": (endless(b"HTTP/1.1 200 OK\r\nX-Pad: "), True),
    "h1-endless-chunk-line": (endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext="), True),
    "h1-endless-trailers": (endless(b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    + chunk(b"oops") + b"0\r\nX-Trailer: "), True),
    "h1-endless-error-body": (endless(b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n",
                                      chunk(FILL)), True),
    "h1-endless-json": (endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                + chunk(b'{"organizationId":"'), chunk(FILL)), True),
    "h1-endless-gzip-json": (endless_gzip(b'{"organizationId":"'), True),
    "h1-endless-informational": (endless(b"", b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"), True),
    "h1-trickled-head": (trickle(b"HTTP/1.1 200 OK\r\nX-Slow: yes"), True),
}


def serve_h1(scenario, conn, n):
    answers, close = H1[scenario]
    f = conn.makefile("rb")
    try:
        nth = 0
        while read_request(f):
            log(scenario, "request", n)
            nth += 1
            answer = pick(answers, scenario, nth)
            if answer is None:
                break
            if callable(answer):
                answer(conn)
            else:
                conn.sendall(answer)
            if close:
                break
    except OSError:
        pass
    finally:
        f.close()
        hang_up(scenario, conn, n)


# --- HTTP/2 ---------------------------------------------------------------

DATA, HEADERS, RST_STREAM, SETTINGS, PUSH_PROMISE, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 5, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, REFUSED_STREAM = 0, 1, 2, 7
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


def head(stream, block, end=False):
    """A HEADERS frame with the header block `block`."""
    return frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block)


def status_text(value):
    """':status' with any value, as the static name 8 and a literal value."""
    return bytes([0x08, len(value)]) + value


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def endless_frames(first, unit):
    """An answer that sends `first(stream)`, then `unit(stream)` over and
    over until the client goes away."""
    def send(conn, stream):
        conn.sendall(first(stream))
        while True:
            conn.sendall(unit(stream))
    send.writes_itself = True
    return send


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
    # Streams the server proves it never processed: refused, or above the
    # last stream of a GOAWAY that crossed the request.
    "h2-refuse-first-request": (PerScenario(lambda s: rst(s, REFUSED_STREAM),
                                            lambda s: ok_head(s) + body(s, BODY)), False),
    "h2-goaway-on-second-request": (PerConnection(lambda s: ok_head(s) + body(s, BODY),
                                                  lambda s: goaway(s - 2, NO_ERROR)), False),
    # Answers that break the protocol, each found by libnghttp2.
    "h2-no-status": (lambda s: head(s, literal(b"x-a", b"1"), end=True), False),
    "h2-two-statuses": (lambda s: head(s, status(200) + status(200), end=True), False),
    "h2-status-not-a-number": (lambda s: head(s, status_text(b"2x0"), end=True), False),
    "h2-status-four-digits": (lambda s: head(s, status_text(b"2000"), end=True), False),
    "h2-pseudo-after-regular": (lambda s: head(s, literal(b"x-a", b"1") + status(200), end=True), False),
    "h2-connection-header": (lambda s: head(s, status(200) + literal(b"connection", b"close"), end=True), False),
    "h2-transfer-encoding": (lambda s: head(s, status(200) + literal(b"transfer-encoding", b"chunked"), end=True),
                             False),
    "h2-headers-on-stream-0": (lambda s: head(0, status(200), end=True), False),
    "h2-headers-on-even-stream": (lambda s: head(2, status(200), end=True), False),
    "h2-push-promise": (lambda s: frame(PUSH_PROMISE, END_HEADERS, s, struct.pack(">I", 2) + status(200)), False),
    "h2-connection-window-overflow": (lambda s: window_update(0, 0x7FFFFFFF), False),
    "h2-stream-window-overflow": (lambda s: window_update(s, 0x7FFFFFFF), False),
    "h2-data-past-content-length": (lambda s: head(s, status(200) + literal(b"content-length", b"2"))
                                    + body(s, BODY), False),
    "h2-data-on-stream-0": (lambda s: body(0, b"x", end=False), False),
    "h2-data-before-head": (lambda s: body(s, BODY, end=False) + ok_head(s), False),
    # Hostile answers: each grows without end.
    "h2-status-050-then-data": (endless_frames(lambda s: head(s, status_text(b"050")),
                                               lambda s: body(s, FILL[:16384], end=False)), True),
    "h2-endless-json": (endless_frames(lambda s: ok_head(s) + body(s, b'{"organizationId":"', end=False),
                                       lambda s: body(s, FILL[:16384], end=False)), True),
    "h2-endless-informational": (endless_frames(lambda s: b"",
                                                lambda s: frame(HEADERS, END_HEADERS, s, status(103))), True),
    "h2-endless-continuation": (endless_frames(lambda s: frame(HEADERS, 0, s, status(200)),
                                               lambda s: frame(CONTINUATION, 0, s, literal(b"x-a", FILL[:16000]))),
                                True),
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
    answers, close = H2[scenario]
    nth = 0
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
                nth += 1
                answer = pick(answers, scenario, nth)
                if answer is None:
                    break
                if getattr(answer, "writes_itself", False):
                    answer(conn, stream)
                else:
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
