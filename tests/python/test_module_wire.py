"""The nine methods end to end over the virtual bus: the request bytes on
the wire, compared with fixed vectors, and what each answer turns into.

Every bus here is scripted: the n-th request gets the n-th reply, byte for
byte, and ``received()`` gives back the frames exactly as they arrived.
"""

from __future__ import annotations

from array import array
from decimal import Decimal
from fractions import Fraction
from typing import Callable

import numpy as np
import pytest

import belvan
from belvan import RS485
from belvan_sim import Reply, Silence, data_frame
from module_helpers import wire

Call = Callable[[RS485], object]

ACK = wire("87 c0")
ANSWER_2A = wire("01 02 2a 97 c0")  # header 01 02, one data byte 2a


class IndexLike:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def fortran(rows: list, dtype: object) -> np.ndarray:
    """A 2-D array laid out column by column: contiguous, but not in C order."""
    laid_out = np.asfortranarray(np.array(rows, dtype=dtype))
    assert laid_out.flags.f_contiguous and not laid_out.flags.c_contiguous
    return laid_out


def check_usable(device: RS485, bus) -> None:
    """The call after a failure is a fresh exchange that works; the script's
    next reply must be ACK."""
    before = len(bus.received())
    assert device.sendSimpleCommand(0x11, 0x22) == RS485.DONE
    assert bus.received()[before:] == [wire("11 22 ac c0")]


# --------------------------------------------------------------------------
# Requests: what goes on the wire for each call

