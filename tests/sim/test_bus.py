"""The virtual bus seen from the host's end of the pty, byte for byte."""

from __future__ import annotations

import time

import pytest
from belvan_sim import (
    ACK,
    SPLIT_PAUSE,
    Module,
    Noise,
    Reply,
    Silence,
    VirtualBus,
    crc8,
    data_frame,
    decode_frame,
)
from belvan_sim.demo import demo_modules
from simhost import SILENCE, Host, eventually

h = bytes.fromhex

# Hand-made request frames and the demo probe's answers on the wire.
DEMO_EXCHANGES = [
    ("askByte STATUS at power-up", "05 02 4F C0", "00 00 00 00 C0"),
    ("askWord COUNTER", "05 10 31 C0", "00 00 34 12 D3 C0"),
    ("askLong TEMPERATURE (negative)", "05 11 36 C0", "00 00 C7 CF FF 46 C0"),
    ("askLong PRESSURE", "05 12 3F C0", "00 00 CD 8B 01 3A C0"),
    ("askData IDENTITY", "05 01 46 C0", f"00 00 {b'belvan demo probe fw1.2'.hex(' ')} 02 C0"),
    ("askData LABEL", "05 03 48 C0", "00 00 70 72 6F 62 65 2D 31 86 C0"),
    ("askRaw READ_MEMORY serial number", "05 40 20 04 7A C0", "00 00 69 7A 00 00 13 C0"),
    ("askRaw READ_MEMORY past the end", "05 40 3C 08 F5 C0", "96 C0"),
    ("sendSimpleCommand IDENTIFY", "05 31 D6 C0", "C3 C0"),
    ("sendByteCommand SET_GAIN -1", "05 21 FF 88 C0", "87 C0"),
    ("sendWordCommand STREAM 0, CRC escaped", "05 22 00 00 DB DD C0", "87 C0"),
    ("unknown command", "05 77 03 C0", "B4 C0"),
    ("sendByteCommand id with a missing argument", "05 11 FF 71 C0", "B4 C0"),
]


@pytest.fixture
def demo(start_bus):
    return start_bus(demo_modules())


@pytest.mark.parametrize(
    "request_wire, answer_wire", [case[1:] for case in DEMO_EXCHANGES], ids=[case[0] for case in DEMO_EXCHANGES]
)
def test_demo_answers(demo, request_wire, answer_wire):
    bus, host = demo
    assert host.exchange(h(request_wire)) == h(answer_wire)


def test_demo_samples_are_not_ready_at_first(demo):
    _, host = demo
    samples = h("00 00 2E FB 2C FB 2F FB 2D FB FF C0")
    assert host.exchange(h("05 18 09 C0")) == h("A5 C0")  # NOD
    assert host.exchange(h("05 18 09 C0")) == samples
    assert host.exchange(h("05 02 4F C0")) == h("00 00 01 07 C0")  # STATUS: samples ready
    # TRIGGER counts a measurement and starts a new conversion.
    assert host.exchange(h("05 30 D1 C0")) == h("87 C0")
    assert host.exchange(h("05 10 31 C0")) == h("00 00 35 12 C6 C0")
    assert host.exchange(h("05 18 09 C0")) == h("A5 C0")
    assert host.exchange(h("05 18 09 C0")) == samples


def test_demo_interval_is_busy_once(demo):
    _, host = demo
    assert host.exchange(h("05 20 E8 03 EF C0")) == h("D2 C0")  # ACW: BUSY
    assert host.exchange(h("05 20 E8 03 EF C0")) == h("87 C0")
    assert host.exchange(h("05 20 E8 03 EF C0")) == h("87 C0")


def test_demo_data_block_sets_the_label(demo):
    _, host = demo
    assert host.exchange(h("05 02 68 69 DD C0")) == h("87 C0")  # sendData(5, 2, b"hi")
    assert host.exchange(h("05 03 48 C0")) == h("00 00 68 69 45 C0")
    too_long = bytes((5, 17)) + bytes(17)
    assert decode_frame(host.exchange(_request(too_long))) == h("96")  # NAK


