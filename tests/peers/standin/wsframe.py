"""RFC 6455 framing, server side, written out by hand so that scenarios can
also produce frames that break the protocol, and so every frame a client
sends can be recorded as it arrived."""

import base64
import hashlib
import os
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def valid_key(key):
    try:
        return key is not None and len(base64.b64decode(key, validate=True)) == 16
    except ValueError:
        return False


def apply_mask(data, mask):
    n = len(data)
    if n == 0:
        return b""
    # Big-integer XOR runs in C: fast enough for hundreds of MiB.
    k = (mask * ((n >> 2) + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(k, "little")).to_bytes(n, "little")


def encode_frame(opcode, payload, fin=True, rsv=0, mask=None, length=None):
    """One frame. rsv is the 3-bit RSV1..RSV3 field; mask a 4-byte key or None;
    length overrides the announced payload length (for truncated frames)."""
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0x0F)
    mbit = 0x80 if mask is not None else 0
    if n < 126:
        head = struct.pack("!BB", b0, mbit | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", b0, mbit | 127, n)
    if mask is not None:
        return head + mask + apply_mask(payload, mask)
    return head + payload


def close_payload(code, reason=""):
    if code is None:
        return b""
    return struct.pack("!H", code) + reason.encode()


class Frame:
    __slots__ = ("fin", "rsv", "opcode", "masked", "length", "payload")

    def __init__(self, fin, rsv, opcode, masked, length, payload):
        self.fin, self.rsv, self.opcode = fin, rsv, opcode
        self.masked, self.length, self.payload = masked, length, payload


class FrameTooLarge(Exception):
    pass


async def read_frame(reader, max_length):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    if n > max_length:
        raise FrameTooLarge(n)
    masked = bool(b1 & 0x80)
    mask = await reader.readexactly(4) if masked else None
    payload = await reader.readexactly(n) if n else b""
    if masked:
        payload = apply_mask(payload, mask)
    return Frame(bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, masked, n, payload)


def random_mask():
    return os.urandom(4)
