"""The shipped dissector reads the monitor's captures as the monitor reads the line.

Traffic with chosen times goes through the monitor's decoder into a
capture and, from the same events, into its JSON; tshark reads the capture
with the dissector. Each packet's fields and expert info are checked
against a table, and the exchanges against the JSON.
"""

from __future__ import annotations

import io
import json
import shutil
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from belvan_cli.monitor import Capture, Decoder, Printer
from belvan_cli.output import Output
from belvan_cli.wireshark import DISSECTOR
from belvan_wire.pcapng import INBOUND, OUTBOUND, PcapngWriter
from belvan_wire.codec import data_frame, request_frame
from tshark_support import exchanges, hex_of, one, packets, record_key, tshark

h = bytes.fromhex
PAUSE = 0.05  # between steps: well beyond the 10 ms rule

# Steps: the bytes written at once (and, for a late answer, bytes after a
# wait of its own), then for each packet they make: its role, kind and
# outcome, other fields, and texts that its expert info must hold ("!": must not).
ARGUMENTS = request_frame(h("05 20 f4 01"))
STEPS = [
    ([h("05 10 31 c0 00 00 34 12 d3 c0")], [
        ("request", "request", "value", {"belvan.address": "5", "belvan.command": "0x10", "belvan.crc": "0x31",
                                         "belvan.crc.status": "1", "belvan.direction": "0"}, []),
        ("answer", "data answer", "value", {"belvan.header": "0000", "belvan.data": "3412", "belvan.length": "2",
                                            "belvan.crc.status": "1", "belvan.direction": "1"}, []),
    ]),
    ([h("05 18 09 c0 a5 c0")], [
        ("request", "request", "NOD", {}, []),
        ("answer", "signal", "NOD", {"belvan.signal": "NOD", "belvan.signal.meaning": "Required data are not ready"},
         ["NOD: Required data are not ready"]),
    ]),
    ([h("06 10 0e c0")], [("request", "request", "DSC", {"belvan.address": "6"}, ["no answer within 10 ms (DSC)"])]),
    ([h("05 10 31 c0 00 00 34 12 00 c0")], [
        ("request", "request", "EER", {"belvan.damage": "answer CRC failure"}, []),
        ("answer", "broken", "EER", {"belvan.crc.status": "0", "frame.comment": "answer CRC failure"},
         ["CRC failure: 0x00, expected 0xd3"]),
    ]),
    ([h("05 10 30 c0 96 c0")], [
        ("request", "broken", "NAK", {"belvan.damage": "request CRC failure", "frame.comment": "request CRC failure"},
         ["CRC failure: 0x30, expected 0x31"]),
        ("answer", "signal", "NAK", {}, []),
    ]),
    ([ARGUMENTS + h("87 c0")], [
        ("request", "request", "ACK", {"belvan.arguments": "f401", "belvan.length": "2", "belvan.command": "0x20"}, []),
        ("answer", "signal", "ACK", {}, []),
    ]),
    ([h("05 01 46 c0 00 00 db dc db dd e2 c0")], [  # escapes
        ("request", "request", "value", {}, []),
        ("answer", "data answer", "value", {"belvan.raw": "0000dbdcdbdde2c0", "belvan.unescaped": "0000c0dbe2",
                                            "belvan.data": "c0db"}, []),
    ]),
    ([h("05 10 31 c0") + bytes([0x11]) * 200 + h("c0")], [
        ("request", "request", "EER", {}, []),
        ("answer", "broken", "EER", {"belvan.damage": "over-long answer (128 bytes without END)"},
         ["over-long answer (128 bytes without END)"]),
    ]),
    ([h("05 10 31 c0") + b"\xc0" * 200], [  # a device that babbles END bytes
        ("request", "request", "EER", {}, []),
        ("answer", "broken", "EER", {"belvan.padding": "128"},
         ["128 END bytes and no answer", "a device babbles"]),
    ]),
    ([b"\xc0" * 2 + h("05 18 09 c0 a5 c0")], [  # an END before a frame and after it is no babble
        ("request", "request", "NOD", {"belvan.padding": "2"}, ["!babbles"]),
        ("answer", "signal", "NOD", {}, []),
    ]),
    ([b"\xc0" * 3 + h("05 18 09 c0 a5 c0")], [
        ("request", "request", "NOD", {"belvan.padding": "3"}, ["3 END bytes before the frame: a device babbles"]),
        ("answer", "signal", "NOD", {}, []),
    ]),
    ([b"\xc0" * 20 + h("05 18 09 c0 a5 c0")], [
        ("request", "request", "NOD", {"belvan.padding": "20"}, ["20 END bytes before the frame: a device babbles"]),
        ("answer", "signal", "NOD", {}, []),
    ]),
    ([h("05 10 31 c0"), h("87 c0")], [  # the answer after the link gave up
        ("request", "request", "DSC", {}, ["no answer within 10 ms (DSC)"]),
        ("stray", "signal", None, {"frame.comment": "stray: signal outside an exchange", "belvan.late_for": "LATE"},
         ["came after the link had given up on frame LATE (DSC)"]),
    ]),
    ([h("55 aa")], [("stray", "broken", None, {"frame.comment": "stray: bytes without END"},
                     ["2 bytes without END", "a device babbles"])]),
    ([h("05 10 31 c0 81 c0")], [
        ("request", "request", "0x81", {"belvan.damage": "no such signal"}, []),
        ("answer", "signal", "0x81", {}, ["no such signal: 0x81"]),
    ]),
    ([h("05 10 31 c0 80 c0")], [  # below 0x81 no signal: a frame of one byte that fails its CRC
        ("request", "request", "EER", {"belvan.damage": "answer CRC failure"}, []),
        ("answer", "broken", "EER", {}, ["CRC failure"]),
    ]),
    ([h("05 10 31 c0 c0 c0 c0") + bytes(130)], [  # the link counts the END bytes toward the 128
        ("request", "request", "EER", {"belvan.damage": "no whole answer within 128 bytes (3 END bytes first)"}, []),
        ("answer", "broken", "EER", {"belvan.padding": "3"},
         ["no whole answer within 128 bytes (3 END bytes first)"]),
    ]),
    ([h("05 10 31 c0 00 c0")], [
        ("request", "request", "EER", {"belvan.damage": "answer too short for a header and a CRC"}, []),
        ("answer", "broken", "EER", {"belvan.crc.status": "1"}, ["answer too short for a header and a CRC"]),
    ]),
    ([h("05 10 31 c0 00 00 34")], [
        ("request", "request", "DSC", {"belvan.damage": "answer broke off after 3 bytes"}, []),
        ("answer", "broken", "DSC", {"frame.comment": "answer broke off after 3 bytes"}, ["3 bytes without END"]),
    ]),
    ([h("05 10 31 c0") + data_frame(b"")], [
        ("request", "request", "value", {"belvan.length": "0"}, []),
        ("answer", "data answer", "value", {"belvan.length": "0"}, []),
    ]),
]


