"""SLIP framing (RFC 1055 escapes, one END after each frame) and CRC-8.

Written from the public definitions on purpose: the virtual bus that uses
it is the independent peer of the C++ link, so it shares no code with it.
"""

from __future__ import annotations

from .signals import signal_name

END = 0xC0
ESC = 0xDB
ESC_END = 0xDC
ESC_ESC = 0xDD

_END = b"\xc0"


def _crc_table() -> bytes:
    # CRC-8 with polynomial 0x07, initial value 0, no reflection, no final
    # XOR; the table holds the eight shifts of each byte value.
    table = bytearray()
    for value in range(256):
        crc = value
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return bytes(table)


_CRC_TABLE = _crc_table()


def crc8(data: bytes) -> int:
    """CRC-8 (polynomial 0x07, init 0, unreflected, no final XOR) of ``data``.

    Content followed by its own CRC gives 0, which is how frames are tested.
    """
    crc = 0
    for byte in data:
        crc = _CRC_TABLE[crc ^ byte]
    return crc


def encode_frame(content: bytes) -> bytes:
    """Wire form of a frame: ``content`` escaped, then END.

    ``content`` must already end with its CRC where the frame kind has one.
    """
    # ESC first, or the ESC bytes written for END would be escaped again.
    return bytes(content).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + _END


def request_frame(request: bytes) -> bytes:
    """Wire form of a request: the request bytes and their CRC, escaped, END."""
    request = bytes(request)
    return encode_frame(request + bytes((crc8(request),)))


def data_frame(data: bytes, header: tuple[int, int] = (0, 0)) -> bytes:
    """Wire form of a data answer: two header bytes, data, CRC, escaped, END."""
    content = bytes(header) + bytes(data)
    if len(header) != 2:
        raise ValueError("a data answer has exactly two header bytes")
    return encode_frame(content + bytes((crc8(content),)))


def signal_frame(code: int) -> bytes:
    """Wire form of a signal: the one code byte (0x81..0xFF, no CRC), END."""
    if not 0x81 <= code <= 0xFF:
        raise ValueError(f"a signal code lies in 0x81..0xFF, not {code:#x}")
    return encode_frame(bytes((code,)))


def decode_frame(wire: bytes) -> bytes:
    """Content of the frame that ``wire`` starts with, read up to the first END.

    Decoding is as lenient as the link's: an ESC followed by anything but
    ESC_END or ESC_ESC is dropped silently and stays pending until the next
    ESC_END or ESC_ESC (DB 41 DC gives 41 C0); the CRC test judges the rest.
    """
    wire = bytes(wire)
    end = wire.find(_END)
    body = wire if end < 0 else wire[:end]
    if ESC not in body:
        return body
    escapes = body.count(b"\xdb")
    if escapes == body.count(b"\xdb\xdc") + body.count(b"\xdb\xdd"):
        # Every ESC opens a proper pair: the two replacements are the whole decoding.
        return body.replace(b"\xdb\xdc", _END).replace(b"\xdb\xdd", b"\xdb")
    out = bytearray()
    escaped = False
    for byte in body:
        if byte == ESC:
            escaped = True
        elif byte == ESC_END:
            out.append(END if escaped else ESC_END)
            escaped = False
        elif byte == ESC_ESC:
            out.append(ESC if escaped else ESC_ESC)
            escaped = False
        else:
            out.append(byte)
    return bytes(out)


MAX_FRAME = 128
"""Most wire bytes of one frame, its closing END included: the link's
receive buffer. 128 bytes without an END are an over-long frame (EER)."""

SIGNAL = "signal"
GOOD = "good"
BROKEN = "broken"


def frame_kind(content: bytes) -> str:
    """How a frame's decoded content reads: ``SIGNAL`` (one byte of 0x81 or
    more, which carries no CRC), ``GOOD`` (its last byte is the CRC of the
    bytes before it) or ``BROKEN`` (the CRC test fails, or nothing is left)."""
    if len(content) == 1 and content[0] >= 0x81:
        return SIGNAL
    if not content or crc8(content) != 0:
        return BROKEN
    return GOOD


def split_frames(data: bytes) -> tuple[list[bytes], bytes]:
    """Cut a stream of wire bytes at END: the complete frames, and the bytes
    after the last frame, which a later read may complete.

    Each frame is returned as received, with any END bytes that came before
    it and its closing END. END bytes alone close no frame: they stay in the
    rest, as the start of the next frame.
    """
    frames = []
    begin = pos = 0
    while (end := data.find(_END, pos)) >= 0:
        if end > pos:
            frames.append(bytes(data[begin : end + 1]))
            begin = end + 1
        pos = end + 1
    return frames, bytes(data[begin:])


def hex_bytes(data: bytes) -> str:
    """Bytes as the exchange log writes them: two lowercase digits and a space each."""
    return "".join(f"{byte:02x} " for byte in data)


def answer_text(wire: bytes) -> str:
    """What the link's exchange log records for an answer arriving as ``wire``.

    Data bytes, a signal's abbreviation ("EER" for a frame failing its CRC
    test, one too short for two header bytes and a CRC, or a code without a
    record), or "" for no complete frame and for a data answer without data.
    Timing is not considered.
    """
    body = bytes(wire).lstrip(_END)
    if _END not in body:
        return ""
    content = decode_frame(body)
    kind = frame_kind(content)
    if kind == SIGNAL:
        return signal_name(content[0]) + " "
    if kind == BROKEN or len(content) < 3:  # no room for the header and the CRC
        return "EER "
    return hex_bytes(content[2:-1])


def exchange_line(request: bytes, answer_wire: bytes) -> str:
    """One exchange in the text form of the link's log, e.g. "-> 01 02 <- 2a ff "."""
    return f"-> {hex_bytes(request)}<- {answer_text(answer_wire)}"