def _request(request: bytes) -> bytes:
    """Frames for requests not worth a literal vector; the CRC comes from the
    codec already checked against the fixed vectors."""
    from belvan_sim import request_frame

    return request_frame(request)


def test_silence_for_unknown_address_and_broken_frames(start_bus):
    nak_module = Module(7, commands={1: ACK}, nak_broken=True)
    bus, host = start_bus(demo_modules() + [nak_module])
    assert host.exchange(h("06 10 0E C0"), SILENCE) == b""  # nobody has address 6
    assert host.exchange(h("05 10 00 C0"), SILENCE) == b""  # CRC test fails: the probe stays silent
    assert host.exchange(h("07 01 00 C0")) == h("96 C0")  # this one reports NAK
    assert host.exchange(h("C0"), SILENCE) == b""  # a lone END is no frame
    assert len(bus.received()) == 3


class _Everywhere(Module):
    def hears(self, address: int) -> bool:
        return address in (8, 9)


class _AnswersBroken(Module):
    def broken(self, content: bytes):
        return bytes(content[:-1])  # the frame's own bytes, as data


def test_modules_that_hear_other_addresses_and_answer_broken_frames(start_bus):
    """The hooks that model faulty modules: ``hears`` takes in other
    addresses (never one a module holds), ``broken`` answers a frame whose
    CRC fails."""
    _, host = start_bus([_Everywhere(7, ask_bytes={1: 0x2A}), Module(9, ask_bytes={1: 0x11}),
                         _AnswersBroken(10, commands={1: ACK})])
    assert host.exchange(h("08 01 AF C0")) == h("00 00 2A D6 C0")  # 8: nobody's, so the one that hears it
    assert host.exchange(h("09 01 BA C0")) == h("00 00 11 77 C0")  # 9: the module that holds it
    assert host.exchange(h("0A 01 00 C0")) == h("00 00 0A 01 85 C0")  # a wrong CRC, answered with data
    assert host.exchange(h("0B 01 00 C0"), SILENCE) == b""


def test_escaped_bytes_both_ways(start_bus):
    module = Module(0xC0, ask_blocks={0x01: h("C0 DB")})
    _, host = start_bus([module])
    assert host.exchange(h("DB DC 01 EA C0")) == h("00 00 DB DC DB DD E2 C0")


def test_record_clear_and_inject(demo):
    bus, host = demo
    frames = [h("05 10 31 C0"), h("05 22 00 00 DB DD C0"), h("06 10 0E C0")]
    for frame in frames[:2]:
        assert host.exchange(frame)
    assert host.exchange(frames[2], SILENCE) == b""
    assert eventually(lambda: bus.received() == frames)
    bus.clear()
    assert bus.received() == []
    host.exchange(h("05 31 D6 C0"))
    assert bus.received() == [h("05 31 D6 C0")]

    bus.inject(h("55 AA C0 01"))
    assert host.read_bytes(4) == h("55 AA C0 01")
    bus.inject(h("55 AA"))  # left on the line: the next request must flush it
    assert host.exchange(h("05 10 31 C0")) == h("00 00 34 12 D3 C0")


