"""Listeners: the REST API (TLS and plain), the TLS /ssh endpoint and the
plain-HTTP control endpoint."""

import asyncio
import json
import os
import ssl
import traceback

from . import config as configmod
from . import httpio, rest, ws
from .httpio import BadRequest, json_response
from .wssession import close_writer, wait_for_eof

STREAM_LIMIT = 1024 * 1024


def _track(state):
    task = asyncio.current_task()
    state.tasks.add(task)
    task.add_done_callback(state.tasks.discard)


async def serve_http(state, listener, reader, writer):
    """One connection to the API or /ssh listeners: requests until the client
    or an answer ends it. A request for /ssh may take the connection over."""
    _track(state)
    peer = writer.get_extra_info("peername")
    conn = state.next_conn(peer[0] if peer else None)
    try:
        while True:
            try:
                req = await httpio.read_request(reader, writer)
            except BadRequest as e:
                rest.log_bad_request(state, conn, listener, str(e))
                writer.write(json_response(400, {"error": str(e)}).encode(None, False))
                await writer.drain()
                break
            if req is None:
                break
            if req.path == "/ssh":
                if not await ws.handle(state, req, reader, writer, conn, listener):
                    break
                continue
            resp = await rest.handle(state, req, conn, listener)
            if resp.informational:
                writer.write(httpio.informational_heads(resp.informational))
                await writer.drain()
            if resp.mode == "drop":
                writer.transport.abort()
                return
            if resp.mode == "hang":
                await wait_for_eof(reader)
                break
            keep = req.keep_alive() and resp.mode == "normal"
            writer.write(resp.encode(req, keep))
            await writer.drain()
            # close_after: kept alive as far as the answer says, yet ended,
            # as a server that closes idle connections at once does.
            if not keep or resp.close_after:
                break
    except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError):
        pass
    except Exception:  # noqa: BLE001 - a fault of the stand-in: show it in its output
        traceback.print_exc()
    finally:
        await close_writer(writer)


async def serve_control(state, reader, writer):
    _track(state)
    try:
        while True:
            try:
                req = await httpio.read_request(reader, writer)
            except BadRequest as e:
                writer.write(json_response(400, {"error": str(e)}).encode(None, False))
                break
            if req is None:
                break
            resp = control_answer(state, req)
            keep = req.keep_alive()
            writer.write(resp.encode(req, keep))
            await writer.drain()
            if req.path == "/shutdown" and req.method == "POST":
                state.stop.set()
                break
            if not keep:
                break
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        await close_writer(writer)


def control_answer(state, req):
    route = (req.method, req.path)
    if route == ("POST", "/config"):
        try:
            patch = json.loads(req.body.decode("utf-8") or "{}")
            state.apply_patch(patch)
        except (ValueError, UnicodeDecodeError) as e:
            return json_response(400, {"error": str(e)})
        return json_response(200, {"ok": True, "config": state.config})
    if route == ("GET", "/config"):
        return json_response(200, state.config)
    if route == ("POST", "/reset"):
        state.reset()
        return json_response(200, {"ok": True})
    if route == ("GET", "/log"):
        return json_response(200, state.log_json())
    if route == ("POST", "/log/clear"):
        state.clear_log()
        return json_response(200, {"ok": True})
    if route == ("POST", "/shutdown"):
        return json_response(200, {"ok": True})
    return json_response(404, {"error": f"no control route {req.method} {req.path}"})


def tls_context(cert_path, key_path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    # Only HTTP/1.1 is spoken here; a client offering h2 must fall back.
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


async def start_listeners(state, cert_path, key_path):
    ctx = tls_context(cert_path, key_path)
    servers = {}

    def http_handler(name):
        return lambda r, w: serve_http(state, name, r, w)

    for name, use_tls in (("api", True), ("ws", True), ("plain_api", False)):
        servers[name] = await asyncio.start_server(
            http_handler(name), "127.0.0.1", 0, ssl=ctx if use_tls else None,
            limit=STREAM_LIMIT, ssl_handshake_timeout=10 if use_tls else None)
    servers["control"] = await asyncio.start_server(
        lambda r, w: serve_control(state, r, w), "127.0.0.1", 0, limit=STREAM_LIMIT)
    return servers


def write_ports(state_dir, ports):
    path = os.path.join(state_dir, "ports.json")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, path)


def load_config(path):
    patch = {}
    if path:
        with open(path) as f:
            patch = json.load(f)
    return configmod.merged(configmod.defaults(), patch)
