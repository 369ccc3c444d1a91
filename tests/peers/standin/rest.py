"""The REST API: verify, exchange, get one workspace, list workspaces, and the
test helpers /echo-request and /hop/<n>."""

import asyncio
import base64
import json
import re
import urllib.parse

from .httpio import Response, json_response

PREFIX = "/orvanta/v1beta"
VERIFY_PATH = PREFIX + "/workspace-tokens:verifyKey"
EXCHANGE_PATH = PREFIX + "/workspace-tokens:exchange"
_LIST_RE = re.compile(r"^/orvanta/v1beta/organizations/([^/]*)/workspaces$")
_GET_RE = re.compile(r"^/orvanta/v1beta/organizations/([^/]*)/workspaces/([^/]*)$")
_HOP_RE = re.compile(r"^/hop/(\d+)$")


def classify(path):
    if path == VERIFY_PATH:
        return "verify", ()
    if path == EXCHANGE_PATH:
        return "exchange", ()
    m = _LIST_RE.match(path)
    if m:
        return "list", (urllib.parse.unquote(m.group(1)),)
    m = _GET_RE.match(path)
    if m:
        return "get", (urllib.parse.unquote(m.group(1)), urllib.parse.unquote(m.group(2)))
    return "other", ()


def log_entry(state, req, conn, listener, endpoint):
    entry = {
        "seq": state.next_seq(),
        "conn": conn,
        "peer": state.peers.get(conn),
        "listener": listener,
        "method": req.method,
        "target": req.target,
        "version": req.version,
        "headers": [[k, v] for k, v in req.headers],
        "body": req.body.decode("utf-8", errors="replace"),
        "body_b64": base64.b64encode(req.body).decode(),
        "endpoint": endpoint,
        "step": None,
    }
    state.rest_log.append(entry)
    return entry


def log_bad_request(state, conn, listener, error):
    """A request that could not be parsed still shows in the log."""
    state.rest_log.append({
        "seq": state.next_seq(), "conn": conn, "peer": state.peers.get(conn), "listener": listener, "method": None,
        "target": None, "version": None, "headers": [], "body": "", "body_b64": "",
        "endpoint": "bad_request", "step": None, "error": error,
    })


async def handle(state, req, conn, listener):
    endpoint, args = classify(req.path)
    entry = log_entry(state, req, conn, listener, endpoint)
    index, step = state.take_step(endpoint)
    if step is None:
        return normal_answer(state, req, endpoint, args)
    entry["step"] = index
    return await apply_step(step, lambda: normal_answer(state, req, endpoint, args))


async def apply_step(step, normal):
    """The answer that a scenario step gives; normal() gives the usual one."""
    if step.get("delay"):
        await asyncio.sleep(float(step["delay"]))
    if step.get("drop") or step.get("hang"):
        resp = Response(mode="drop" if step.get("drop") else "hang")
    elif "redirect" in step:
        r = step["redirect"]
        headers = [] if r.get("location") is None else [("Location", r["location"])]
        resp = Response(r["status"], headers + _step_headers(step), b"")
    elif "body_then_drop" in step:
        resp = Response(step.get("status", 200), _step_headers(step),
                        step["body_then_drop"].encode(), mode="partial")
    elif "status" in step or "body" in step or "body_b64" in step:
        if "body_b64" in step:
            body = base64.b64decode(step["body_b64"])
        else:
            body = str(step.get("body", "")).encode()
        resp = Response(step.get("status", 200), _step_headers(step), body)
    else:
        resp = normal()
        resp.headers += _step_headers(step)
    resp.gzip_it = bool(step.get("gzip"))
    resp.informational = list(step.get("informational", []))
    resp.close_after = bool(step.get("close_after"))
    return resp


def _step_headers(step):
    h = step.get("headers") or {}
    return list(h.items()) if isinstance(h, dict) else [tuple(p) for p in h]


def _authorized(state, req):
    values = req.header_all("Authorization")
    keys = [state.config["api_key"], *state.config["api_keys"]]
    return len(values) == 1 and values[0] in ["Bearer " + k for k in keys]


def _error(status, message):
    return json_response(status, {"error": message})


def normal_answer(state, req, endpoint, args):
    cfg = state.config
    if endpoint == "other":
        return other_answer(req)
    if not _authorized(state, req):
        return _error(401, "invalid credentials")
    if endpoint == "verify":
        return json_response(200, {"organizationId": cfg["organization"],
                                   "userID": cfg["user_id"]})
    if endpoint == "exchange":
        try:
            body = json.loads(req.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return _error(400, "body is not JSON")
        if not isinstance(body, dict) or not isinstance(body.get("workspaceId"), str):
            return _error(400, "workspaceId missing")
        if _find(cfg, body["workspaceId"]) is None:
            return _error(404, "workspace not found")
        return json_response(200, {"token": cfg["token"]})
    if args[0] != cfg["organization"]:
        return _error(404, "organization not found")
    if endpoint == "get":
        ws = _find(cfg, args[1])
        if ws is None:
            return _error(404, "workspace not found")
        return json_response(200, {"uri": ws.get("uri")})
    return list_page(cfg, req)


def _find(cfg, ws_id):
    for ws in cfg["workspaces"]:
        if ws.get("id") == ws_id:
            return ws
    return None


def list_page(cfg, req):
    cursor = None
    query = req.query
    if query is not None:
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if list(params) != ["page.cursor"] or len(params["page.cursor"]) != 1:
            return _error(400, f"unexpected query {query!r}")
        cursor = params["page.cursor"][0]
    offset = 0
    if cursor is not None:
        prefix = cfg["cursor_prefix"]
        rest = cursor[len(prefix):]
        if not cursor.startswith(prefix) or not rest.isdigit():
            return _error(400, f"invalid page cursor {cursor!r}")
        offset = int(rest)
    items = cfg["workspaces"][offset:offset + cfg["page_size"]]
    end = offset + cfg["page_size"]
    next_cursor = cfg["cursor_prefix"] + str(end) if end < len(cfg["workspaces"]) else ""
    return json_response(200, {"items": items, "nextPageCursor": next_cursor})


def other_answer(req):
    path = req.path
    if path == "/echo-request":
        return json_response(200, {
            "method": req.method,
            "target": req.target,
            "version": req.version,
            "headers": [[k, v] for k, v in req.headers],
            "body": req.body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(req.body).decode(),
        })
    m = _HOP_RE.match(path)
    if m:
        return hop(req, int(m.group(1)))
    return _error(404, f"no such path {path}")


def hop(req, n):
    params = urllib.parse.parse_qs(req.query or "", keep_blank_values=True)
    status = int(params.get("status", ["302"])[0])
    if n > 0:
        location = f"/hop/{n - 1}" + ("?" + req.query if req.query else "")
    else:
        location = params.get("to", ["/echo-request"])[0]
    return Response(status, [("Location", location)], b"")