def write_capture(steps, path: Path) -> list[dict]:
    """The steps through the decoder: the capture written to ``path``, and
    what the monitor's --json reports of the same events."""
    decoder = Decoder()
    text = io.StringIO()
    with path.open("wb") as stream:
        capture = Capture(stream, "/dev/pts/7", 115200)
        printer = Printer(Output(json_mode=True, out=text), False, 0.0, [capture])
        now = 1.0
        for writes, _ in steps:
            for data in writes:
                printer.emit(decoder.feed(data, now))
                now += PAUSE
                printer.emit(decoder.expire(now))
        printer.emit(decoder.finish())
        printer.flush()
    return [json.loads(line) for line in text.getvalue().splitlines()]


@pytest.fixture
def home(tmp_path: Path) -> Path:
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


def check_rows(found: list[dict], expected: list[tuple]) -> None:
    """Each packet against its row: role, kind, outcome, fields (None: the
    packet has none), expert texts ("!": must not be there)."""
    assert len(found) == len(expected)
    last_request = None
    for packet, (role, kind, outcome, fields, experts) in zip(found, expected):
        number = one(packet, "frame.number")
        where = f"frame {number}: {packet}"
        assert (one(packet, "belvan.role"), one(packet, "belvan.kind"), one(packet, "belvan.outcome")) == (
            role, kind, outcome), where
        for name, value in fields.items():
            if value is None:
                assert name not in packet, (name, where)
                continue
            got = one(packet, name) if name != "belvan.damage" else "; ".join(packet.get(name, []))
            want = value.replace("LATE", str(last_request))
            assert (hex_of(got) if name.startswith(("belvan.raw", "belvan.unescaped", "belvan.data", "belvan.header",
                                                     "belvan.arguments")) else got) == want, (name, where)
        messages = " | ".join(packet.get("_ws.expert.message", []))
        for text in experts:
            if text.startswith("!"):
                assert text[1:] not in messages, (text, where)
            else:
                assert text.replace("LATE", str(last_request)) in messages, (text, where)
        if role == "request":
            last_request = number


