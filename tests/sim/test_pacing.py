"""The paced wire seen from the host's end, the adapter's and the tap's.

A loaded machine can make any byte late but never early, so every timing
assertion here is a lower bound: a byte may not arrive before it is off
the wire, counted from a time taken before the host wrote its request.
Where a test must show that something did come early enough (a full USB
packet, the instant bus), it allows a wait far beyond what the behaviour
needs.
"""

from __future__ import annotations

import random
import struct
import time

import pytest
from belvan_sim import NOISE_GAP, Module, Noise, Reply, VirtualBus, data_frame, decode_frame, request_frame
from belvan_sim.demo import demo_modules
from belvan_sim.server import next_turn
from simhost import Host, eventually, wire_time

h = bytes.fromhex
RATES = (115200, 230400, 460800, 921600)

COUNTER = (h("05 10 31 C0"), h("00 00 34 12 D3 C0"))  # the demo probe's askWord, wire both ways
IDENTIFY = (h("05 31 D6 C0"), h("C3 C0"))

# A raw request of 40 arguments to module 9, which answers with 31 data
# bytes that all need escaping: long on the wire both ways.
LONG_REQUEST = request_frame(bytes([9, 0x40]) + bytes(range(1, 41)))
LONG_ANSWER = data_frame(b"\xc0" * 31)


def long_module() -> Module:
    return Module(9, raw={0x40: lambda args: b"\xc0" * 31})


def assert_never_early(timed: list[tuple[float, int]], sent: float, rate: int, bytes_before: int) -> None:
    """Byte i of ``timed`` arrived no earlier than ``bytes_before + i + 1``
    byte times after ``sent``."""
    for index, (arrived, _) in enumerate(timed):
        due = sent + wire_time(bytes_before + index + 1, rate)
        assert arrived >= due, f"byte {index} came {1e6 * (due - arrived):.0f} us before its wire time"


@pytest.mark.parametrize("rate", RATES)
def test_bytes_never_arrive_before_their_wire_time(start_bus, rate):
    # The answer cannot start before the request is off the wire, and then
    # takes its own time; 68 bytes at 115200 bit/s take 5.9 ms.
    _, host = start_bus([long_module()], rate=rate)
    sent = host.send(LONG_REQUEST)
    timed = host.read_timed(len(LONG_ANSWER))
    assert bytes(byte for _, byte in timed) == LONG_ANSWER
    assert_never_early(timed, sent, rate, len(LONG_REQUEST))


def test_turnaround_of_the_bus_and_of_a_module(start_bus):
    rate = 921600
    quick = Module(1, ask_words={1: 7})
    slow = Module(2, ask_words={1: 7}, turnaround=0.05)
    _, host = start_bus([quick, slow], turnaround=0.02, rate=rate)
    for address, turnaround in ((1, 0.02), (2, 0.05)):
        request = request_frame(bytes((address, 1)))
        sent = host.send(request)
        timed = host.read_timed(len(data_frame(h("07 00"))))
        assert bytes(byte for _, byte in timed) == data_frame(h("07 00"))
        assert_never_early(timed, sent + turnaround, rate, len(request))


def test_a_pause_at_a_chosen_byte_of_every_answer(start_bus):
    rate, pause = 921600, 0.3
    _, host = start_bus(demo_modules(), pause=pause, pause_at=3, rate=rate)
    sent = host.send(COUNTER[0])
    assert host.read_bytes(3, wait=pause * 2 / 3) == COUNTER[1][:3]  # the bytes before the pause
    timed = host.read_timed(len(COUNTER[1]) - 3)
    assert bytes(byte for _, byte in timed) == COUNTER[1][3:]
    assert_never_early(timed, sent + pause, rate, len(COUNTER[0]) + 3)
    # An answer no longer than pause_at bytes does not pause.
    sent = host.send(IDENTIFY[0])
    assert host.read_bytes(2, wait=pause * 2 / 3) == IDENTIFY[1]


def test_the_echo_goes_out_with_the_request(start_bus):
    rate = 115200
    _, host = start_bus([long_module()], echo=True, rate=rate)
    sent = host.send(LONG_REQUEST)
    timed = host.read_timed(len(LONG_REQUEST) + len(LONG_ANSWER))
    assert bytes(byte for _, byte in timed) == LONG_REQUEST + LONG_ANSWER
    assert_never_early(timed, sent, rate, 0)  # byte i of the echo once i + 1 bytes have gone out


def test_noise_comes_after_the_answer_on_its_own(start_bus):
    # Noise goes out NOISE_GAP after the answer's last byte and arrives in
    # one piece, so the host has taken the answer and must flush the noise.
    rate, noise = 115200, bytes(range(0x40, 0x50))  # 16 bytes: 1.4 ms on the wire
    _, host = start_bus(script=[Reply(COUNTER[1]), Noise(noise)], rate=rate)
    sent = host.send(COUNTER[0])
    timed = host.read_timed(len(COUNTER[1]) + len(noise))
    assert bytes(byte for _, byte in timed) == COUNTER[1] + noise
    whole = sent + NOISE_GAP + wire_time(len(COUNTER[0]) + len(COUNTER[1]) + len(noise), rate)
    assert all(arrived >= whole for arrived, _ in timed[len(COUNTER[1]) :])


