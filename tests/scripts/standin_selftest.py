#!/usr/bin/python3
"""Self-test of the loopback stand-in (tests/peers/sandbox_standin.py): REST
over TLS, keep-alive, scenario steps, paging, redirects and the WebSocket
scenarios, checked against an independent client (http.client, websockets)."""

import asyncio
import base64
import contextlib
import gzip
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "peers", "sandbox_standin.py")
VERIFY = "/orvanta/v1beta/workspace-tokens:verifyKey"
EXCHANGE = "/orvanta/v1beta/workspace-tokens:exchange"
AUTH = {"Authorization": "Bearer test-key"}
# 200000 bytes at 400000 bytes/s take half a second; a stand-in that stops
# reading must fail the self-test rather than hang it.
SLOW_SINK_DEADLINE_S = 10


class Standin:
    def __init__(self, config=None):
        self.dir = tempfile.mkdtemp(prefix="standin-selftest-")
        args = [sys.executable, STANDIN, "--state-dir", self.dir, "--exit-on-stdin-eof"]
        if config is not None:
            path = os.path.join(self.dir, "config.json")
            with open(path, "w") as f:
                json.dump(config, f)
            args += ["--config", path]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = json.loads(self.proc.stdout.readline())
        self.ca = os.path.join(self.dir, "ca.pem")

    def stop(self):
        self.proc.stdin.close()  # end of input stops it
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def control(self, method, path, obj=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ports["control"], timeout=10)
        c.request(method, path, body=None if obj is None else json.dumps(obj))
        r = c.getresponse()
        body = json.loads(r.read())
        c.close()
        return r.status, body

    def configure(self, patch):
        status, body = self.control("POST", "/config", patch)
        assert status == 200, body

    def log(self):
        return self.control("GET", "/log")[1]

    def tls(self, ca=None):
        return ssl.create_default_context(cafile=ca or self.ca)

    def https(self, host="127.0.0.1"):
        return http.client.HTTPSConnection(host, self.ports["api"], timeout=10, context=self.tls())

    def plain(self):
        return http.client.HTTPConnection("127.0.0.1", self.ports["plain_api"], timeout=10)