REQUESTS = [
    # Address and command: the low 8 bits of each, whatever the Python value.
    ("askByte(1, 2)", lambda d: d.askByte(1, 2), "01 02 1b c0"),
    ("askByte(keywords)", lambda d: d.askByte(command=2, address=1), "01 02 1b c0"),
    ("askByte(257, 2)", lambda d: d.askByte(257, 2), "01 02 1b c0"),
    ("askByte(True, 2)", lambda d: d.askByte(True, 2), "01 02 1b c0"),
    ("askByte(__index__)", lambda d: d.askByte(IndexLike(1), IndexLike(2)), "01 02 1b c0"),
    ("askByte(__int__)", lambda d: d.askByte(Fraction(257), Decimal(2)), "01 02 1b c0"),
    ("askByte(2**32-1, 2)", lambda d: d.askByte(2**32 - 1, 2), "ff 02 d9 c0"),
    ("askByte(1, -1)", lambda d: d.askByte(1, -1), "01 ff e6 c0"),
    ("askByte(1, 2**31-1)", lambda d: d.askByte(1, 2**31 - 1), "01 ff e6 c0"),
    ("askByte(1, -2**31)", lambda d: d.askByte(1, -(2**31)), "01 00 15 c0"),
    # SLIP escapes in the content and in the CRC.
    ("askByte(0xc0, 2)", lambda d: d.askByte(0xC0, 2), "db dc 02 e3 c0"),
    ("askByte(1, 0xdb)", lambda d: d.askByte(1, 0xDB), "01 db dd 1a c0"),
    ("askByte(1, 0x46)", lambda d: d.askByte(1, 0x46), "01 46 db dc c0"),
    ("askByte(1, 0x43)", lambda d: d.askByte(1, 0x43), "01 43 db dd c0"),
    ("askWord(5, 0x10)", lambda d: d.askWord(5, 0x10), "05 10 31 c0"),
    ("askLong(1, 2)", lambda d: d.askLong(1, 2), "01 02 1b c0"),
    ("askData(1, 2)", lambda d: d.askData(1, 2), "01 02 1b c0"),
    ("sendSimpleCommand(1, 2)", lambda d: d.sendSimpleCommand(1, 2), "01 02 1b c0"),
    # The argument keeps its low 8 or 16 bits; words go low byte first.
    ("sendByteCommand(7, 0x21, 200)", lambda d: d.sendByteCommand(7, 0x21, 200), "07 21 c8 db dd c0"),
    ("sendByteCommand(7, 0x21, -56)", lambda d: d.sendByteCommand(7, 0x21, -56), "07 21 c8 db dd c0"),
    ("sendByteCommand(7, 0x21, 300)", lambda d: d.sendByteCommand(7, 0x21, 300), "07 21 2c 69 c0"),
    ("sendByteCommand(5, 0x21, -1)", lambda d: d.sendByteCommand(5, 0x21, -1), "05 21 ff 88 c0"),
    ("sendWordCommand(5, 0x20, 0x1234)", lambda d: d.sendWordCommand(5, 0x20, 0x1234), "05 20 34 12 de c0"),
    ("sendWordCommand(5, 0x20, 70000)", lambda d: d.sendWordCommand(5, 0x20, 70000), "05 20 70 11 d8 c0"),
    ("sendWordCommand(5, 0x20, -1)", lambda d: d.sendWordCommand(5, 0x20, -1), "05 20 ff ff 29 c0"),
    # sendData: address, the item count N, the first N bytes of the memory.
    ("sendData(9, b'')", lambda d: d.sendData(9, b""), "09 00 bd c0"),
    ("sendData(9, bytes)", lambda d: d.sendData(9, b"\x01\x02"), "09 02 01 02 6b c0"),
    ("sendData(9, bytearray)", lambda d: d.sendData(9, bytearray(b"\x01\x02")), "09 02 01 02 6b c0"),
    ("sendData(keywords)", lambda d: d.sendData(bytes=b"\x01\x02", address=9), "09 02 01 02 6b c0"),
    ("sendData(9, array('H'))", lambda d: d.sendData(9, array("H", [1, 2, 3])), "09 03 01 00 02 24 c0"),
    ("sendData(9, escapes)", lambda d: d.sendData(9, b"\xc0\xdb"), "09 02 db dc db dd 92 c0"),
    # Views that are not contiguous: their bytes in the order the view shows.
    ("sendData(9, strided view)", lambda d: d.sendData(9, memoryview(b"\x00\x01\x00\x02")[1::2]), "09 02 01 02 6b c0"),
    ("askRaw(b'')", lambda d: d.askRaw(b""), "00 c0"),
    ("askRaw(bytes)", lambda d: d.askRaw(b"\x11\x22\x33"), "11 22 33 d4 c0"),
    ("askRaw(bytearray)", lambda d: d.askRaw(bytearray(b"\x11\x22\x33")), "11 22 33 d4 c0"),
    ("askRaw(reversed view)", lambda d: d.askRaw(memoryview(b"\x01\x02\x03")[::-1]), "03 02 01 90 c0"),
    ("askRaw(strided view)", lambda d: d.askRaw(memoryview(b"\x01\x02\x03\x04")[::2]), "01 03 1c c0"),
    ("askRaw(empty reversed view)", lambda d: d.askRaw(memoryview(b"")[::-1]), "00 c0"),
    ("askRaw(2-D view)", lambda d: d.askRaw(memoryview(bytes(range(6))).cast("B", (2, 3))), "00 01 02 03 04 05 bc c0"),
    # Contiguous in Fortran order: like C order, the first N bytes of the
    # memory, as it lies (the rows [0 1 2] and [3 4 5] lie column by column).
    ("askRaw(Fortran-order bytes)", lambda d: d.askRaw(fortran([[0, 1, 2], [3, 4, 5]], np.uint8)), "00 03 01 04 02 05 2a c0"),
    ("sendData(9, Fortran-order uint16)", lambda d: d.sendData(9, fortran([[1, 2], [3, 4]], "<u2")), "09 04 01 00 03 00 db dc c0"),
]

# An answer each kind of call accepts, so that the request is all that matters.
GOOD_ANSWER = {
    "askByte": ANSWER_2A,
    "askWord": wire("00 00 34 12 d3 c0"),
    "askLong": wire("00 00 01 00 00 6b c0"),
    "askData": ANSWER_2A,
    "askRaw": ANSWER_2A,
    "sendSimpleCommand": ACK,
    "sendByteCommand": ACK,
    "sendWordCommand": ACK,
    "sendData": ACK,
}


