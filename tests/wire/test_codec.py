"""The pure-Python codec against the fixed vectors of the frame format, and
the virtual bus's names for it."""

from __future__ import annotations

import itertools

import belvan_sim
import pytest
from belvan_sim import (
    ACK,
    NOD,
    crc8,
    data_frame,
    decode_frame,
    encode_frame,
    exchange_line,
    request_frame,
    signal_frame,
    signal_message,
    signal_name,
)
from belvan_wire.codec import BROKEN, GOOD, SIGNAL, frame_kind, split_frames

h = bytes.fromhex

REQUESTS = [
    # request, its CRC, its wire form
    ("01 02", 0x1B, "01 02 1B C0"),
    ("C0 02", 0xE3, "DB DC 02 E3 C0"),
    ("01 DB", 0x1A, "01 DB DD 1A C0"),
    ("01 46", 0xC0, "01 46 DB DC C0"),
    ("01 43", 0xDB, "01 43 DB DD C0"),
    ("", 0x00, "00 C0"),
]


@pytest.mark.parametrize("request_hex, crc, wire", REQUESTS)
def test_request_frames(request_hex, crc, wire):
    request = h(request_hex)
    assert crc8(request) == crc
    assert request_frame(request) == h(wire)
    assert decode_frame(h(wire)) == request + bytes((crc,))


def test_crc_check_values():
    assert crc8(b"123456789") == 0xF4
    assert crc8(b"") == 0


def test_data_answer():
    wire = data_frame(h("2A"), header=(0x01, 0x02))
    assert wire == h("01 02 2A 97 C0")
    content = decode_frame(wire)
    assert content == h("01 02 2A 97")
    assert crc8(content) == 0


def test_data_answer_escapes_data_and_crc():
    assert data_frame(h("C0 DB")) == h("00 00 DB DC DB DD E2 C0")
    assert decode_frame(h("00 00 DB DC DB DD E2 C0")) == h("00 00 C0 DB E2")


def test_signal_frame():
    assert signal_frame(ACK) == h("87 C0")
    assert decode_frame(h("87 C0")) == h("87")
    with pytest.raises(ValueError):
        signal_frame(0x80)


@pytest.mark.parametrize(
    "wire, content",
    [
        ("DB DC C0", "C0"),
        ("DC DD C0", "DC DD"),  # no ESC before them: taken as they are
        ("DB 41 DC C0", "41 C0"),  # a stray ESC waits for the next ESC_END
        ("DB DB DC C0", "C0"),
        ("C0 01 02", ""),  # decoding stops at the first END
        ("01 02", "01 02"),  # no END: everything is content
        ("01 DB C0", "01"),  # an ESC just before END writes nothing
    ],
)
def test_decoding(wire, content):
    assert decode_frame(h(wire)) == h(content)


def test_decoding_follows_the_escape_table_for_every_short_body():
    # The decoding table, byte by byte, against the codec's shortcuts, over
    # every body of up to six bytes drawn from the escape bytes and one other.
    def by_the_table(body: bytes) -> bytes:
        out, escaped = bytearray(), False
        for byte in body:
            if byte == 0xDB:
                escaped = True
            elif byte in (0xDC, 0xDD):
                out.append((0xC0 if byte == 0xDC else 0xDB) if escaped else byte)
                escaped = False
            else:
                out.append(byte)
        return bytes(out)

    for length in range(7):
        for body in itertools.product((0x41, 0xDB, 0xDC, 0xDD), repeat=length):
            assert decode_frame(bytes(body) + b"\xc0") == by_the_table(bytes(body)), bytes(body).hex(" ")


def test_encode_frame_adds_no_crc():
    assert encode_frame(h("C0 DB 05")) == h("DB DC DB DD 05 C0")


