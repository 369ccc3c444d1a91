"""What the /ssh endpoint does after a successful handshake. Each function
runs until the session ends; PeerClosed/PeerGone end it from inside."""

import asyncio
import base64
import hashlib
import random
import socket

from . import wsframe as wf
from .wssession import PeerGone, close_writer

_GONE = (ConnectionError, OSError)


async def echo(s, p):
    while True:
        op, data = await s.recv_message()
        await s.send(op, data)


async def sink(s, p):
    while True:
        await s.recv_message()


async def source(s, p):
    rng = random.Random(p.get("seed", 1))
    remaining = int(p.get("bytes", 1 << 20))
    chunk = max(1, int(p.get("chunk", 32768)))
    while remaining > 0:
        n = min(chunk, remaining)
        await s.send(wf.OP_BINARY, rng.randbytes(n))
        remaining -= n
    if p.get("close", True):
        await s.close_and_wait(1000, "")
    else:
        await sink(s, p)


async def slow_sink(s, p):
    """A peer on a slow link: takes data at `rate` bytes/s, keeps its own
    buffers small so the backlog stays with the client, and pings every
    `ping_every` seconds, logging how long each pong took to come back."""
    loop = asyncio.get_running_loop()
    rate = float(p.get("rate", 204800))
    every = float(p.get("ping_every", 1.0))
    sock = s.writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(p.get("rcvbuf", 65536)))
    # asyncio offers no public way to shrink one stream's read-ahead, which
    # would otherwise take up to twice the server's 1 MiB limit off the socket.
    s.reader._limit = 16384  # noqa: SLF001
    e = s.entry
    e["pings_sent"] = 0
    e["pong_delays"] = []
    sent = {}

    def on_pong(payload):
        if payload in sent:
            e["pong_delays"].append(round(loop.time() - sent.pop(payload), 3))

    s.on_pong = on_pong

    async def pinger():
        while True:
            await asyncio.sleep(every)
            if s.close_sent:
                return
            payload = f"keepalive-{e['pings_sent'] + 1}".encode()
            sent[payload] = loop.time()
            e["pings_sent"] += 1
            await s.send(wf.OP_PING, payload)

    task = asyncio.create_task(pinger())
    start, total = loop.time(), 0
    try:
        while True:
            _, data = await s.recv_message()
            total += len(data)
            wait = start + total / rate - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


async def ping(s, p):
    await s.send(wf.OP_PING, str(p.get("payload", "hello-ping")).encode())
    await echo(s, p)


async def close(s, p):
    for _ in range(int(p.get("after_messages", 0))):
        op, data = await s.recv_message()
        await s.send(op, data)
    await s.close_and_wait(p.get("code", 1000), p.get("reason", ""),
                           float(p.get("reply_timeout", 5)))


async def empty_message(s, p):
    await s.send(wf.OP_BINARY, b"")
    await s.send(wf.OP_BINARY, str(p.get("after", "after-empty")).encode())
    await echo(s, p)


async def text_message(s, p):
    if "text_b64" in p:  # lets a test send bytes that are not UTF-8
        payload = base64.b64decode(p["text_b64"])
    else:
        payload = str(p.get("text", "hello-text")).encode()
    await s.send(wf.OP_TEXT, payload)
    await echo(s, p)