def test_every_frame_decodes_as_the_table_says_and_the_exchanges_equal_the_monitors(tmp_path, home):
    reported = write_capture(STEPS, tmp_path / "steps.pcapng")
    found = packets(tmp_path / "steps.pcapng", home)
    check_rows(found, [row for _, rows in STEPS for row in rows])
    assert exchanges(found) == [record_key(record) for record in reported]


# Packets that the monitor never writes but another capture may hold: each
# as written (its wire bytes, its direction, its time in ms), then its row
# as in STEPS.
GOOD_ANSWER = h("00 00 34 12 d3 c0")
FOREIGN = [
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (GOOD_ANSWER, INBOUND, 500.0)], [
        ("request", "request", "value", {"belvan.time": "-0.500000000"}, []),
        ("answer", "data answer", "value", {"belvan.time": "-0.500000000"},
         ["answer stamped 0.500000000 s before its request"]),
    ], id="an answer stamped before its request"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (GOOD_ANSWER, INBOUND, 1001.5)], [
        ("request", "request", "value", {"belvan.time": "0.001500000"}, ["!stamped"]),
        ("answer", "data answer", "value", {}, ["!stamped"]),
    ], id="an answer after its request"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 2000.0), (GOOD_ANSWER, INBOUND, 500.0)], [
        ("request", "request", "value", {"belvan.time": "-1.500000000"}, []),
        ("answer", "data answer", "value", {}, ["answer stamped 1.500000000 s before its request"]),
    ], id="an answer stamped 1.5 s before"),
    pytest.param([(b"", 0, 1000.0)], [
        ("stray", "broken", None, {"belvan.damage": "empty packet: no frame"}, ["empty packet: no frame", "!over-long"]),
    ], id="a zero-length packet"),
    pytest.param([(h("c0 c0 c0"), 0, 1000.0)], [
        ("stray", "broken", None, {"belvan.damage": "3 END bytes and no frame", "belvan.padding": "3"},
         ["3 END bytes and no frame", "!over-long"]),
    ], id="END bytes alone"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (h("c0 c0"), INBOUND, 1001.0)], [
        ("request", "request", "DSC", {"belvan.damage": "2 END bytes and no frame"}, []),
        ("answer", "broken", "DSC", {}, ["2 END bytes and no frame", "!over-long"]),
    ], id="an answer of END bytes alone"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (b"", INBOUND, 1001.0)], [
        ("request", "request", "DSC", {"belvan.damage": "empty packet: no frame"}, []),
        ("answer", "broken", "DSC", {}, ["!over-long"]),
    ], id="an empty answer"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (data_frame(bytes(76_798)), INBOUND, 1001.0)], [
        ("request", "request", "EER", {"belvan.damage": "over-long answer (128 bytes without END)"}, []),
        ("answer", "broken", "EER", {"belvan.data": None}, ["over-long answer"]),
    ], id="an answer of 76,802 bytes with its END and a right CRC"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (data_frame(bytes(124)), INBOUND, 1001.0)], [
        ("request", "request", "value", {}, []),
        ("answer", "data answer", "value", {"belvan.length": "124"}, ["!over-long"]),
    ], id="an answer of 128 bytes, the most the link takes"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (data_frame(bytes(125)), INBOUND, 1001.0)], [
        ("request", "request", "EER", {}, []),
        ("answer", "broken", "EER", {}, ["over-long answer"]),
    ], id="an answer of 129 bytes"),
    pytest.param([(h("05 10 31 c0"), OUTBOUND, 1000.0), (b"\xc0" + data_frame(bytes(124)), INBOUND, 1001.0)], [
        ("request", "request", "EER", {}, []),
        ("answer", "broken", "EER", {}, ["no whole answer within 128 bytes (1 END bytes first)"]),
    ], id="the END padding counts toward the 128"),
    pytest.param([(b"\xc0" + data_frame(bytes(124)), 0, 1000.0)], [
        ("stray", "data answer", None, {}, ["!over-long"]),
    ], id="a stray frame's padding does not count"),
]