def test_the_latency_timer_holds_answers_back(start_bus):
    rate, timer = 921600, 0.03
    _, host = start_bus(demo_modules(), latency_timer=timer, rate=rate)
    sent = host.send(COUNTER[0])
    timed = host.read_timed(len(COUNTER[1]))
    assert bytes(byte for _, byte in timed) == COUNTER[1]
    # Every byte waits for the timer, which starts with the first.
    first_off_the_wire = sent + wire_time(len(COUNTER[0]) + 1, rate)
    assert all(arrived >= first_off_the_wire + timer for arrived, _ in timed)


def test_a_full_usb_packet_does_not_wait_for_the_timer(start_bus):
    rate, timer = 921600, 1.0
    reply = bytes(range(1, 101))  # 100 bytes without END: 62, then 38
    _, host = start_bus(script=[Reply(reply)], latency_timer=timer, rate=rate)
    sent = host.send(IDENTIFY[0])
    assert host.read_bytes(62, wait=timer * 0.8) == reply[:62]
    timed = host.read_timed(38)
    assert bytes(byte for _, byte in timed) == reply[62:]
    held_from = sent + wire_time(len(IDENTIFY[0]) + 63, rate)
    assert all(arrived >= held_from + timer for arrived, _ in timed)


def test_double_ended_answers(start_bus):
    # On the wire: END, the frame, END, whatever the answer.
    _, host = start_bus(demo_modules(), double_end=True)
    for request, answer in (COUNTER, IDENTIFY):
        assert host.exchange(request) == b"\xc0" + answer


def test_double_ended_stream_frames_on_the_wire(start_bus):
    module = Module(9)
    module.stream(200, 0x03, [0x1234], count=2)
    _, host = start_bus([module], double_end=True)
    first = b"\xc0" + data_frame(h("34 12"), header=(0x03, 0))
    second = b"\xc0" + data_frame(h("34 12"), header=(0x23, 0))
    assert host.read_bytes(len(first) + len(second)) == first + second


def test_babble_sends_end_bytes_at_its_interval_and_cuts_no_frame(start_bus):
    interval = 0.005
    started = time.monotonic()
    bus, host = start_bus(demo_modules(), babble=interval, rate=921600)
    timed = host.read_timed(40)
    assert {byte for _, byte in timed} == {0xC0}
    for index, (arrived, _) in enumerate(timed):
        assert arrived >= started + index * interval, index
    answered = 0
    for _ in range(5):
        answer = host.exchange(COUNTER[0])
        # A request begun inside an END (one time in 460 at this rate) is
        # damaged and gets no answer: see the test below.
        if bus.received()[-1] == COUNTER[0]:
            assert answer.lstrip(b"\xc0") == COUNTER[1]  # padding before, never inside
            answered += 1
    assert answered


@pytest.mark.parametrize(
    "free, turn",
    [
        (1.0001, 1.01),  # its END is through: the next turn
        (1.0349, 1.04),  # an answer kept the wire busy: the turns it covered are passed over
        (1.04, 1.04),  # free at a turn: that turn
        (2.5, 2.5),  # after a stall: one turn, no burst of the missed ones
    ],
)
def test_a_babbler_passes_over_the_turns_that_find_the_wire_busy(free, turn):
    # A babbler that waited instead would send its END as the answer ends,
    # just when the host sends its next request.
    assert next_turn(1.0, 0.01, free) == pytest.approx(turn)


def test_a_request_begun_inside_a_babbled_end_reaches_modules_and_tap_alike():
    # At 9600 bit/s an END lasts 1.04 ms, and one goes out every 2 ms that
    # finds the wire free: about every other request begins inside one.
    # The END keeps the receivers in step: the first byte of the request is
    # lost, and the END arrives ANDed with it (C0 & 05 = 00). Requests that
    # begin between two ENDs come through whole and are answered.
    damaged = h("00 10 31 C0")
    bus = VirtualBus(demo_modules(), babble=0.002, tap=True)
    with bus as path:
        host, tap = Host(path, 9600), Host(bus.tap_path, read_only=True)
        try:
            heard, outcomes = b"", set()
            for _ in range(200):
                # A random start within the babble's 2 ms: on a busy machine the host can fall
                # into step with the babbler and begin every request inside an END.
                time.sleep(random.uniform(0, 0.002))
                answer = host.exchange(COUNTER[0], wait=0.1)
                received = bus.received()[-1]
                assert received in (COUNTER[0], damaged)
                if received == COUNTER[0]:
                    assert answer.lstrip(b"\xc0") == COUNTER[1]
                heard += tap.read_for(0.001)
                outcomes.add(received)
                if len(outcomes) == 2:
                    break
            assert len(outcomes) == 2, outcomes
            bus.settle()
            heard += tap.read_for(0.05)
            on_the_tap = [frame + b"\xc0" for frame in heard.split(b"\xc0") if frame and frame + b"\xc0" != COUNTER[1]]
            assert on_the_tap == bus.received()
        finally:
            host.close()
            tap.close()


