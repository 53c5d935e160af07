"""askWord the way a user without belvan would write it: pyserial for the
port, CRC-8 and SLIP in Python.

`ask_word` is written to be fast within those means (a CRC table, SLIP
through bytes.replace, reading whatever is waiting instead of byte by byte),
so that the comparison flatters no one. `ask_word_read_until` is the shorter
code most users would write first, with pyserial's read_until, which reads
one byte per call.
"""

from __future__ import annotations

import serial

END = 0xC0
# The port's timeout applies to each read call, and every read below asks
# only for bytes that are waiting or for one more: 10 ms between bytes.
SILENCE_S = 0.010


def _crc8_table() -> bytes:
    table = bytearray(256)
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table[byte] = crc
    return bytes(table)


_CRC8 = _crc8_table()


def crc8(data: bytes) -> int:
    """CRC-8 with polynomial 0x07, initial value 0, no reflection."""
    crc = 0
    for byte in data:
        crc = _CRC8[crc ^ byte]
    return crc


def slip_encode(content: bytes) -> bytes:
    # ESC first, or the escapes of END would be escaped again.
    return content.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def slip_decode(wire: bytes) -> bytes:
    return wire.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")


class SignalAnswer(Exception):
    """The module answered with a one-byte signal instead of data."""


class PySerialLink:
    def __init__(self, device: str, baudrate: int = 115200) -> None:
        self.port = serial.Serial(device, baudrate, timeout=SILENCE_S)

    def close(self) -> None:
        self.port.close()

    def _send(self, address: int, command: int) -> None:
        request = bytes((address & 0xFF, command & 0xFF))
        port = self.port
        port.reset_input_buffer()
        port.write(slip_encode(request + bytes((crc8(request),))))
        port.flush()

    def ask_word(self, address: int, command: int) -> int:
        self._send(address, command)
        port = self.port
        received = bytearray()
        while True:
            chunk = port.read(port.in_waiting or 1)
            if not chunk:
                raise TimeoutError("no answer within 10 ms")
            received += chunk
            # END bytes ahead of a frame are padding.
            frame, found, _ = received.lstrip(b"\xc0").partition(b"\xc0")
            if found:
                return _word(slip_decode(bytes(frame)))

    def ask_word_read_until(self, address: int, command: int) -> int:
        self._send(address, command)
        received = self.port.read_until(b"\xc0")
        if not received.endswith(b"\xc0"):
            raise TimeoutError("no answer within 10 ms")
        return _word(slip_decode(received[:-1]))


def _word(content: bytes) -> int:
    if len(content) == 1 and content[0] >= 0x81:
        raise SignalAnswer(f"signal 0x{content[0]:02x}")
    if len(content) != 5 or crc8(content) != 0:
        raise ValueError(f"broken answer {content.hex(' ')}")
    return content[2] | content[3] << 8
