"""One WebSocket connection after the handshake: frame recording, control
frame handling and the closing handshake, shared by all scenarios."""

import asyncio
import base64
import ssl
import struct

from . import wsframe as wf

MAX_FRAME = 256 * 1024 * 1024
_DATA_OPS = (wf.OP_CONT, wf.OP_TEXT, wf.OP_BINARY)


class PeerClosed(Exception):
    """The client's close frame arrived (and was answered when configured)."""


class PeerGone(Exception):
    """The connection ended without a close frame from the client, or broke."""


_GONE = (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError)


def _text(b):
    return b.decode("utf-8", errors="replace")


class Session:
    def __init__(self, reader, writer, entry, scen, limits):
        self.reader = reader
        self.writer = writer
        self.entry = entry
        self.answer_close = scen.get("answer_close", True)
        self.payload_limit, self.frame_limit = limits
        self.close_sent = False
        self.on_pong = None  # called with each pong's payload
        self._msg_op = None
        self._msg_buf = bytearray()

    # ---- receiving -------------------------------------------------------

    async def next_frame(self):
        try:
            f = await wf.read_frame(self.reader, MAX_FRAME)
        except wf.FrameTooLarge as e:
            self.entry["client_errors"].append(f"frame of {e.args[0]} bytes refused")
            await self.send_close(1009, "frame too large")
            raise PeerGone() from None
        except _GONE:
            self.entry["tcp_closed_by"] = self.entry["tcp_closed_by"] or "client"
            raise PeerGone() from None
        self._record(f)
        return f

    def _record(self, f):
        e = self.entry
        e["frame_count"] += 1
        if len(e["frames"]) < self.frame_limit:
            rec = {"opcode": f.opcode, "fin": f.fin, "rsv": f.rsv, "masked": f.masked,
                   "length": f.length}
            if f.opcode >= 8 or f.length <= self.payload_limit:
                rec["payload_b64"] = base64.b64encode(f.payload).decode()
            e["frames"].append(rec)
        else:
            e["frames_not_logged"] += 1
        if f.opcode in _DATA_OPS:
            e["bytes_received"] += f.length
            e["_hin"].update(f.payload)

    async def recv_message(self):
        """The next whole data message as (opcode, payload). Pings are answered,
        pongs recorded; the client's close frame raises PeerClosed."""
        e = self.entry
        while True:
            f = await self.next_frame()
            if f.opcode == wf.OP_PING:
                if not self.close_sent:
                    await self.send(wf.OP_PONG, f.payload)
                continue
            if f.opcode == wf.OP_PONG:
                e["pongs"].append(_text(f.payload))
                if self.on_pong:
                    self.on_pong(f.payload)
                continue
            if f.opcode == wf.OP_CLOSE:
                await self._on_close(f)
                raise PeerClosed()
            if f.opcode in (wf.OP_TEXT, wf.OP_BINARY):
                if self._msg_op is not None:
                    e["client_errors"].append("new message inside a fragmented one")
                self._msg_op, self._msg_buf = f.opcode, bytearray(f.payload)
            elif f.opcode == wf.OP_CONT:
                if self._msg_op is None:
                    e["client_errors"].append("continuation without a message")
                    continue
                self._msg_buf += f.payload
            else:
                e["client_errors"].append(f"unknown opcode {f.opcode}")
                continue
            if f.fin:
                op, data = self._msg_op, bytes(self._msg_buf)
                self._msg_op, self._msg_buf = None, bytearray()
                e["messages_received"] += 1
                return op, data

    async def _on_close(self, f):
        e = self.entry
        if e["close_code"] is None and "close_received" not in e:
            e["close_received"] = True
            if len(f.payload) >= 2:
                e["close_code"] = struct.unpack("!H", f.payload[:2])[0]
                e["close_reason"] = _text(f.payload[2:])
            elif len(f.payload) == 1:
                e["client_errors"].append("one-byte close payload")
        if e["closed_by"] is None:
            e["closed_by"] = "client"
        if self.answer_close in ("abort", "close"):
            # Gone without an answer, as a sandbox that drops its connections.
            e["close_answered"] = False
            e["tcp_closed_by"] = "server"
            if self.answer_close == "abort":
                self.writer.transport.abort()
            else:
                await close_writer(self.writer)
            raise PeerGone()
        if not self.answer_close:
            e["close_answered"] = False
            await wait_for_eof(self.reader)
            e["tcp_closed_by"] = e["tcp_closed_by"] or "client"
            return
        if not self.close_sent:
            self.close_sent = True
            payload = f.payload if len(f.payload) != 1 else wf.close_payload(1002)
            e["close_answered"] = True
            await self.send(wf.OP_CLOSE, payload)

    async def await_close(self, timeout):
        """Reads (and discards) until the client's close frame, end of input or
        the timeout."""
        try:
            async with asyncio.timeout(timeout):
                while True:
                    await self.recv_message()
        except PeerClosed:
            return
        except TimeoutError:
            self.entry["close_wait_timed_out"] = True

    # ---- sending ---------------------------------------------------------

    async def send(self, opcode, payload, fin=True, rsv=0, mask=None):
        self.write_raw(wf.encode_frame(opcode, payload, fin=fin, rsv=rsv, mask=mask))
        if opcode in _DATA_OPS:
            self.entry["bytes_sent"] += len(payload)
            self.entry["_hout"].update(payload)
        await self.drain()

    def write_raw(self, data):
        if self.writer.is_closing():
            raise PeerGone()
        self.writer.write(data)

    async def drain(self):
        try:
            await self.writer.drain()
        except _GONE:
            self.entry["tcp_closed_by"] = self.entry["tcp_closed_by"] or "client"
            raise PeerGone() from None

    async def send_close(self, code, reason="", raw_payload=None):
        if self.close_sent:
            return
        self.close_sent = True
        if self.entry["closed_by"] is None:
            self.entry["closed_by"] = "server"
        self.entry["server_close"] = {"code": code, "reason": reason}
        payload = raw_payload if raw_payload is not None else wf.close_payload(code, reason)
        await self.send(wf.OP_CLOSE, payload)

    async def close_and_wait(self, code, reason="", timeout=5.0):
        await self.send_close(code, reason)
        await self.await_close(timeout)

    def abort(self):
        self.entry["tcp_closed_by"] = self.entry["tcp_closed_by"] or "server"
        self.writer.transport.abort()

    async def finish(self):
        e = self.entry
        if e["closed_by"] is None:
            e["closed_by"] = "drop"
        e["tcp_closed_by"] = e["tcp_closed_by"] or "server"
        await close_writer(self.writer)


async def close_writer(writer):
    try:
        writer.close()
        async with asyncio.timeout(1.0):
            await writer.wait_closed()
    except Exception:  # noqa: BLE001 - teardown of a connection that may be broken
        pass


async def wait_for_eof(reader):
    try:
        while await reader.read(65536):
            pass
    except Exception:  # noqa: BLE001 - the peer went away either way
        pass