def test_the_instant_bus_ignores_the_line_rate(start_bus):
    # At 300 bit/s the exchange takes 0.33 s on a paced wire.
    paced_time = wire_time(len(COUNTER[0]) + len(COUNTER[1]), 300)
    for pace in (True, False):
        _, host = start_bus(demo_modules(), pace=pace, rate=300)
        sent = host.send(COUNTER[0])
        if pace:
            timed = host.read_timed(len(COUNTER[1]))
            assert bytes(byte for _, byte in timed) == COUNTER[1]
            assert_never_early(timed, sent, 300, len(COUNTER[0]))
        else:
            assert host.read_bytes(len(COUNTER[1]), wait=paced_time * 2 / 3) == COUNTER[1]


# -- the tap ----------------------------------------------------------------


def test_the_tap_hears_requests_and_answers_in_wire_order_with_wire_timing():
    rate = 115200
    bus = VirtualBus(demo_modules() + [long_module()], tap=True, echo=True)
    with bus as path:
        host, tap = Host(path, rate), Host(bus.tap_path, read_only=True)
        try:
            expected, heard = b"", []
            for request, answer in (COUNTER, (LONG_REQUEST, LONG_ANSWER), (h("06 10 0E C0"), b"")):
                sent = host.send(request)
                timed = tap.read_timed(len(request) + len(answer))
                heard.append(bytes(byte for _, byte in timed))
                expected += request + answer
                # The request as it goes out, then the answer after it.
                assert_never_early(timed, sent, rate, 0)
                bus.settle()
            assert b"".join(heard) == expected  # no echo: that is the host's adapter, not the bus
            assert tap.read_for(0.05) == b""
        finally:
            host.close()
            tap.close()


def test_the_tap_is_not_held_by_the_hosts_adapter():
    timer = 0.5
    bus = VirtualBus(demo_modules(), tap=True, latency_timer=timer)
    with bus as path:
        host, tap = Host(path, 921600), Host(bus.tap_path, read_only=True)
        try:
            host.send(COUNTER[0])
            assert tap.read_bytes(10, wait=timer * 0.8) == COUNTER[0] + COUNTER[1]
            assert host.read_bytes(6) == COUNTER[1]
        finally:
            host.close()
            tap.close()


def test_the_tap_tells_nothing_of_what_went_before_its_listener():
    bus = VirtualBus(demo_modules(), tap=True)
    with bus as path:
        host = Host(path, 921600)
        try:
            host.exchange(COUNTER[0])  # nobody listens
            bus.settle()
            tap = Host(bus.tap_path, read_only=True)
            host.exchange(IDENTIFY[0])  # heard, and left unread
            bus.settle()
            tap.close()
            host.exchange(COUNTER[0])  # nobody listens again
            bus.settle()
            tap = Host(bus.tap_path, read_only=True)
            host.exchange(IDENTIFY[0])
            bus.settle()
            assert tap.read_for(0.05) == IDENTIFY[0] + IDENTIFY[1]
            host.exchange(COUNTER[0])  # heard, and left unread by a listener who goes
            bus.settle()
            tap.close()
            bus.settle()  # a quiet bus notices too
            tap = Host(bus.tap_path, read_only=True)
            assert tap.read_for(0.05) == b""
            tap.close()
        finally:
            host.close()


def test_the_tap_needs_asking_for():
    bus = VirtualBus(demo_modules())
    with bus:
        with pytest.raises(RuntimeError, match="tap"):
            bus.tap_path


# -- what the bus tells its caller --------------------------------------------


def test_settle_waits_for_late_answers_and_injected_reports_the_faults(start_bus):
    bus, host = start_bus(demo_modules(), seed=1, split=1.0, corrupt=1.0, corrupt_signals=False)
    host.send(COUNTER[0])
    bus.settle()
    # Both parts of the split answer have been handed over by now.
    assert eventually(lambda: len(host.read_for(0.01)) >= len(COUNTER[1]))
    assert bus.injected() == [("corrupt", "split")]
    assert eventually(lambda: bus.received() == [COUNTER[0]])
    bus.clear()
    assert bus.injected() == []


def test_a_stream_faster_than_the_line_does_not_pile_up(start_bus):
    # 1000 frames a second of 12 bytes or more need 120 kbit/s. At 38400
    # bit/s the module makes each frame only once the wire is free for it,
    # so frames do not queue up behind a busy line: 20 frames are made over
    # the 19 frame times that the first 19 take on the wire, not over the
    # 19 ms of their schedule. Each frame carries when it was made; the
    # first may have been made a little after its time on the wire began,
    # which the margin of 20 ms allows for.
    module = Module(9)
    module.stream(1000, 0x01, lambda index: struct.pack("<d", time.monotonic()), count=20)
    _, host = start_bus([module], rate=38400)
    made = []
    for _ in range(20):
        frame = host.read_frame()
        assert frame, f"the stream stopped after {len(made)} frames"
        made.append(struct.unpack("<d", decode_frame(frame)[2:10])[0])
    assert made[-1] - made[0] >= 19 * wire_time(12, 38400) - 0.020, made