def write_packets(path: Path, written: list[tuple[bytes, int, float]]) -> None:
    with path.open("wb") as stream:
        writer = PcapngWriter(stream, "/dev/pts/7", application="belvan")
        for wire, flags, ms in written:
            writer.packet(wire, int(ms * 1_000_000), flags)


@pytest.mark.parametrize("written, rows", FOREIGN)
def test_packets_of_another_capture_are_judged_as_the_link_would(tmp_path, home, written, rows):
    write_packets(tmp_path / "foreign.pcapng", written)
    check_rows(packets(tmp_path / "foreign.pcapng", home), rows)


def test_only_the_frame_right_after_a_silence_is_marked_late(tmp_path, home):
    write_packets(tmp_path / "late.pcapng", [
        (h("05 10 31 c0"), OUTBOUND, 1000.0),
        (h("87 c0"), 0, 1050.0),  # the late answer
        (h("87 c0"), 0, 1100.0),  # a stray that follows it is no late answer
        (h("05 10 31 c0"), OUTBOUND, 1150.0),
        (h("05 10 31 c0"), OUTBOUND, 1200.0),  # the first one met silence
        (h("87 c0"), 0, 1250.0),
    ])
    late = [one(packet, "belvan.late_for") for packet in packets(tmp_path / "late.pcapng", home)]
    assert late == [None, "1", None, None, None, "5"]


def test_requests_and_answers_link_to_each_other_with_the_answer_time(tmp_path, home):
    decoder = Decoder()
    with (tmp_path / "timed.pcapng").open("wb") as stream:
        capture = Capture(stream, "/dev/pts/7", 115200)
        capture.emit(decoder.feed(h("05 18 09 c0"), 1.0))
        capture.emit(decoder.feed(h("a5 c0"), 1.0043217))  # 4.3217 ms after the request's END
        capture.emit(decoder.finish())
    request, answer = packets(tmp_path / "timed.pcapng", home)
    assert (one(request, "belvan.response_in"), one(answer, "belvan.request_in")) == ("2", "1")
    assert one(answer, "belvan.time") == one(request, "belvan.time") == "0.004321700"


def test_a_filter_on_the_fields_finds_the_exchange(tmp_path, home):
    write_capture(STEPS, tmp_path / "steps.pcapng")
    result = tshark(["-2", "-r", str(tmp_path / "steps.pcapng"), "-Y", 'belvan.address == 5 && belvan.signal == "NAK"',
                     "-T", "fields", "-e", "frame.number"], home)
    assert result.stdout.split() == []  # the NAK is on the answer, the address on the request
    result = tshark(["-2", "-r", str(tmp_path / "steps.pcapng"), "-Y", 'belvan.outcome == "NAK"',
                     "-T", "fields", "-e", "frame.number", "-e", "belvan.role"], home)
    assert [line.split("\t")[1] for line in result.stdout.splitlines()] == ["request", "answer"]