def call(conn, method, target, body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, dict(r.getheaders()), r.read()


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


@test
def verify_over_tls_with_keep_alive(s):
    c = s.https()
    status, _, body = call(c, "POST", VERIFY, headers=dict(AUTH, **{"X-Brellix-Organization-Id": "x"}))
    assert status == 200 and json.loads(body) == {"organizationId": "org-1", "userID": "user-1"}
    status, _, _ = call(c, "POST", VERIFY, headers={"Authorization": "Bearer wrong"})
    assert status == 401
    c.close()
    rest = s.log()["rest"]
    assert [e["endpoint"] for e in rest] == ["verify", "verify"]
    assert rest[0]["conn"] == rest[1]["conn"], "keep-alive: one connection for both"
    names = [h[0] for h in rest[0]["headers"]]
    assert "X-Brellix-Organization-Id" in names and "Authorization" in names, names
    assert rest[0]["listener"] == "api" and rest[0]["method"] == "POST"


@test
def further_api_keys_are_accepted(s):
    s.configure({"api_keys": ["run-1", "run-2"]})
    c = s.plain()
    statuses = [call(c, "POST", VERIFY, headers={"Authorization": "Bearer " + key})[0]
                for key in ("test-key", "run-1", "run-2", "run-3")]
    assert statuses == [200, 200, 200, 401], statuses
    status, body = s.control("POST", "/config", {"api_keys": "run-1"})
    assert status == 400 and "api_keys" in body["error"], body


@test
def untrusted_ca_is_refused(s):
    c = http.client.HTTPSConnection("127.0.0.1", s.ports["api"], timeout=10,
                                    context=s.tls(os.path.join(s.dir, "other-ca.pem")))
    try:
        c.request("GET", "/echo-request")
        raise AssertionError("a client trusting only other-ca.pem connected")
    except ssl.SSLCertVerificationError:
        pass
    # The certificate names localhost too.
    status, _, _ = call(s.https("localhost"), "GET", "/echo-request")
    assert status == 200


@test
def exchange_get_and_unknown_workspace(s):
    c = s.plain()
    status, _, body = call(c, "POST", EXCHANGE, body=b'{"workspaceId":"ws-1"}', headers=AUTH)
    assert status == 200 and json.loads(body) == {"token": "ws-token"}, body
    status, _, _ = call(c, "POST", EXCHANGE, body=b'{"workspaceId":"nope"}', headers=AUTH)
    assert status == 404
    status, _, body = call(c, "GET", "/orvanta/v1beta/organizations/org-1/workspaces/ws-1",
                           headers=AUTH)
    assert status == 200 and json.loads(body) == {"uri": "127.0.0.1"}
    status, _, _ = call(c, "GET", "/orvanta/v1beta/organizations/org-1/workspaces/x", headers=AUTH)
    assert status == 404
    assert s.log()["rest"][0]["body"] == '{"workspaceId":"ws-1"}'


@test
def paging_with_escaped_cursors(s):
    s.configure({"organization": "o/1", "page_size": 2,
                 "workspaces": [{"id": f"w{i}", "uri": f"h{i}.example"} for i in range(5)]})
    c = s.plain()
    base = "/orvanta/v1beta/organizations/o%2F1/workspaces"
    target, seen = base, []
    while True:
        status, _, body = call(c, "GET", target, headers=AUTH)
        assert status == 200, body
        page = json.loads(body)
        seen += [i["id"] for i in page["items"]]
        if not page["nextPageCursor"]:
            break
        assert " " in page["nextPageCursor"] and "+" in page["nextPageCursor"]
        target = base + "?page.cursor=" + urllib.parse.quote_plus(page["nextPageCursor"])
    assert seen == ["w0", "w1", "w2", "w3", "w4"], seen
    assert [e["endpoint"] for e in s.log()["rest"]] == ["list"] * 3


@test
def override_steps_apply_in_order_then_normal(s):
    s.configure({"overrides": {"verify": [
        {"status": 500, "body": "oops\nline2", "headers": {"X-A": "1"}},
        {"redirect": {"status": 307, "location": "/echo-request"}},
        {"redirect": {"status": 302, "location": None}},
        {"gzip": True},
    ]}})
    c = s.plain()
    status, headers, body = call(c, "POST", VERIFY, headers=AUTH)
    assert (status, body, headers.get("X-A")) == (500, b"oops\nline2", "1")
    status, headers, _ = call(c, "POST", VERIFY, headers=AUTH)
    assert status == 307 and headers["Location"] == "/echo-request"
    status, headers, _ = call(c, "POST", VERIFY, headers=AUTH)
    assert status == 302 and "Location" not in headers
    status, headers, body = call(c, "POST", VERIFY, headers=dict(AUTH, **{"Accept-Encoding": "gzip"}))
    assert headers.get("Content-Encoding") == "gzip"
    assert json.loads(gzip.decompress(body))["organizationId"] == "org-1"
    status, _, _ = call(c, "POST", VERIFY, headers=AUTH)
    assert status == 200
    assert [e["step"] for e in s.log()["rest"]] == [0, 1, 2, 3, None]


@test
def repeat_step_and_reset(s):
    s.configure({"overrides": {"list": [
        {"delay": 0.05},
        {"status": 200, "body": '{"items":[],"nextPageCursor":"again"}', "repeat": True}]}})
    c = s.plain()
    target = "/orvanta/v1beta/organizations/org-1/workspaces"
    bodies = [json.loads(call(c, "GET", target, headers=AUTH)[2]) for _ in range(4)]
    assert bodies[0]["items"] == [{"id": "ws-1", "uri": "127.0.0.1"}], "delay, then normal"
    assert all(b == {"items": [], "nextPageCursor": "again"} for b in bodies[1:]), bodies
    s.configure({"overrides": {"verify": [{"status": 204}]}})
    status, headers, body = call(c, "POST", VERIFY, headers=AUTH)
    assert (status, body, "Content-Length" in headers) == (204, b"", False)
    status, _, _ = call(c, "POST", VERIFY, headers=AUTH)
    assert status == 200, "a step list set anew starts from its first step"
    assert s.control("POST", "/reset")[0] == 200
    assert s.log() == {"rest": [], "ws": []}
    assert s.control("GET", "/config")[1]["overrides"] == {}


@test
def drop_and_partial_body(s):
    s.configure({"overrides": {"get": [{"drop": True}, {"body_then_drop": "{\"ur"}]}})
    target = "/orvanta/v1beta/organizations/org-1/workspaces/ws-1"
    try:
        call(s.plain(), "GET", target, headers=AUTH)
        raise AssertionError("dropped request answered")
    except (http.client.RemoteDisconnected, ConnectionError):
        pass
    try:
        call(s.plain(), "GET", target, headers=AUTH)
        raise AssertionError("partial body read as complete")
    except http.client.IncompleteRead as e:
        assert e.partial == b'{"ur'


@test
def hop_redirect_chain(s):
    c = s.plain()
    to = urllib.parse.quote("http://localhost:%d/echo-request" % s.ports["plain_api"], safe="")
    target = f"/hop/2?status=308&to={to}"
    locations = []
    for _ in range(3):
        status, headers, _ = call(c, "POST", target, body=b"x")
        assert status == 308
        locations.append(headers["Location"])
        target = headers["Location"]
    assert locations[0].startswith("/hop/1?") and locations[1].startswith("/hop/0?")
    assert locations[2] == "http://localhost:%d/echo-request" % s.ports["plain_api"]


def read_answers(sock):
    """Every head on the connection up to and including the first final one
    (not 1xx), each as its raw text, and that answer's body (its
    Content-Length). Python's own clients take a 103 for the final answer,
    so these bytes are read by hand."""
    data, heads = b"", []
    while True:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, f"the connection ended inside a head: {heads} {data!r}"
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        heads.append(head.decode("latin-1"))
        status = int(head.split(b" ", 2)[1])
        if not 100 <= status < 200 or status == 101:
            break
    length = re.search(r"(?im)^content-length: *(\d+)$", heads[-1])
    while length and len(data) < int(length.group(1)):
        chunk = sock.recv(65536)
        assert chunk, "the connection ended inside the body"
        data += chunk
    return heads, data


def raw_request(method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", *(f"{k}: {v}" for k, v in headers)]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def _tls_socket(s):
    raw = socket.create_connection(("127.0.0.1", s.ports["api"]), timeout=10)
    return s.tls().wrap_socket(raw, server_hostname="127.0.0.1")


EARLY_HINT = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload"


@test
def informational_answers_come_before_the_step_answer(s):
    s.configure({"overrides": {
        "verify": [{"informational": [103, 100, 103]},
                   {"informational": [103], "status": 500, "body": "oops"},
                   {"informational": [102], "drop": True}]}})
    with _tls_socket(s) as c:
        c.sendall(raw_request("POST", VERIFY, [("Authorization", "Bearer test-key")]))
        heads, body = read_answers(c)
        assert heads[:3] == [EARLY_HINT, "HTTP/1.1 100 Continue", EARLY_HINT], heads
        assert heads[3].startswith("HTTP/1.1 200 OK\r\n"), heads
        assert json.loads(body) == {"organizationId": "org-1", "userID": "user-1"}, body
        # The same connection carries the next request: a 1xx is no answer.
        c.sendall(raw_request("POST", VERIFY))
        heads, body = read_answers(c)
        assert heads[0] == EARLY_HINT and heads[1].startswith("HTTP/1.1 500 "), heads
        assert body == b"oops", body
        c.sendall(raw_request("POST", VERIFY))
        data = b""
        while chunk := c.recv(65536):
            data += chunk
        assert data == b"HTTP/1.1 102 Processing\r\n\r\n", data
    assert [e["step"] for e in s.log()["rest"]] == [0, 1, 2]


@test
def close_after_ends_the_connection_without_saying_so(s):
    s.configure({"overrides": {"get": [{"close_after": True, "repeat": True}]}})
    target = "/orvanta/v1beta/organizations/org-1/workspaces/ws-1"
    for _ in range(2):
        with _tls_socket(s) as c:
            c.sendall(raw_request("GET", target, [("Authorization", "Bearer test-key")]))
            heads, body = read_answers(c)
            assert heads[0].startswith("HTTP/1.1 200 OK\r\n"), heads
            assert "connection:" not in heads[0].lower(), heads[0]
            assert json.loads(body) == {"uri": "127.0.0.1"}, body
            # An orderly end: TLS close_notify, then the end of the stream.
            assert c.recv(65536) == b""
    log = s.log()["rest"]
    assert [(e["endpoint"], e["step"]) for e in log] == [("get", 0)] * 2, log
    assert log[0]["conn"] != log[1]["conn"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def ws_url(s):
    return "wss://127.0.0.1:%d/ssh" % s.ports["ws"]


def _connect(s, token="ws-token", **kw):
    """Awaitable, and usable with async with."""
    headers = {"Authorization": "Bearer " + token} if token else {}
    return websockets.connect(ws_url(s), ssl=s.tls(), extra_headers=headers,
                                    compression=None, max_size=None, **kw)


def wait_ws_ended(s, n=1):
    for _ in range(500):
        log = s.log()
        if sum(1 for e in log["ws"] if e["ended"]) >= n:
            return log
        time.sleep(0.01)
    raise AssertionError("WebSocket connection not ended: %r" % log["ws"])


@test
def websocket_echo_and_frame_log(s):
    async def go():
        ws = await _connect(s)
        await ws.send(b"\x00\x01binary")
        assert await ws.recv() == b"\x00\x01binary"
        await ws.send("text")
        assert await ws.recv() == "text"
        await ws.close(1000, "bye")
    run(go())
    e = wait_ws_ended(s)["ws"][0]
    assert e["handshake_status"] == 101 and e["scenario"] == "echo"
    assert [(f["opcode"], f["fin"], f["masked"], f["length"]) for f in e["frames"]] == [
        (2, True, True, 8), (1, True, True, 4), (8, True, True, 5)], e["frames"]
    assert base64.b64decode(e["frames"][0]["payload_b64"]) == b"\x00\x01binary"
    assert (e["close_code"], e["close_reason"], e["closed_by"]) == (1000, "bye", "client")
    assert e["bytes_received"] == 12
    assert e["sha256_in"] == hashlib.sha256(b"\x00\x01binarytext").hexdigest()
    assert ["Authorization", "Bearer ws-token"] in e["headers"]


@test
def websocket_requires_the_token(s):
    async def go():
        try:
            await _connect(s, token="wrong")
            raise AssertionError("handshake with a wrong token accepted")
        except websockets.InvalidStatusCode as e:
            assert e.status_code == 401
    run(go())
    assert s.log()["ws"][0]["handshake_status"] == 401



def _ws_entries(s, n=1):
    return wait_ws_ended(s, n)["ws"]


@test
def websocket_server_messages(s):
    async def go():
        s.configure({"ws": {"scenario": "empty_message", "after": "then-this"}})
        async with _connect(s) as ws:
            assert await ws.recv() == b""
            assert await ws.recv() == b"then-this"
        s.configure({"ws": "text_message"})
        async with _connect(s) as ws:
            assert await ws.recv() == "hello-text"
        s.configure({"ws": {"scenario": "text_message", "text_b64": "/w=="}})
        async with _connect(s) as ws:
            try:
                await ws.recv()
                raise AssertionError("invalid UTF-8 accepted by the client")
            except websockets.ConnectionClosedError as e:
                assert e.sent.code == 1007, "the stand-in really sent the byte 0xff as text"
        s.configure({"ws": {"scenario": "big_message", "size": 300000, "fragments": 7,
                            "interleave_ping": True}})
        async with _connect(s) as ws:
            big = await ws.recv()
        return big
    big = run(go())
    entries = _ws_entries(s, 4)
    assert len(big) == 300000
    assert hashlib.sha256(big).hexdigest() == entries[3]["message_sha256"]
    assert big == random.Random(1).randbytes(300000), "big_message content is seeded"
    assert entries[3]["pongs"] == ["mid-message"] * 6, entries[3]["pongs"]


@test
def websocket_ping_and_source(s):
    async def go():
        s.configure({"ws": {"scenario": "ping", "payload": "p-1"}})
        async with _connect(s) as ws:
            await ws.send(b"after-ping")
            assert await ws.recv() == b"after-ping"
        s.configure({"ws": {"scenario": "source", "bytes": 100000, "chunk": 30000, "seed": 7}})
        ws = await _connect(s)
        got = [m async for m in ws]
        assert ws.close_code == 1000
        return got
    got = run(go())
    entries = _ws_entries(s, 2)
    assert entries[0]["pongs"] == ["p-1"]
    assert [len(m) for m in got] == [30000, 30000, 30000, 10000]
    data = b"".join(got)
    assert hashlib.sha256(data).hexdigest() == entries[1]["sha256_out"]
    assert entries[1]["bytes_sent"] == 100000 and entries[1]["closed_by"] == "server"
    assert entries[1]["close_code"] == 1000, "the client's answer is recorded"


@test
def websocket_slow_sink_paces_reads_and_pings(s):
    async def go():
        s.configure({"ws": {"scenario": "slow_sink", "rate": 400000, "ping_every": 0.1}})
        async with _connect(s) as ws:
            start = time.monotonic()
            for _ in range(10):
                await ws.send(b"s" * 20000)
            deadline = start + SLOW_SINK_DEADLINE_S
            while (got := s.log()["ws"][0]["bytes_received"]) < 200000:
                assert time.monotonic() < deadline, (
                    f"slow_sink read only {got} of 200000 bytes in {SLOW_SINK_DEADLINE_S} s")
                await asyncio.sleep(0.01)
            return time.monotonic() - start
    took = run(go())
    e = _ws_entries(s)[0]
    assert took >= 0.4, f"200000 bytes at 400000 bytes/s read in {took:.2f} s"
    assert e["pings_sent"] >= 3 and e["client_errors"] == [], e
    assert e["pongs"][:3] == ["keepalive-1", "keepalive-2", "keepalive-3"], e["pongs"]
    assert len(e["pong_delays"]) == len(e["pongs"]), e


@test
def websocket_close_scenarios(s):
    cases = [
        ({"code": 4000, "reason": "custom", "after_messages": 1}, 4000, "custom"),
        ({"code": 1001}, 1001, ""),
        ({"code": None}, 1005, ""),
    ]

    async def go():
        for params, code, reason in cases:
            s.configure({"ws": dict(params, scenario="close")})
            ws = await _connect(s)
            if params.get("after_messages"):
                await ws.send(b"one")
                assert await ws.recv() == b"one"
            try:
                await ws.recv()
                raise AssertionError("no close")
            except websockets.ConnectionClosed as e:
                assert (e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None) == (
                    code, reason), (params, e)
    run(go())
    entries = _ws_entries(s, 3)
    assert [e["closed_by"] for e in entries] == ["server"] * 3
    assert [e["server_close"]["code"] for e in entries] == [4000, 1001, None]
    # websockets answers an empty close frame with an empty one.
    assert [e["close_code"] for e in entries] == [4000, 1001, None]


@test
def websocket_protocol_violations_draw_1002(s):
    kinds = ["rsv", "opcode", "fragmented_control", "long_control", "bad_close_code",
             "one_byte_close", "orphan_continuation", "masked", "interleaved_data"]

    async def go():
        for kind in kinds:
            s.configure({"ws": {"scenario": "protocol_violation", "kind": kind, "before": "b"}})
            ws = await _connect(s)
            assert await ws.recv() == b"b"
            try:
                await ws.recv()
                raise AssertionError(kind + ": accepted")
            except websockets.ConnectionClosed:
                pass
            await ws.wait_closed()
    run(go())
    entries = _ws_entries(s, len(kinds))
    assert [e["close_code"] for e in entries] == [1002] * len(kinds), [
        (k, e["close_code"]) for k, e in zip(kinds, entries)]


@test
def websocket_drop_mid_message(s):
    async def go():
        for mode in ("no_fin", "short_payload", "between"):
            s.configure({"ws": {"scenario": "drop_mid_message", "mode": mode,
                                "after_messages": 1, "delay": 0.02}})
            ws = await _connect(s)
            await ws.send(b"first")
            assert await ws.recv() == b"first"
            try:
                await ws.recv()
                raise AssertionError("message completed")
            except websockets.ConnectionClosed as e:
                assert e.rcvd is None, "no close frame was sent"
    run(go())
    entries = _ws_entries(s, 3)
    assert [(e["closed_by"], e["tcp_closed_by"]) for e in entries] == [("drop", "server")] * 3


@test
def websocket_drop_mid_transfer_and_unanswered_close(s):
    async def transfer(params, upload):
        s.configure({"ws": dict(params, scenario="drop_mid_transfer", after_bytes=50000, chunk=1000)})
        ws = await _connect(s)
        sender = asyncio.ensure_future(_send_forever(ws)) if upload else None
        got = 0
        try:
            while True:
                got += len(await ws.recv())
        except websockets.ConnectionClosed as e:
            assert e.rcvd is None, "no close frame was sent"
        if sender:
            sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)
        return got

    async def go():
        # Gone without a close frame once enough has moved: the client's
        # bytes, or our own while the client sends nothing.
        assert await transfer({"send": False}, upload=True) == 0
        assert await transfer({}, upload=False) >= 50000
        # Our close frame is met by a dropped connection, in both manners.
        for how in ("abort", "close"):
            s.configure({"ws": {"scenario": "echo", "answer_close": how}})
            ws = await _connect(s)
            await ws.send(b"e")
            assert await ws.recv() == b"e"
            await ws.close()
            assert ws.close_rcvd is None, how
    run(go())
    entries = _ws_entries(s, 4)
    assert [e["closed_by"] for e in entries[:2]] == ["drop"] * 2, entries[:2]
    assert entries[0]["bytes_received"] >= 50000 and entries[0]["bytes_sent"] == 0, entries[0]
    assert entries[1]["bytes_sent"] >= 50000 and entries[1]["bytes_received"] == 0, entries[1]
    assert [(e["close_code"], e["close_answered"], e["tcp_closed_by"]) for e in entries[2:]] == [
        (1000, False, "server")] * 2


async def _send_forever(ws):
    with contextlib.suppress(websockets.ConnectionClosed):
        while True:
            await ws.send(b"u" * 1000)
            await asyncio.sleep(0)  # a send that need not wait never yields


@test
def websocket_handshake_answers(s):
    async def refused(params, exc):
        s.configure({"ws": dict(params, scenario="handshake")})
        try:
            await _connect(s)
            raise AssertionError(f"{params} accepted")
        except exc:
            pass

    async def go():
        await refused({"status": 403, "body": "forbidden"}, websockets.InvalidStatusCode)
        await refused({"protocol": "chat"}, websockets.InvalidHandshake)
        await refused({"extensions": "permessage-deflate"}, websockets.InvalidHandshake)
        await refused({"bad_accept": True}, websockets.InvalidHandshake)
        await refused({"upgrade": "h2c"}, websockets.InvalidHandshake)
        s.configure({"ws": {"scenario": "handshake", "headers": {"X-Extra": "1"}}})
        async with _connect(s) as ws:
            assert ws.response_headers["X-Extra"] == "1"
            await ws.send(b"e")
            assert await ws.recv() == b"e"
    run(go())
    assert [e["handshake_status"] for e in s.log()["ws"]] == [403, 101, 101, 101, 101, 101]


@test
def websocket_redirect_hang_delay_and_tokens(s):
    async def go():
        s.configure({"overrides": {"ssh": [{"redirect": {"status": 307, "location": "/ssh"}}]}})
        async with _connect(s) as ws:
            await ws.send(b"r")
            assert await ws.recv() == b"r"
        s.configure({"overrides": {}, "ws": "hang"})
        try:
            await _connect(s, open_timeout=0.3)
            raise AssertionError("hang answered")
        except asyncio.TimeoutError:
            pass
        s.configure({"ws": {"scenario": "delay_then", "seconds": 0.2, "then": "text_message"}})
        async with _connect(s) as ws:
            assert await ws.recv() == "hello-text"
        s.configure({"ws": {"scenario": "echo", "by_token": {"t2": "text_message"}}})
        async with _connect(s, token="t2") as ws:
            assert await ws.recv() == "hello-text"
        s.configure({"ws": {"scenario": "echo", "require_auth": False}})
        async with _connect(s, token=None) as ws:
            await ws.send(b"x")
            assert await ws.recv() == b"x"
    run(go())
    entries = _ws_entries(s, 6)
    assert [e["handshake_status"] for e in entries] == [307, 101, None, 101, 101, 101]
    assert entries[0]["step"] == 0 and entries[1]["step"] is None
    assert entries[2]["scenario"] == "hang" and entries[3]["scenario"] == "text_message"


@test
def websocket_informational_answers_before_the_upgrade_or_another_answer(s):
    s.configure({"overrides": {"ssh": [{"informational": [103, 103]},
                                       {"informational": [100], "status": 503, "body": "down"}]}})
    upgrade = [("Upgrade", "websocket"), ("Connection", "Upgrade"),
               ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
               ("Authorization", "Bearer ws-token")]
    with socket.create_connection(("127.0.0.1", s.ports["plain_api"]), timeout=10) as c:
        c.sendall(raw_request("GET", "/ssh", upgrade))
        heads, _ = read_answers(c)
        assert heads[:2] == [EARLY_HINT] * 2, heads
        assert heads[2].startswith("HTTP/1.1 101 Switching Protocols\r\n"), heads
        assert "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in heads[2], heads[2]
    with socket.create_connection(("127.0.0.1", s.ports["plain_api"]), timeout=10) as c:
        c.sendall(raw_request("GET", "/ssh", upgrade))
        heads, body = read_answers(c)
        assert heads[0] == "HTTP/1.1 100 Continue" and heads[1].startswith("HTTP/1.1 503 "), heads
        assert body == b"down", body
    entries = _ws_entries(s, 2)
    assert [(e["step"], e["handshake_status"]) for e in entries] == [(0, 101), (1, 503)], entries


@test
def websocket_bridge_many_sessions(s):
    sessions, size = 20, 1 << 20

    async def go():
        async def echo_tcp(reader, writer):
            writer.write(b"SSH-2.0-greeting\r\n")
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
            writer.close()

        server = await asyncio.start_server(echo_tcp, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        s.configure({"ws": {"scenario": "bridge", "bridge_to": f"127.0.0.1:{port}"}})

        async def one(i):
            payload = random.Random(i).randbytes(size)
            async with _connect(s) as ws:
                async def send():
                    for off in range(0, size, 32768):
                        await ws.send(payload[off:off + 32768])
                sender = asyncio.create_task(send())
                got = bytearray()
                while len(got) < size + 18:
                    got += await ws.recv()
                await sender
            assert bytes(got) == b"SSH-2.0-greeting\r\n" + payload, i

        await asyncio.gather(*(one(i) for i in range(sessions)))

        async def eof_tcp(reader, writer):
            writer.write(b"bye")
            writer.close()
        eof_server = await asyncio.start_server(eof_tcp, "127.0.0.1", 0)
        s.configure({"ws": {"scenario": "bridge",
                            "bridge_to": "127.0.0.1:%d" % eof_server.sockets[0].getsockname()[1]}})
        ws = await _connect(s)
        assert await ws.recv() == b"bye"
        await ws.wait_closed()
        assert ws.close_code == 1000
        server.close()
        eof_server.close()
    run(go())
    entries = _ws_entries(s, sessions + 1)
    assert all(e["bytes_received"] == size and e["closed_by"] == "client" for e in entries[:-1])
    assert entries[-1]["closed_by"] == "server" and entries[-1]["bridge_tcp_eof"]


@test
def unparseable_request_is_logged(s):
    with socket.create_connection(("127.0.0.1", s.ports["plain_api"]), timeout=10) as c:
        c.sendall(b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = c.recv(65536)
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    (entry,) = s.log()["rest"]
    assert entry["endpoint"] == "bad_request" and "request line" in entry["error"], entry


@test
def chunked_body_and_expect_continue(s):
    c = s.plain()
    c.putrequest("POST", "/echo-request")
    c.putheader("Transfer-Encoding", "chunked")
    c.putheader("Expect", "100-continue")
    c.endheaders()
    c.send(b"5\r\nhello\r\n0\r\n\r\n")
    r = c.getresponse()
    echoed = json.loads(r.read())
    assert echoed["body"] == "hello" and echoed["method"] == "POST", echoed


def _alive(pid):
    """Whether pid runs (a zombie waiting for its new parent counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@test
def stops_when_its_parent_dies(s):
    d = tempfile.mkdtemp(prefix="standin-orphan-")
    try:
        code = ("import subprocess,sys; p=subprocess.Popen([sys.executable, %r, '--state-dir', %r],"
                " stdout=subprocess.PIPE); print(p.pid, flush=True); p.stdout.readline();"
                " print('ready', flush=True); sys.stdin.read()") % (STANDIN, d)
        parent = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        child = int(parent.stdout.readline())
        assert parent.stdout.readline().strip() == b"ready"
        parent.kill()
        parent.wait()
        for _ in range(500):
            if not _alive(child):
                break
            time.sleep(0.01)
        else:
            os.kill(child, 9)
            raise AssertionError("the stand-in outlived its parent")
    finally:
        shutil.rmtree(d, ignore_errors=True)


@test
def refuses_a_bad_configuration(s):
    status, body = s.control("POST", "/config", {"ws": {"scenario": "echo", "bytes": 3}})
    assert status == 400 and "bytes" in body["error"], body
    d = tempfile.mkdtemp(prefix="standin-badcfg-")
    try:
        path = os.path.join(d, "c.json")
        with open(path, "w") as f:
            json.dump({"overrides": {"verify": [{"stauts": 500}]}}, f)
        r = subprocess.run([sys.executable, STANDIN, "--state-dir", d, "--config", path],
                           capture_output=True, timeout=20)
        assert r.returncode == 2 and b"stauts" in r.stderr, r
    finally:
        shutil.rmtree(d, ignore_errors=True)
    for patch, word in (({"overrides": {"verify": [{"informational": [101]}]}}, "informational"),
                        ({"overrides": {"get": [{"informational": [200]}]}}, "informational"),
                        ({"overrides": {"get": [{"informational": 103}]}}, "informational"),
                        ({"overrides": {"ssh": [{"close_after": True}]}}, "close_after"),
                        ({"overrides": {"get": [{"close_after": 1}]}}, "close_after")):
        status, body = s.control("POST", "/config", patch)
        assert status == 400 and word in body["error"], (patch, body)


def main():
    passed, failed = 0, 0
    for fn in TESTS:
        s = Standin()
        start = time.monotonic()
        try:
            fn(s)
            passed += 1
            print("ok   %-45s %.2f s" % (fn.__name__, time.monotonic() - start))
        except Exception:  # noqa: BLE001 - report every failure and go on
            failed += 1
            print("FAIL", fn.__name__)
            traceback.print_exc()
        finally:
            s.stop()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