async def big_message(s, p):
    size = int(p.get("size", 1 << 20))
    fragments = max(1, int(p.get("fragments", 1)))
    data = random.Random(p.get("seed", 1)).randbytes(size)
    s.entry["message_sha256"] = hashlib.sha256(data).hexdigest()
    s.entry["message_size"] = size
    opcode = wf.OP_TEXT if p.get("opcode") in (1, "text") else wf.OP_BINARY
    step = -(-size // fragments) if size else 0
    for i in range(fragments):
        part = data[i * step:(i + 1) * step]
        last = i == fragments - 1
        await s.send(opcode if i == 0 else wf.OP_CONT, part, fin=last)
        if p.get("interleave_ping") and not last:
            await s.send(wf.OP_PING, b"mid-message")
    await echo(s, p)


def _violation_frames(kind, p):
    """(frame bytes, whether it counts as this side's close frame)."""
    enc = wf.encode_frame
    if kind == "rsv":
        return [enc(wf.OP_BINARY, b"rsv", rsv=int(p.get("rsv", 4)))], False
    if kind == "opcode":
        return [enc(3, b"x")], False
    if kind == "fragmented_control":
        return [enc(wf.OP_PING, b"frag", fin=False)], False
    if kind == "long_control":
        return [enc(wf.OP_PING, b"p" * 126)], False
    if kind == "bad_close_code":
        return [enc(wf.OP_CLOSE, wf.close_payload(int(p.get("code", 1005)), "bad"))], True
    if kind == "one_byte_close":
        return [enc(wf.OP_CLOSE, b"\x03")], True
    if kind == "orphan_continuation":
        return [enc(wf.OP_CONT, b"orphan")], False
    if kind == "masked":
        return [enc(wf.OP_BINARY, b"masked", mask=wf.random_mask())], False
    if kind == "interleaved_data":
        return [enc(wf.OP_BINARY, b"part-1", fin=False), enc(wf.OP_BINARY, b"part-2")], False
    raise ValueError(kind)


async def protocol_violation(s, p):
    for _ in range(int(p.get("after_messages", 0))):
        op, data = await s.recv_message()
        await s.send(op, data)
    if "before" in p:
        await s.send(wf.OP_BINARY, str(p["before"]).encode())
    frames, is_close = _violation_frames(p["kind"], p)
    if is_close:
        s.close_sent = True
        s.entry["closed_by"] = "server"
    for f in frames:
        s.write_raw(f)
    await s.drain()
    await s.await_close(float(p.get("reply_timeout", 5)))


async def drop(s, p):
    """Ends the session without a close frame: a reset (how=abort) or a FIN."""
    s.entry["closed_by"] = "drop"
    if p.get("how", "abort") == "abort":
        s.abort()
    else:
        s.entry["tcp_closed_by"] = "server"
        await close_writer(s.writer)
    raise PeerGone()


async def drop_mid_message(s, p):
    for _ in range(int(p.get("after_messages", 0))):
        op, data = await s.recv_message()
        await s.send(op, data)
    data = b"d" * int(p.get("size", 10))
    mode = p.get("mode", "no_fin")
    if mode == "no_fin":
        s.write_raw(wf.encode_frame(wf.OP_BINARY, data, fin=False))
    elif mode == "short_payload":
        s.write_raw(wf.encode_frame(wf.OP_BINARY, data, length=int(p.get("announced", 1000))))
    await s.drain()
    await asyncio.sleep(float(p.get("delay", 0.1)))
    await drop(s, p)


async def drop_mid_transfer(s, p):
    """Data both ways at full speed (the client's messages read and counted,
    our own sent while `send` is on), then the connection dropped, as when the
    sandbox's process dies: no close frame, no TLS close_notify."""
    limit = int(p.get("after_bytes", 1 << 18))
    chunk = max(1, int(p.get("chunk", 16384)))
    rng = random.Random(p.get("seed", 1))
    moved = 0
    enough = asyncio.Event()

    def count(n):
        nonlocal moved
        moved += n
        if moved >= limit:
            enough.set()

    # Both loops yield after each message: a socket that never fills would
    # otherwise keep the loop from every other connection.
    async def upload():
        while True:
            _, data = await s.recv_message()
            count(len(data))
            await asyncio.sleep(0)

    async def download():
        while True:
            data = rng.randbytes(chunk)
            await s.send(wf.OP_BINARY, data)
            count(len(data))
            await asyncio.sleep(0)

    tasks = [asyncio.create_task(upload()), asyncio.create_task(enough.wait())]
    if p.get("send", True):
        tasks.append(asyncio.create_task(download()))
    try:
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    for t in done:
        if not t.cancelled() and t.exception() is not None:
            raise t.exception()  # the client ended the session first
    await drop(s, p)


async def bridge(s, p):
    host, _, port = p["bridge_to"].rpartition(":")
    try:
        tcp_reader, tcp_writer = await asyncio.open_connection(host, int(port))
    except (OSError, ValueError) as e:
        s.entry["bridge_error"] = str(e)
        await s.close_and_wait(1011, "bridge connect failed")
        return
    chunk = int(p.get("chunk", 65536))

    async def tcp_to_ws():
        try:
            while True:
                data = await tcp_reader.read(chunk)
                if not data:
                    break
                await s.send(wf.OP_BINARY, data)
        except _GONE:
            pass
        s.entry["bridge_tcp_eof"] = True
        await s.send_close(1000, "")

    async def ws_to_tcp():
        while True:
            _, data = await s.recv_message()
            try:
                tcp_writer.write(data)
                await tcp_writer.drain()
            except _GONE:
                # The server behind went away: what it sent is still relayed.
                pass

    up = asyncio.create_task(tcp_to_ws())
    down = asyncio.create_task(ws_to_tcp())
    try:
        done, _ = await asyncio.wait({up, down}, return_when=asyncio.FIRST_COMPLETED)
        if up in done and down not in done:
            try:
                async with asyncio.timeout(5.0):
                    await asyncio.shield(down)
            except TimeoutError:
                s.entry["close_wait_timed_out"] = True
            except Exception:  # noqa: BLE001 - the session's own end is recorded by it
                pass
        for t in (up, down):
            if t.done() and not t.cancelled():
                t.exception()  # the outcome is in the log; mark it retrieved
    finally:
        for t in (up, down):
            t.cancel()
        await asyncio.gather(up, down, return_exceptions=True)
        await close_writer(tcp_writer)


async def _not_reached(s, p):
    raise AssertionError("handled before the handshake")


SCENARIO_FUNCS = {
    "echo": echo,
    "bridge": bridge,
    "sink": sink,
    "source": source,
    "slow_sink": slow_sink,
    "ping": ping,
    "close": close,
    "empty_message": empty_message,
    "text_message": text_message,
    "big_message": big_message,
    "handshake": echo,
    "protocol_violation": protocol_violation,
    "drop_mid_message": drop_mid_message,
    "drop_mid_transfer": drop_mid_transfer,
    "hang": _not_reached,
    "delay_then": _not_reached,
}
