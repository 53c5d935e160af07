"""Captures in pcapng, as Wireshark reads them (the monitor's and the gateway's page's).

Every packet is one frame of the line, its wire bytes as they came, behind
an exported-PDU header that names the dissector ("belvan"), so that
Wireshark decodes it with no configuration. Little-endian, one section,
one interface; times in nanoseconds since the epoch.
"""

from __future__ import annotations

import struct
from typing import BinaryIO

LINKTYPE_WIRESHARK_UPPER_PDU = 252
DISSECTOR = "belvan"

# Packet flags: the direction, seen from the host's adapter, and the
# link-layer errors that pcapng defines.
INBOUND = 1  # bus to host
OUTBOUND = 2  # host to bus
CRC_ERROR = 1 << 24
TOO_LONG = 1 << 25
TOO_SHORT = 1 << 26

_SHB, _IDB, _EPB = 0x0A0D0D0A, 0x00000001, 0x00000006
_BYTE_ORDER_MAGIC = 0x1A2B3C4D
_OPT_END, _OPT_COMMENT = 0, 1
_SHB_USERAPPL = 4
_IF_NAME, _IF_DESCRIPTION, _IF_SPEED, _IF_TSRESOL = 2, 3, 8, 9
_EPB_FLAGS = 2
_TAG_DISSECTOR_NAME = 12  # exported-PDU tags: big-endian tag and length


def _padded(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


_OPTION_MAX = 0xFFFF  # an option's length field holds 16 bits


def _option(code: int, value: bytes) -> bytes:
    value = value[:_OPTION_MAX]  # a longer text is cut: the option's length could not say it
    return struct.pack("<HH", code, len(value)) + _padded(value)


def _options(options: list[tuple[int, bytes]]) -> bytes:
    if not options:
        return b""
    return b"".join(_option(code, value) for code, value in options) + struct.pack("<HH", _OPT_END, 0)


def _block(kind: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def _text(value: str) -> bytes:
    return value.encode("utf-8", "replace")


EXPORTED_PDU_HEADER = (
    struct.pack(">HH", _TAG_DISSECTOR_NAME, len(DISSECTOR)) + DISSECTOR.encode() + struct.pack(">HH", 0, 0)
)


class PcapngWriter:
    """A pcapng stream of belvan frames: the section and its interface
    first, then ``packet`` for each frame."""

    def __init__(self, stream: BinaryIO, interface: str, *, application: str,
                 description: str | None = None, speed: int | None = None) -> None:
        self.stream = stream
        section = struct.pack("<IHHq", _BYTE_ORDER_MAGIC, 1, 0, -1) + _options([(_SHB_USERAPPL, _text(application))])
        options = [(_IF_NAME, _text(interface))]
        if description:
            options.append((_IF_DESCRIPTION, _text(description)))
        if speed:
            options.append((_IF_SPEED, struct.pack("<Q", speed)))
        options.append((_IF_TSRESOL, bytes((9,))))  # nanoseconds
        interface_block = struct.pack("<HHI", LINKTYPE_WIRESHARK_UPPER_PDU, 0, 0) + _options(options)
        stream.write(_block(_SHB, section) + _block(_IDB, interface_block))
        stream.flush()  # a live reader starts with the header, before any frame comes

    def packet(self, wire: bytes, time_ns: int, flags: int, comment: str | None = None) -> None:
        """One frame: its wire bytes, its time, its direction and errors, and
        a comment that says why the link would reject it."""
        data = EXPORTED_PDU_HEADER + wire
        options = [(_OPT_COMMENT, _text(comment))] if comment else []
        options.append((_EPB_FLAGS, struct.pack("<I", flags)))
        body = struct.pack("<IIIII", 0, time_ns >> 32, time_ns & 0xFFFFFFFF, len(data), len(data))
        self.stream.write(_block(_EPB, body + _padded(data) + _options(options)))

    def flush(self) -> None:
        self.stream.flush()