def test_script(start_bus):
    ack = h("87 C0")
    bus, host = start_bus(
        script=[
            Noise(h("11 22")),  # on the line before the first request
            Reply(h("00 00 2A 0E C0")),
            Silence(),
            Reply(ack, delay=0.04),
            Noise(h("33 C0 44")),  # follows the answer before it
            Reply(h("00 00 2A 0E C0"), split=2, pause=0.04),
            h("A5 C0"),
        ]
    )
    assert host.read_bytes(2) == h("11 22")
    assert host.exchange(h("01 02 1B C0")) == h("00 00 2A 0E C0")
    assert host.exchange(h("01 02 1B C0"), SILENCE) == b""

    sent = host.send(h("01 02 1B C0"))
    assert host.read_frame() == ack
    assert host.last_byte_at - sent >= 0.04, bus.received()
    assert host.read_bytes(3) == h("33 C0 44")

    sent = host.send(h("01 02 1B C0"))
    assert host.read_frame() == h("00 00 2A 0E C0")
    assert host.last_byte_at - sent >= 0.04, bus.received()

    assert host.exchange(h("01 02 1B C0")) == h("A5 C0")
    assert host.exchange(h("01 02 1B C0"), SILENCE) == b""  # the script has run out
    assert eventually(lambda: len(bus.received()) == 6)


def test_echoing_adapter(start_bus):
    _, host = start_bus(demo_modules(), echo=True)
    host.send(h("05 10 31 C0"))
    assert host.read_frame() == h("05 10 31 C0")
    assert host.read_frame() == h("00 00 34 12 D3 C0")
    assert host.exchange(h("06 10 0E C0")) == h("06 10 0E C0")  # echo even without an answer


def test_corrupt_answers_always_fail(start_bus):
    _, host = start_bus(demo_modules(), corrupt=1.0, seed=1)
    for _ in range(20):
        content = decode_frame(host.exchange(h("05 10 31 C0")))
        assert len(content) == 5 and crc8(content) != 0
        assert content[2:4] != h("34 12")  # the data themselves change
        assert host.exchange(h("05 31 D6 C0")) != h("C3 C0")


def test_dropped_answers(start_bus):
    bus, host = start_bus(demo_modules(), drop=1.0)
    assert host.exchange(h("05 10 31 C0"), SILENCE) == b""
    assert eventually(lambda: bus.received() == [h("05 10 31 C0")])


@pytest.mark.parametrize("faults, least_time", [({"latency": 0.04}, 0.04), ({"split": 1.0}, SPLIT_PAUSE)])
def test_late_answers_are_whole(start_bus, faults, least_time):
    bus, host = start_bus(demo_modules(), seed=3, **faults)
    sent = host.send(h("05 10 31 C0"))
    assert host.read_frame() == h("00 00 34 12 D3 C0")
    assert host.last_byte_at - sent >= least_time, bus.received()


def test_noise_after_answers_is_flushed_by_the_next_request(start_bus):
    bus, host = start_bus(demo_modules(), noise=1.0, seed=5)
    host.send(h("05 10 31 C0"))
    assert host.read_frame() == h("00 00 34 12 D3 C0")
    assert host.read_bytes(1)  # garbage after the answer, which came on its own
    for _ in range(5):
        bus.settle()  # the noise after the last answer is in
        assert host.exchange(h("05 12 3F C0")) == h("00 00 CD 8B 01 3A C0")
    assert bus.injected() == [("noise",)] * 6


def test_seed_repeats_the_faults(start_bus):
    outcomes = []
    for _ in range(2):
        _, host = start_bus(demo_modules(), corrupt=0.5, seed=42)
        outcomes.append([host.exchange(h("05 10 31 C0")) for _ in range(20)])
    assert outcomes[0] == outcomes[1]
    good = h("00 00 34 12 D3 C0")
    assert 0 < outcomes[0].count(good) < 20


def _stream_frames(host, count: int) -> list[bytes]:
    frames = []
    while len(frames) < count:
        frame = host.read_frame()
        assert frame, "the stream stopped early"
        frames.append(decode_frame(frame))
    return frames


def test_stream_frames(start_bus):
    module = Module(9)
    module.stream(500, 0x15, lambda index: [index, -2], second=0x07, count=6)
    _, host = start_bus([module])
    frames = _stream_frames(host, 6)
    for index, content in enumerate(frames):
        assert crc8(content) == 0
        assert content[0] == 0x15 | (index % 4) << 5
        assert content[1:-1] == bytes((0x07, index, 0, 0xFE, 0xFF))
    assert host.read_for(SILENCE) == b""  # the count is used up


