"""The sandbox's /ssh endpoint: the opening handshake and the scenarios."""

import asyncio
import hashlib

from . import httpio
from . import wsframe as wf
from .httpio import Response
from .rest import apply_step
from .scenarios import SCENARIO_FUNCS
from .wssession import PeerClosed, PeerGone, Session, close_writer, wait_for_eof


_ANSWERING_STEP_KEYS = {"drop", "hang", "redirect", "status", "body", "body_b64", "body_then_drop"}


def normalize(scen):
    return {"scenario": scen} if isinstance(scen, str) else dict(scen)


def bearer(req):
    values = req.header_all("Authorization")
    if len(values) == 1 and values[0].startswith("Bearer "):
        return values[0][len("Bearer "):]
    return None


def new_entry(state, req, conn, listener):
    return {
        "seq": state.next_seq(),
        "conn": conn,
        "peer": state.peers.get(conn),
        "listener": listener,
        "method": req.method,
        "target": req.target,
        "headers": [[k, v] for k, v in req.headers],
        "step": None,
        "scenario": None,
        "handshake_status": None,
        "frames": [],
        "frame_count": 0,
        "frames_not_logged": 0,
        "messages_received": 0,
        "bytes_received": 0,
        "bytes_sent": 0,
        "pongs": [],
        "client_errors": [],
        "close_code": None,
        "close_reason": None,
        "closed_by": None,
        "tcp_closed_by": None,
        "ended": False,
        "_hin": hashlib.sha256(),
        "_hout": hashlib.sha256(),
    }


async def handle(state, req, reader, writer, conn, listener):
    """Serves one request for /ssh; returns whether the HTTP connection may
    carry another request (only after a non-101 answer)."""
    entry = new_entry(state, req, conn, listener)
    state.ws_log.append(entry)
    try:
        return await _handle(state, req, reader, writer, entry)
    except Exception as e:
        entry["internal_error"] = repr(e)
        raise
    finally:
        entry["ended"] = True


async def _answer(writer, req, entry, resp):
    entry["handshake_status"] = resp.status
    keep = req.keep_alive()
    writer.write(resp.encode(req, keep))
    await writer.drain()
    return keep


async def _handle(state, req, reader, writer, entry):
    cfg = state.config
    ws_cfg = cfg["ws"]
    token = bearer(req)
    scen = normalize(ws_cfg.get("by_token", {}).get(token, ws_cfg))
    index, step = state.take_step("ssh")
    if step is not None:
        entry["step"] = index
        if "ws" in step:
            scen = normalize(step["ws"])
        if step.get("delay"):
            await asyncio.sleep(float(step["delay"]))
        if step.get("informational"):
            # Before whatever comes next: the 101, another answer, or none.
            writer.write(httpio.informational_heads(step["informational"]))
            await writer.drain()
        if set(step) & _ANSWERING_STEP_KEYS:
            answer = {k: v for k, v in step.items() if k not in ("ws", "delay", "informational")}
            resp = await apply_step(answer, lambda: None)
            return await _special(writer, reader, req, entry, resp)
    while scen.get("scenario") == "delay_then":
        await asyncio.sleep(float(scen.get("seconds", 1)))
        scen = normalize(scen.get("then", "echo"))
    name = scen.get("scenario", "echo")
    entry["scenario"] = name
    if name == "hang":
        await wait_for_eof(reader)
        entry["closed_by"] = "drop"
        entry["tcp_closed_by"] = "client"
        return False
    if name == "handshake" and ("status" in scen or "redirect" in scen):
        if "redirect" in scen:
            r = scen["redirect"]
            loc = [] if r.get("location") is None else [("Location", r["location"])]
            resp = Response(r["status"], loc, b"")
        else:
            resp = Response(scen["status"], scen.get("headers"), str(scen.get("body", "")))
        return await _answer(writer, req, entry, resp)
    problem = _check_upgrade(req)
    if problem:
        entry["handshake_error"] = problem
        return await _answer(writer, req, entry, httpio.json_response(400, {"error": problem}))
    require_auth = scen.get("require_auth", ws_cfg.get("require_auth", True))
    accepted = token is not None and (token == cfg["token"] or token in ws_cfg.get("by_token", {}))
    if require_auth and not accepted:
        return await _answer(writer, req, entry,
                             httpio.json_response(401, {"error": "invalid token"}))
    writer.write(_switching(req, scen if name == "handshake" else {}))
    entry["handshake_status"] = 101
    if name == "handshake":
        scen = normalize(scen.get("then", "echo"))
        name = scen.get("scenario", "echo")
        entry["then"] = name
    session = Session(reader, writer, entry, scen,
                      (cfg["log_payload_limit"], cfg["log_frame_limit"]))
    try:
        await session.drain()
        await SCENARIO_FUNCS[name](session, scen)
    except (PeerClosed, PeerGone):
        pass
    finally:
        await session.finish()
    return False


async def _special(writer, reader, req, entry, resp):
    if resp.mode == "drop":
        entry["closed_by"] = "drop"
        entry["tcp_closed_by"] = "server"
        writer.transport.abort()
        return False
    if resp.mode == "hang":
        await wait_for_eof(reader)
        entry["tcp_closed_by"] = "client"
        return False
    if resp.mode == "partial":
        entry["handshake_status"] = resp.status
        writer.write(resp.encode(req, False))
        await writer.drain()
        await close_writer(writer)
        return False
    return await _answer(writer, req, entry, resp)


def _check_upgrade(req):
    if req.method != "GET":
        return f"method {req.method} is not GET"
    if not req.has_token("Upgrade", "websocket"):
        return "Upgrade header lacks websocket"
    if not req.has_token("Connection", "upgrade"):
        return "Connection header lacks Upgrade"
    if req.header("Sec-WebSocket-Version") != "13":
        return "Sec-WebSocket-Version is not 13"
    if not wf.valid_key(req.header("Sec-WebSocket-Key")):
        return "Sec-WebSocket-Key is not 16 bytes in base64"
    return None


def _switching(req, extras):
    accept = wf.accept_key(req.header("Sec-WebSocket-Key"))
    if extras.get("bad_accept"):
        accept = wf.accept_key("not-the-key")
    headers = []
    upgrade = extras.get("upgrade", "websocket")
    connection = extras.get("connection", "Upgrade")
    if upgrade is not None:
        headers.append(("Upgrade", upgrade))
    if connection is not None:
        headers.append(("Connection", connection))
    headers.append(("Sec-WebSocket-Accept", accept))
    if "protocol" in extras:
        headers.append(("Sec-WebSocket-Protocol", extras["protocol"]))
    if "extensions" in extras:
        headers.append(("Sec-WebSocket-Extensions", extras["extensions"]))
    headers += httpio.header_pairs(extras.get("headers"))
    head = "HTTP/1.1 101 Switching Protocols\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1")
