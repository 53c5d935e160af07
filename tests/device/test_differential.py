"""The same module described twice, once for the virtual bus's device model
(belvan_sim.Module) and once with the module library (diff_module.c): every
request Hypothesis makes up gets the same bytes from both, or silence from
both. Requests for others, bad CRCs, leading ENDs and shared ids included."""

from __future__ import annotations

from pathlib import Path

import pytest
from belvan_sim import ACK, ACN, ACW, ACY, NAK, NOD, Firmware, Module
from belvan_sim.server import Server
from belvan_wire.codec import crc8, decode_frame, encode_frame
from firmware import build_host_module
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

HERE = Path(__file__).resolve().parent
IDS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x40, 0x41, 0xC0, 0xDB, 0x77]


def python_module() -> Module:
    def first_as_count(args: bytes):
        return ACN if not args else b"\xdb" * (args[0] % 32)

    def even(arg: int):
        return NAK if arg % 2 else ACK

    return Module(
        5,
        ask_bytes={0x01: 0xC0},
        ask_words={0x02: 0xDBC0, 0xC0: 0xDBC0},
        ask_longs={0x03: -2},
        ask_blocks={0x04: bytes(range(10)) + b"\xc0\xdb", 0x09: NOD},
        commands={0x05: ACK, 0x06: ACW, 0x0A: None},
        byte_commands={0x05: even, 0x07: even},
        word_commands={0x08: lambda word: NOD if word > 1000 else ACY},
        raw={0x40: lambda args: bytes(reversed(args)), 0x41: first_as_count, 0x08: first_as_count},
        on_data=lambda data: ACK if len(data) <= 8 else NAK,
        header=(0x12, 0x34),
    )


@pytest.fixture(scope="module")
def library_module(tmp_path_factory) -> Firmware:
    so = build_host_module("diff-module", (HERE / "diff_module.c",), [], tmp_path_factory.mktemp("diff"))
    return Firmware(so)


def model_answer(server: Server, wire: bytes) -> bytes:
    out = server._answer(decode_frame(wire.lstrip(b"\xc0")), [])
    return b"" if out is None else out.wire


def library_answer(module: Firmware, wire: bytes) -> bytes:
    module.feed(wire)
    module.poll(0)
    answer = module.take()
    module.tx_done()
    return answer


@st.composite
def requests(draw) -> bytes:
    address = draw(st.sampled_from([5, 5, 5, 6, 0xC0, 0xDB]))
    content = bytes([address])
    if draw(st.integers(0, 9)):  # now and then only the address
        content += bytes([draw(st.one_of(st.sampled_from(IDS), st.integers(0, 255)))])
        content += draw(st.binary(max_size=40))
    crc = crc8(content)
    if draw(st.integers(0, 5)) == 0:
        crc ^= draw(st.integers(1, 255))  # a broken frame
    return b"\xc0" * draw(st.integers(0, 2)) + encode_frame(content + bytes([crc]))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(requests(), min_size=1, max_size=6))
def test_the_library_answers_as_the_device_model(library_module, frames):
    server = Server(-1, [python_module()])
    library_module.power_up()
    for wire in frames:
        assert library_answer(library_module, wire) == model_answer(server, wire), wire.hex(" ")


def test_the_differential_pair_covers_every_kind(library_module):
    """The pair is only a check if its answers differ: one of each kind, by hand."""
    server = Server(-1, [python_module()])
    library_module.power_up()
    expected = {
        b"\x05\x01": encode_frame(b"\x12\x34\xc0" + bytes([crc8(b"\x12\x34\xc0")])),
        b"\x05\x05": b"\x87\xc0",
        b"\x05\x05\x02": b"\x87\xc0",
        b"\x05\x05\x03": b"\x96\xc0",
        b"\x05\x08\xe8\x03": b"\xc3\xc0",  # 1000
        b"\x05\x08\xe9\x03": b"\xa5\xc0",  # 1001
        b"\x05\x02\x00\x00": b"\x87\xc0",  # a data block of 2 bytes: id 2 has no word command
        b"\x05\x0a": b"",
        b"\x05\x77": b"\xb4\xc0",
    }
    for request, answer in expected.items():
        wire = encode_frame(request + bytes([crc8(request)]))
        assert library_answer(library_module, wire) == answer == model_answer(server, wire), request.hex(" ")