# A Lua error must fail a test: tshark exits 0 whether the script does not
# load or raises while it dissects.
BREAKAGES = [
    pytest.param("local belvan = Proto(", "local belvan = Proto)(", id="syntax error"),
    pytest.param("function belvan.dissector(tvb, pinfo, root)\n",
                 "function belvan.dissector(tvb, pinfo, root)\n    error('broken on purpose')\n", id="runtime error"),
]


@pytest.mark.parametrize("original, broken", BREAKAGES)
def test_a_broken_dissector_fails_the_run(tmp_path, home, original, broken):
    write_capture(STEPS[:1], tmp_path / "one.pcapng")
    source = DISSECTOR.read_text(encoding="utf-8")
    assert original in source
    copy = tmp_path / "belvan.lua"
    copy.write_text(source.replace(original, broken, 1), encoding="utf-8")
    with pytest.raises(AssertionError):
        packets(tmp_path / "one.pcapng", home, copy)
    shutil.copyfile(DISSECTOR, copy)  # and the copy as shipped passes
    assert len(packets(tmp_path / "one.pcapng", home, copy)) == 2


# Any stream, cut into reads at chosen times: the dissector pairs and judges
# its frames as the monitor did. Bytes are drawn mostly from those that
# matter to the framing, so that frames, escapes, signals and END runs come often.
BYTES = st.sampled_from([0xC0, 0xC0, 0xDB, 0xDC, 0xDD, 0x87, 0xA5, 0x81, 0x80, 0x00, 0x05, 0x10, 0x31, 0x55])
READS = st.lists(st.tuples(st.one_of(st.binary(max_size=6), st.lists(BYTES, max_size=40).map(bytes),
                                     st.just(b"\xc0" * 130), st.just(bytes(130))),
                           st.sampled_from([0.001, 0.004, 0.02])),
                 min_size=1, max_size=25)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(reads=READS)
def test_any_stream_is_paired_and_judged_as_the_monitor_did(tmp_path_factory, reads):
    folder = tmp_path_factory.mktemp("stream")
    decoder = Decoder()
    text = io.StringIO()
    with (folder / "stream.pcapng").open("wb") as stream:
        printer = Printer(Output(json_mode=True, out=text), False, 0.0, [Capture(stream, "/dev/pts/7", 115200)])
        now = 1.0
        for data, pause in reads:
            printer.emit(decoder.expire(now) + decoder.feed(data, now))
            now += pause
        printer.emit(decoder.finish())
        printer.flush()
    reported = [json.loads(line) for line in text.getvalue().splitlines()]
    if not reported:
        return  # END bytes alone make no frame
    found = packets(folder / "stream.pcapng", folder)
    assert exchanges(found) == [record_key(record) for record in reported]


# Whatever another capture holds: any bytes, in any direction (both bits
# set too), stamped in any order. The dissector never raises and decodes
# every packet.
PACKETS = st.lists(st.tuples(st.one_of(st.binary(max_size=300), st.lists(BYTES, max_size=300).map(bytes)),
                             st.sampled_from([0, INBOUND, OUTBOUND, INBOUND | OUTBOUND]),
                             st.floats(min_value=0.0, max_value=2000.0)),
                   min_size=1, max_size=20)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(written=PACKETS)
def test_any_packets_of_another_capture_decode_without_a_lua_error(tmp_path_factory, written):
    folder = tmp_path_factory.mktemp("foreign")
    write_packets(folder / "any.pcapng", written)
    found = packets(folder / "any.pcapng", folder)
    assert len(found) == len(written)
