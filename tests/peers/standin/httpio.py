"""Minimal HTTP/1.1 server side: reads requests exactly as sent (header order
and spelling kept) and writes responses byte for byte."""

import asyncio
import gzip
import http

MAX_HEAD = 256 * 1024
MAX_BODY = 64 * 1024 * 1024


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value), as received
        self.body = body

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def header_all(self, name):
        name = name.lower()
        return [v for k, v in self.headers if k.lower() == name]

    def has_token(self, name, token):
        token = token.lower()
        for v in self.header_all(name):
            if token in (t.strip().lower() for t in v.split(",")):
                return True
        return False

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        parts = self.target.split("?", 1)
        return parts[1] if len(parts) == 2 else None

    def keep_alive(self):
        if self.has_token("Connection", "close"):
            return False
        if self.version == "HTTP/1.0":
            return self.has_token("Connection", "keep-alive")
        return True


async def read_request(reader, writer):
    """The next request on the connection, or None at a clean end of input."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise BadRequest("connection closed inside the request head")
    except asyncio.LimitOverrunError:
        raise BadRequest("request head too large")
    lines = head[:-4].decode("latin-1").split("\r\n")
    while lines and lines[0] == "":  # tolerate stray CRLF between requests
        lines.pop(0)
    if not lines:
        raise BadRequest("empty request")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise BadRequest(f"bad request line {lines[0]!r}")
    method, target, version = parts
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise BadRequest(f"bad header line {line!r}")
        headers.append((name, value.strip(" \t")))
    req = Request(method, target, version, headers, b"")
    if req.header("Transfer-Encoding") is not None:
        if not req.has_token("Transfer-Encoding", "chunked"):
            raise BadRequest("unsupported transfer encoding")
        await _maybe_continue(req, writer)
        req.body = await _read_chunked(reader)
    elif req.header("Content-Length") is not None:
        values = {v.strip() for v in req.header_all("Content-Length")}
        if len(values) != 1 or not next(iter(values)).isdigit():
            raise BadRequest("bad Content-Length")
        n = int(next(iter(values)))
        if n > MAX_BODY:
            raise BadRequest("body too large")
        if n:
            await _maybe_continue(req, writer)
            req.body = await reader.readexactly(n)
    return req


async def _maybe_continue(req, writer):
    if (req.header("Expect") or "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        await writer.drain()


async def _read_chunked(reader):
    body = bytearray()
    while True:
        line = await reader.readuntil(b"\r\n")
        size = int(line.split(b";", 1)[0].strip() or b"x", 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass  # trailers
            return bytes(body)
        if len(body) + size > MAX_BODY:
            raise BadRequest("body too large")
        body += await reader.readexactly(size)
        if await reader.readexactly(2) != b"\r\n":
            raise BadRequest("bad chunk")


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def header_pairs(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


def has_header(pairs, name):
    name = name.lower()
    return any(k.lower() == name for k, _ in pairs)


# What an early hint names: a front end sends it while the answer is still
# being made, so that a browser may fetch the resource meanwhile.
EARLY_HINT_LINK = "</style.css>; rel=preload"


def informational_heads(statuses):
    """The heads of informational (1xx) answers, in order, to go before a
    final answer on the same request: a 103 carries a Link header, as early
    hints do; the others carry nothing."""
    out = b""
    for status in statuses or ():
        out += f"HTTP/1.1 {status} {reason_phrase(status)}\r\n".encode("latin-1")
        if status == 103:
            out += f"Link: {EARLY_HINT_LINK}\r\n".encode("latin-1")
        out += b"\r\n"
    return out


class Response:
    """An answer to write. mode: "normal", "drop" (close without answering),
    "hang" (never answer), "partial" (announce body, send part, close).
    `informational`: 1xx statuses sent first, whatever the mode;
    `close_after`: the connection ends right after the answer, though the
    answer does not say so."""

    def __init__(self, status=200, headers=None, body=b"", mode="normal", gzip_it=False):
        self.status = status
        self.headers = header_pairs(headers)
        self.body = body if isinstance(body, bytes) else str(body).encode()
        self.mode = mode
        self.gzip_it = gzip_it
        self.informational = []
        self.close_after = False

    def encode(self, req, keep_alive):
        headers = list(self.headers)
        body = self.body
        if self.gzip_it and req is not None and req.has_token("Accept-Encoding", "gzip"):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if self.mode == "partial":
            headers.append(("Content-Length", str(len(body) + 1000)))
        elif not has_header(headers, "Content-Length") and not (
                100 <= self.status < 200 or self.status in (204, 304)):
            headers.append(("Content-Length", str(len(body))))
        if not keep_alive and not has_header(headers, "Connection"):
            headers.append(("Connection", "close"))
        head = f"HTTP/1.1 {self.status} {reason_phrase(self.status)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        if req is not None and req.method == "HEAD":
            body = b""
        return head.encode("latin-1") + body


def json_response(status, obj, headers=None):
    import json
    pairs = [("Content-Type", "application/json")] + header_pairs(headers)
    return Response(status, pairs, json.dumps(obj, separators=(",", ":")).encode())


async def wait_for_eof(reader):
    """Reads and discards until the peer goes away."""
    try:
        while await reader.read(65536):
            pass
    except (OSError, asyncio.IncompleteReadError):
        pass
    except Exception:  # ssl errors at teardown
        pass