@pytest.mark.parametrize(
    "answer, line",
    [
        ("01 02 2A FF 1F C0", "-> 01 02 <- 2a ff "),
        ("00 00 00 C0", "-> 01 02 <- "),  # data answer without data
        ("A5 C0", "-> 01 02 <- NOD "),
        ("01 02 2A 00 C0", "-> 01 02 <- EER "),  # CRC test fails
        ("81 C0", "-> 01 02 <- EER "),  # a code without a record
        ("", "-> 01 02 <- "),  # silence
        ("C0 C0 87 C0", "-> 01 02 <- ACK "),  # leading ENDs are skipped
        ("00 C0", "-> 01 02 <- EER "),  # CRC good, but no room for header and CRC
        ("05 1B C0", "-> 01 02 <- EER "),
        ("DB C0", "-> 01 02 <- EER "),  # nothing left after decoding
    ],
)
def test_exchange_line_matches_the_link_log(answer, line):
    assert crc8(h("01 02 2A FF 1F")) == 0  # the vector above is a good frame
    assert exchange_line(h("01 02"), h(answer)) == line


def test_exchange_line_for_empty_request_and_low_bytes():
    assert exchange_line(b"", h("00 00 05 1B C0")) == "-> <- 05 "


def test_signal_table():
    assert [signal_name(code) for code in (0x87, 0x83, 0xD2, 0x90)] == ["ACK", "EER", "ACW", "UND"]
    assert [signal_name(code) for code in (0, 0x81, -1, 0x187)] == ["EER"] * 4
    assert signal_message(0x90) == "Unexpected data instead of signal "
    assert signal_message(0x81) == "General exchange error"
    names = ("ACK", "NOD", "ACN", "ACY", "ACW", "DSC", "NAK", "COL", "UND", "EER")
    constants = {name: getattr(belvan_sim, name) for name in names}
    assert constants == {
        "ACK": 0x87,
        "NOD": 0xA5,
        "ACN": 0xB4,
        "ACY": 0xC3,
        "ACW": 0xD2,
        "DSC": 0x84,
        "NAK": 0x96,
        "COL": 0x86,
        "UND": 0x90,
        "EER": 0x83,
    }
    assert all(signal_name(code) == name for name, code in constants.items())
    assert repr(NOD) == "NOD"


@pytest.mark.parametrize(
    "content, kind",
    [
        ("87", SIGNAL),
        ("81", SIGNAL),  # a code without a record is still a signal frame
        ("FF", SIGNAL),
        ("80", BROKEN),  # below the signal range, and no CRC of nothing
        ("00", GOOD),  # the empty request: its CRC alone
        ("05 1B", GOOD),
        ("05 10 31", GOOD),
        ("00 00 34 12 D3", GOOD),
        ("00 00 34 12 D2", BROKEN),
        ("87 87", BROKEN),
        ("", BROKEN),
    ],
)
def test_frame_kind(content, kind):
    assert frame_kind(h(content)) == kind


@pytest.mark.parametrize(
    "stream, frames, rest",
    [
        ("05 10 31 C0 00 00 34 12 D3 C0", ["05 10 31 C0", "00 00 34 12 D3 C0"], ""),
        ("05 10 31 C0 00 00", ["05 10 31 C0"], "00 00"),  # unfinished: kept for the next read
        ("C0 05 10 31 C0", ["C0 05 10 31 C0"], ""),  # an END before the frame stays with it
        ("C0 C0 87 C0 C0", ["C0 C0 87 C0"], "C0"),  # ENDs alone close nothing
        ("C0 C0", [], "C0 C0"),
        ("", [], ""),
        ("55 AA", [], "55 AA"),
        ("DB DC C0 87 C0", ["DB DC C0", "87 C0"], ""),  # escaped bytes are no END
    ],
)
def test_split_frames(stream, frames, rest):
    assert split_frames(h(stream)) == ([h(frame) for frame in frames], h(rest))


def test_split_frames_reassembles_a_stream_cut_anywhere():
    stream = h("C0 05 10 31 C0 00 00 34 12 D3 C0 87 C0 C0 05 18 09 C0 A5 C0")
    whole, _ = split_frames(stream)
    for cut in range(len(stream) + 1):
        first, rest = split_frames(stream[:cut])
        second, tail = split_frames(rest + stream[cut:])
        assert first + second == whole and tail == b""
