"""The demo probe with one fault each, for ``belvan conform`` to find.

Each variant breaks one rule of the wire and keeps every other, so that
conform must fail exactly the case that names its fault. The names are
those of the firmware's broken builds. ``belvan-sim --load
faulty_probes:late`` (with this folder on the path) serves one.
"""

from __future__ import annotations

from belvan_sim import Reply, crc8, encode_frame
from belvan_sim.demo import DemoProbe

LATE_S = 0.012  # beyond the 10 ms in which an answer must begin


def _content(module: DemoProbe, data: bytes) -> bytes:
    body = bytes(module.header) + bytes(data)
    return body + bytes((crc8(body),))


class LateProbe(DemoProbe):
    """Every answer begins 12 ms after the request's end."""

    def __init__(self) -> None:
        super().__init__()
        self.turnaround = LATE_S


class WrongCrcProbe(DemoProbe):
    """Every data answer carries a CRC with all its bits flipped."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            content = bytearray(_content(self, answer))
            content[-1] ^= 0xFF
            return Reply(encode_frame(bytes(content)))
        return answer


class UnescapedEndProbe(DemoProbe):
    """Data answers escape ESC but send a content byte 0xC0 as it is."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(_content(self, answer).replace(b"\xdb", b"\xdb\xdd") + b"\xc0")
        return answer


class AnyAddressProbe(DemoProbe):
    """Answers requests to every address as its own."""

    def hears(self, address: int) -> bool:
        return True


class BrokenFrameDataProbe(DemoProbe):
    """Answers a frame whose CRC fails as if the CRC were right."""

    def broken(self, content: bytes):
        return self.handle(content[:-1]) if len(content) >= 3 else None


class UnescapedEscProbe(DemoProbe):
    """Data answers escape END but send a content byte 0xDB as it is."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(_content(self, answer).replace(b"\xc0", b"\xdb\xdc") + b"\xc0")
        return answer


class EscapedGainLostProbe(DemoProbe):
    """Takes a gain of 0xC0 or 0xDB for a broken frame: silence."""

    def set_gain(self, gain: int):
        return None if gain in (0xC0, 0xDB) else super().set_gain(gain)


class LabelWithoutEndProbe(DemoProbe):
    """Drops every 0xC0 of a label it is sent."""

    def set_label(self, data: bytes):
        return super().set_label(data.replace(b"\xc0", b""))


# Faults that only the Python model of the probe has.
MORE_VARIANTS = {
    "esc": UnescapedEscProbe,
    "argument_lost": EscapedGainLostProbe,
    "label_end_lost": LabelWithoutEndProbe,
}

VARIANTS = {
    "late": LateProbe,
    "crc": WrongCrcProbe,
    "escape": UnescapedEndProbe,
    "address": AnyAddressProbe,
    "badcrc_data": BrokenFrameDataProbe,
}


def late() -> list[DemoProbe]:
    return [LateProbe()]