@pytest.mark.parametrize("label, call, expected", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_request_bytes_on_the_wire(line, label: str, call: Call, expected: str) -> None:
    method = label.split("(")[0]
    device, bus = line(GOOD_ANSWER[method])
    call(device)
    assert bus.received() == [wire(expected)]


# --------------------------------------------------------------------------
# Answers that the methods accept, and their values

ANSWERS = [
    ("askByte 0x2a", lambda d: d.askByte(1, 2), "01 02 2a 97 c0", 42),
    ("askByte 0xff is 255", lambda d: d.askByte(1, 2), "00 00 ff f3 c0", 255),
    ("askByte after leading ENDs", lambda d: d.askByte(1, 2), "c0 c0 01 02 2a 97 c0", 42),
    ("askByte ignores bytes after END", lambda d: d.askByte(1, 2), "01 02 2a 97 c0 55 66", 42),
    ("askWord little-endian", lambda d: d.askWord(1, 2), "00 00 34 12 d3 c0", 0x1234),
    ("askLong -1", lambda d: d.askLong(1, 2), "00 00 ff ff ff 0f c0", -1),
    ("askLong min", lambda d: d.askLong(1, 2), "00 00 00 00 80 89 c0", -8388608),
    ("askLong max", lambda d: d.askLong(1, 2), "00 00 ff ff 7f 86 c0", 8388607),
    ("askLong 1", lambda d: d.askLong(1, 2), "00 00 01 00 00 6b c0", 1),
    ("askData one byte", lambda d: d.askData(1, 2), "01 02 2a 97 c0", b"\x2a"),
    ("askData no data bytes", lambda d: d.askData(1, 2), "00 00 00 c0", b""),
    ("askData NOD", lambda d: d.askData(1, 2), "a5 c0", b""),
    ("askData two bytes", lambda d: d.askData(1, 2), "00 00 01 02 1b c0", b"\x01\x02"),
    ("askRaw one byte", lambda d: d.askRaw(b"\x01\x02"), "01 02 2a 97 c0", b"\x2a"),
    ("askRaw no data bytes", lambda d: d.askRaw(b"\x01\x02"), "00 00 00 c0", b""),
    ("sendSimpleCommand ACK", lambda d: d.sendSimpleCommand(1, 2), "87 c0", RS485.DONE),
    ("sendSimpleCommand ACY", lambda d: d.sendSimpleCommand(1, 2), "c3 c0", RS485.DONE),
    ("sendSimpleCommand ACW", lambda d: d.sendSimpleCommand(1, 2), "d2 c0", RS485.BUSY),
    ("sendByteCommand ACW", lambda d: d.sendByteCommand(1, 2, 3), "d2 c0", RS485.BUSY),
    ("sendWordCommand ACY", lambda d: d.sendWordCommand(1, 2, 3), "c3 c0", RS485.DONE),
    ("sendData ACK", lambda d: d.sendData(1, b"\x05"), "87 c0", RS485.DONE),
    ("sendData ACW", lambda d: d.sendData(1, b"\x05"), "d2 c0", RS485.BUSY),
]


@pytest.mark.parametrize("label, call, answer, expected", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_accepted_answers(line, label: str, call: Call, answer: str, expected: object) -> None:
    device, _ = line(wire(answer))
    result = call(device)
    assert type(result) is type(expected)
    assert result == expected


@pytest.mark.parametrize("method", ["askData", "askRaw"])
def test_data_answers_of_31_bytes_pass_and_of_32_are_refused(line, method: str) -> None:
    data = bytes(range(0x40, 0x40 + 32))
    call: Call = (lambda d: d.askData(1, 2)) if method == "askData" else (lambda d: d.askRaw(b"\x01\x02"))
    device, bus = line(data_frame(data[:31]), data_frame(data), ACK)
    assert call(device) == data[:31]
    with pytest.raises(belvan.ErrSignal, match="^EER$"):
        call(device)
    check_usable(device, bus)


# --------------------------------------------------------------------------
# Answers that the methods refuse: ErrSignal with the abbreviation

SEND = lambda d: d.sendSimpleCommand(1, 2)  # noqa: E731
ASK = lambda d: d.askByte(1, 2)  # noqa: E731

REFUSALS = [
    # Signals a send does not accept, sent by the module.
    ("NOD", SEND, "a5 c0", "NOD"),
    ("ACN", SEND, "b4 c0", "ACN"),
    ("NAK", SEND, "96 c0", "NAK"),
    ("COL", SEND, "86 c0", "COL"),
    ("UND", SEND, "90 c0", "UND"),
    ("DSC from the module", SEND, "84 c0", "DSC"),
    ("EER from the module", SEND, "83 c0", "EER"),
    # Codes without a record, and a lone byte too small to be a signal.
    ("unknown code 0x81", SEND, "81 c0", "EER"),
    ("unknown code 0xff", ASK, "ff c0", "EER"),
    ("lone byte 0x05", SEND, "05 c0", "EER"),
    # Asks accept no signal, not even the positive ones.
    ("askByte ACK", ASK, "87 c0", "ACK"),
    ("askWord ACY", lambda d: d.askWord(1, 2), "c3 c0", "ACY"),
    ("askLong NOD", lambda d: d.askLong(1, 2), "a5 c0", "NOD"),
    ("askData ACN", lambda d: d.askData(1, 2), "b4 c0", "ACN"),
    ("askData ACK", lambda d: d.askData(1, 2), "87 c0", "ACK"),
    ("askRaw ACK", lambda d: d.askRaw(b"\x01\x02"), "87 c0", "ACK"),
    ("askRaw ACY", lambda d: d.askRaw(b"\x01\x02"), "c3 c0", "ACY"),
    ("askRaw NOD", lambda d: d.askRaw(b"\x01\x02"), "a5 c0", "NOD"),
    # Data of a length the method does not take.
    ("askByte two bytes", ASK, "00 00 2a 00 2c c0", "EER"),
    ("askByte no data", ASK, "00 00 00 c0", "EER"),
    ("askWord one byte", lambda d: d.askWord(1, 2), "01 02 2a 97 c0", "EER"),
    ("askLong two bytes", lambda d: d.askLong(1, 2), "00 00 2a 00 2c c0", "EER"),
    ("askWord three bytes", lambda d: d.askWord(1, 2), "00 00 2a 00 00 c4 c0", "EER"),
    ("send answered with data", SEND, "01 02 2a 97 c0", "EER"),
    ("sendData answered with no data", lambda d: d.sendData(1, b""), "00 00 00 c0", "EER"),
    # Damaged answers.
    ("bad CRC", ASK, "01 02 2a 98 c0", "EER"),
    ("bad CRC in askData", lambda d: d.askData(1, 2), "01 02 2a 98 c0", "EER"),
    ("two content bytes", ASK, "01 02 c0", "EER"),
    ("empty frame after ESC", ASK, "db c0", "EER"),
    ("128 bytes without END", ASK, "55 " * 128, "EER"),
]


@pytest.mark.parametrize("label, call, answer, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_answers_raise_err_signal_and_leave_the_device_usable(
    line, label: str, call: Call, answer: str, message: str
) -> None:
    device, bus = line(wire(answer), ACK)
    with pytest.raises(belvan.ErrSignal) as info:
        call(device)
    assert type(info.value) is belvan.ErrSignal
    assert info.value.args == (message,)
    check_usable(device, bus)


ALL_METHODS: list[tuple[str, Call]] = [
    ("askByte", lambda d: d.askByte(1, 2)),
    ("askWord", lambda d: d.askWord(1, 2)),
    ("askLong", lambda d: d.askLong(1, 2)),
    ("askData", lambda d: d.askData(1, 2)),
    ("askRaw", lambda d: d.askRaw(b"\x01\x02")),
    ("sendSimpleCommand", lambda d: d.sendSimpleCommand(1, 2)),
    ("sendByteCommand", lambda d: d.sendByteCommand(1, 2, 3)),
    ("sendWordCommand", lambda d: d.sendWordCommand(1, 2, 3)),
    ("sendData", lambda d: d.sendData(1, b"\x03")),
]


@pytest.mark.parametrize("name, call", ALL_METHODS, ids=[m[0] for m in ALL_METHODS])
def test_every_method_reports_silence_nak_and_unknown_codes(line, name: str, call: Call) -> None:
    device, bus = line(Silence(), wire("96 c0"), wire("81 c0"), ACK)
    for message in ("DSC", "NAK", "EER"):
        with pytest.raises(belvan.ErrSignal, match=f"^{message}$"):
            call(device)
    check_usable(device, bus)
    assert len(bus.received()) == 4


# Far beyond the link's 10 ms, and long enough that a host starved of CPU on
# a loaded machine still polls before the late bytes come.
LATE_S = 0.3

# After each of these calls the module's answer is still to come. The test
# lets it come (settle) before the next call, whose flush must discard it:
# a next call made at once, while the answer is on its way, may take it for
# its own, however long the test waits, if the machine is loaded.


def test_an_answer_that_pauses_midway_is_silence(line) -> None:
    device, bus = line(Reply(ANSWER_2A, split=2, pause=LATE_S), ACK)
    with pytest.raises(belvan.ErrSignal, match="^DSC$"):
        device.askByte(1, 2)
    bus.settle()  # the rest has come; the next exchange must discard it
    check_usable(device, bus)


def test_a_late_answer_is_silence_and_is_not_taken_for_the_next(line) -> None:
    device, bus = line(Reply(ANSWER_2A, delay=LATE_S), ACK)
    with pytest.raises(belvan.ErrSignal, match="^DSC$"):
        device.askByte(1, 2)
    bus.settle()
    check_usable(device, bus)


def echoed(bus, call: Callable[[], object]) -> object:
    """What ``call`` returns, or the signal it raises, once the echo came in
    time. On a loaded machine the bus may get the request more than 10 ms
    after the link wrote it, and the call ends in DSC: the line is then let
    settle and the call made again. An echo that never comes stays DSC."""
    for _ in range(5):
        try:
            return call()
        except belvan.ErrSignal as exc:
            if str(exc) != "DSC":
                return str(exc)
        bus.settle()
    return "DSC"


def test_an_echoing_adapter_delivers_its_echo_as_the_answer(line) -> None:
    # The echo of a two-byte request decodes as a data answer without data;
    # the module's own answer follows it on the wire.
    device, bus = line(*[ANSWER_2A] * 10, echo=True)
    assert echoed(bus, lambda: device.askData(1, 2)) == b""
    bus.settle()
    assert echoed(bus, lambda: device.askByte(1, 2)) == "EER"
    received = bus.received()
    assert len(received) >= 2 and set(received) == {wire("01 02 1b c0")}


# --------------------------------------------------------------------------
# Calls refused before anything is sent


TYPE_ERRORS: list[tuple[str, Call]] = [
    ("negative address", lambda d: d.askByte(-1, 2)),
    ("address 2**32", lambda d: d.askByte(2**32, 2)),
    ("float address", lambda d: d.askByte(1.0, 2)),
    ("str address", lambda d: d.askByte("1", 2)),
    ("None address", lambda d: d.sendSimpleCommand(None, 2)),
    ("command 2**31", lambda d: d.askWord(1, 2**31)),
    ("command -2**31-1", lambda d: d.askLong(1, -(2**31) - 1)),
    ("float command", lambda d: d.askData(1, 2.0)),
    ("argument 2**31", lambda d: d.sendByteCommand(1, 2, 2**31)),
    ("float argument", lambda d: d.sendWordCommand(1, 2, 0.5)),
    ("missing argument", lambda d: d.sendByteCommand(1, 2)),
    ("unknown keyword", lambda d: d.askByte(address=1, cmd=2)),
    ("askRaw str", lambda d: d.askRaw("\x01\x02")),
    ("askRaw int", lambda d: d.askRaw(5)),
    ("askRaw list", lambda d: d.askRaw([1, 2])),
    ("askRaw None", lambda d: d.askRaw(None)),
    ("sendData str", lambda d: d.sendData(1, "ab")),
    ("sendData list", lambda d: d.sendData(1, [1, 2])),
]


@pytest.mark.parametrize("label, call", TYPE_ERRORS, ids=[t[0] for t in TYPE_ERRORS])
def test_type_errors_send_nothing(line, label: str, call: Call) -> None:
    device, bus = line(ACK)
    with pytest.raises(TypeError):
        call(device)
    assert bus.received() == [], "a refused call reached the wire"
    check_usable(device, bus)


WIDE_VIEWS = [
    ("reversed array('H')", lambda: memoryview(array("H", [1, 2, 3]))[::-1]),
    ("strided array('H')", lambda: memoryview(array("H", [1, 2, 3, 4]))[::2]),
    ("strided array('i')", lambda: memoryview(array("i", [1, 2, 3, 4]))[1::2]),
]


@pytest.mark.parametrize("label, make", WIDE_VIEWS, ids=[v[0] for v in WIDE_VIEWS])
def test_non_contiguous_views_of_wide_items_are_refused(line, label: str, make) -> None:
    device, bus = line(ACK)
    with pytest.raises(BufferError, match="non-contiguous"):
        device.askRaw(make())
    with pytest.raises(BufferError, match="non-contiguous"):
        device.sendData(1, make())
    assert bus.received() == []
    check_usable(device, bus)


TOO_LONG = [
    ("askRaw 129 bytes", lambda d: d.askRaw(bytes(129)), r"request of 129 bytes exceeds the limit of 128 bytes"),
    ("askRaw 127 bytes", lambda d: d.askRaw(bytes(127)), r"request frame of 129 bytes exceeds the limit of 128 bytes"),
    ("askRaw 64 escapes", lambda d: d.askRaw(b"\xc0" * 64), r"request frame of 130 bytes exceeds the limit of 128 bytes"),
    # sendData names the limit that applies: 124 plain bytes fill the frame.
    ("sendData 127 bytes", lambda d: d.sendData(0, bytes(127)), r"data block of 127 bytes exceeds the limit of 124 bytes"),
    ("sendData 125 bytes", lambda d: d.sendData(0, bytes(125)), r"data block of 125 bytes exceeds the limit of 124 bytes"),
    ("sendData 124 with escapes", lambda d: d.sendData(0, b"\xdb" + bytes(123)), r"request frame of 129 bytes exceeds the limit of 128 bytes"),
    ("sendData 200 items", lambda d: d.sendData(0, array("H", range(200))), r"data block of 200 bytes exceeds the limit of 124 bytes"),
    ("sendData 1 MiB", lambda d: d.sendData(0, bytes(1 << 20)), r"data block of 1048576 bytes exceeds the limit of 124 bytes"),
]


@pytest.mark.parametrize("label, call, message", TOO_LONG, ids=[t[0] for t in TOO_LONG])
def test_too_long_requests_are_value_errors_before_anything_is_sent(
    line, label: str, call: Call, message: str
) -> None:
    device, bus = line(ACK)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(device)
    assert bus.received() == []
    check_usable(device, bus)


def test_the_longest_requests_that_fit_go_out_whole(line) -> None:
    # At 115200 bit/s a 128-byte frame is longer on the wire than the link
    # waits for an answer (see test_wire_timing.py); 921600 leaves room.
    device, bus = line(ANSWER_2A, ANSWER_2A, ACK, rate=921)
    # 126 zero bytes: their CRC is 0, so the frame is exactly 128 bytes.
    assert device.askRaw(bytes(126)) == b"\x2a"
    # 63 END bytes, each escaped, plus the CRC 0xee: 128 bytes.
    assert device.askRaw(b"\xc0" * 63) == b"\x2a"
    assert device.sendData(0, bytes(124)) == RS485.DONE
    assert bus.received() == [
        bytes(126) + wire("00 c0"),
        wire("db dc") * 63 + wire("ee c0"),
        wire("00 7c") + bytes(124) + wire("e3 c0"),
    ]