def test_demo_stream_starts_and_stops(demo):
    _, host = demo
    assert host.exchange(h("05 22 0A 00 59 C0")) == h("87 C0")  # STREAM 10 Hz: frames follow the ACK
    frames = _stream_frames(host, 3)
    assert [content[0] for content in frames] == [0x01, 0x21, 0x41]
    assert all(crc8(content) == 0 and len(content) == 11 for content in frames)
    # STREAM 0: the first frame after the request may be a stream frame, so
    # look for the ACK among what arrives, then expect quiet. A request begun
    # while a frame is on the wire collides with it and gets no answer (about
    # one time in 30 at 10 Hz and 38400 bit/s): send it again, as a careful
    # host would.
    for _ in range(5):
        host.send(h("05 22 00 00 DB DD C0"))
        deadline = time.monotonic() + 0.5  # five frame periods
        while (frame := host.read_frame(wait=max(0.0, deadline - time.monotonic()))) not in (h("87 C0"), b""):
            pass
        if frame:
            break
    assert frame == h("87 C0"), "the stream did not stop"
    assert host.read_for(0.25) == b""


def test_trace_lines(start_bus, tmp_path):
    trace = open(tmp_path / "trace", "w+b")
    bus, host = start_bus(demo_modules(), trace=trace)
    for frame in ("05 10 31 C0", "05 31 D6 C0", "05 40 20 04 7A C0", "05 02 68 69 DD C0"):
        assert host.exchange(h(frame))
    assert host.exchange(h("06 10 0E C0"), SILENCE) == b""
    bus.close()  # the bus writes a trace line after its answer: wait for it to end
    trace.seek(0)
    assert trace.read().decode().splitlines() == [
        "-> 05 10 <- 34 12 ",
        "-> 05 31 <- ACY ",
        "-> 05 40 20 04 <- 69 7a 00 00 ",
        "-> 05 02 68 69 <- ACK ",
        "-> 06 10 <- ",
    ]


def test_handler_errors_are_reported():
    module = Module(3, ask_words={1: lambda: 1 / 0, 2: 7})
    bus = VirtualBus([module])
    with bus as path:
        host = Host(path)
        assert host.exchange(_request(h("03 01")), SILENCE) == b""
        assert host.exchange(_request(h("03 02"))) == data_frame(h("07 00"))  # still serving
        host.close()
        errors = bus.errors()
    assert len(errors) == 1 and "ZeroDivisionError" in errors[0]


def test_modules_keep_state_in_the_bus_process(start_bus):
    calls = []
    module = Module(4, commands={1: lambda: calls.append(1) or ACK}, ask_bytes={2: lambda: len(calls)})
    _, host = start_bus([module])
    host.exchange(_request(h("04 01")))
    host.exchange(_request(h("04 01")))
    assert decode_frame(host.exchange(_request(h("04 02"))))[2] == 2
    assert calls == []  # the caller's copy is untouched


def test_configuration_errors_reach_the_caller():
    from belvan_sim import VirtualBus

    with pytest.raises(ValueError):
        VirtualBus([Module(1), Module(1)])
    with pytest.raises(ValueError):
        VirtualBus([Module(1)], script=[Silence()])
    with pytest.raises(ValueError):
        VirtualBus(corrupt=1.5)
    with pytest.raises(TypeError):
        VirtualBus(script=[42])
    for timing in (dict(turnaround=-0.001), dict(latency_timer=float("nan")), dict(babble=-1.0), dict(pause_at=-1)):
        with pytest.raises(ValueError, match=next(iter(timing))):
            VirtualBus(**timing)
    with pytest.raises(ValueError, match="turnaround"):
        Module(1, turnaround=-0.001)
