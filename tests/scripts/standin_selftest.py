#!/usr/bin/python3
"""Self-test of the loopback stand-in (tests/peers/sandbox_standin.py): REST
over TLS, keep-alive, scenario steps, paging, redirects and the WebSocket
scenarios, checked against an independent client (http.client, websockets)."""

import asyncio
import base64
import gzip
import hashlib
import http.client
import json
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import traceback
import urllib.parse

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "peers", "sandbox_standin.py")
VERIFY = "/orvanta/v1beta/workspace-tokens:verifyKey"
EXCHANGE = "/orvanta/v1beta/workspace-tokens:exchange"
AUTH = {"Authorization": "Bearer test-key"}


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


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def ws_url(s):
    return "wss://127.0.0.1:%d/ssh" % s.ports["ws"]


async def _connect(s, token="ws-token", **kw):
    headers = {"Authorization": "Bearer " + token} if token else {}
    return await websockets.connect(ws_url(s), ssl=s.tls(), extra_headers=headers,
                                    compression=None, max_size=None, **kw)


def wait_ws_ended(s, n=1):
    for _ in range(500):
        log = s.log()
        if sum(1 for e in log["ws"] if e["ended"]) >= n:
            return log
        asyncio.run(asyncio.sleep(0.01))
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


def main():
    passed, failed = 0, 0
    for fn in TESTS:
        s = Standin()
        try:
            fn(s)
            passed += 1
            print("ok  ", fn.__name__)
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
