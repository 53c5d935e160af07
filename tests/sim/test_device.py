"""How a module tells requests apart and packs its answers."""

from __future__ import annotations

import pytest
from belvan_sim import ACK, ACN, ACY, NAK, NOD, Module, Reply, Stream, crc8

h = bytes.fromhex


@pytest.fixture
def module():
    return Module(
        5,
        ask_bytes={0x01: 0xFF, 0x02: -1, 0x03: NOD},
        ask_words={0x10: 0x1234},
        ask_longs={0x20: -1, 0x21: -8388608, 0x22: 8388607, 0x23: 1},
        ask_blocks={0x30: b"", 0x31: bytes(range(31))},
        commands={0x40: ACK, 0x41: lambda: 0xC3},
        byte_commands={0x01: lambda arg: bytes((arg,))},
        word_commands={0x50: lambda arg: arg.to_bytes(2, "big")},
        raw={0x60: lambda args: args[::-1]},
        on_data=lambda data: b"block:" + data,
    )


@pytest.mark.parametrize(
    "request_hex, answer",
    [
        ("05 01", h("FF")),
        ("05 02", h("FF")),  # negative values go out in two's complement
        ("05 03", NOD),  # an ask may answer with a signal
        ("05 10", h("34 12")),
        ("05 20", h("FF FF FF")),
        ("05 21", h("00 00 80")),
        ("05 22", h("FF FF 7F")),
        ("05 23", h("01 00 00")),
        ("05 30", b""),
        ("05 31", bytes(range(31))),
        ("05 40", ACK),
        ("05 41", ACY),  # a plain int from a command is a signal code
        ("05 01 FF", h("FF")),  # byte command 1, not a one-byte data block
        ("05 50 34 12", h("12 34")),  # word argument: low byte first
        ("05 60 01 02 03", h("03 02 01")),
        ("05 00", b"block:"),  # byte 1 counts the bytes after it: a data block
        ("05 02 AA BB", b"block:" + h("AA BB")),  # no word command 2 is defined
        ("05 03 AA BB CC", b"block:" + h("AA BB CC")),
        ("05 03 AA BB", ACN),  # neither a command nor a block of the stated length
        ("05 40 00", ACN),  # a simple command's id with an argument
        ("05 77", ACN),
        ("05", NAK),  # no command id at all
    ],
)
def test_requests_are_told_apart(module, request_hex, answer):
    got = module.handle(h(request_hex))
    assert got == answer and type(got) is type(answer)


def test_raw_table_takes_long_requests_before_data_blocks(module):
    # A data block of 0x60 bytes starts like a raw request with id 0x60.
    block = bytes(range(0x60))
    assert module.handle(bytes((5, 0x60)) + block) == block[::-1]


@pytest.mark.parametrize(
    "table, value", [("ask_bytes", 256), ("ask_bytes", -129), ("ask_words", 65536), ("ask_longs", 1 << 24)]
)
def test_values_that_do_not_fit_are_refused(table, value):
    module = Module(1, **{table: {0x01: value}})
    with pytest.raises(ValueError):
        module.handle(h("01 01"))


def test_overlapping_two_byte_ids_are_refused():
    with pytest.raises(ValueError, match="ask_words"):
        Module(1, ask_bytes={7: 1}, ask_words={7: 2}).check()
    Module(1, ask_bytes={7: 1}, byte_commands={7: ACK}, word_commands={7: ACK}).check()


def test_a_handler_may_return_exact_wire_bytes():
    module = Module(1, commands={0x01: Reply(h("87 C0"), delay=0.05)})
    assert module.handle(h("01 01")) == Reply(h("87 C0"), delay=0.05)


def test_stream_frames_carry_field_and_sequence():
    stream = Stream(0x1F, lambda index: [index, -1], rate_hz=100, second=0x42, count=6)
    stream.start()
    frames = [stream.next_content() for _ in range(6)]
    assert not stream.running  # the count is used up
    for index, frame in enumerate(frames):
        assert frame[0] == 0x1F | (index % 4) << 5
        assert frame[1] == 0x42
        assert frame[2:-1] == index.to_bytes(2, "little") + h("FF FF")
        assert crc8(frame) == 0
    stream.start()  # a restart counts from sequence 0 again
    assert stream.next_content()[0] == 0x1F


@pytest.mark.parametrize("kwargs", [{"rate_hz": 0}, {"rate_hz": 1e6}, {"rate_hz": 10, "second": 256}])
def test_stream_settings_are_checked(kwargs):
    with pytest.raises(ValueError):
        Stream(0, b"", **kwargs)
    with pytest.raises(ValueError):
        Stream(32, b"", rate_hz=10)
