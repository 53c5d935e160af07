"""The wire's timing model on its own, with times made up: no clock, no pty."""

from __future__ import annotations

import itertools

import pytest
from belvan_sim.wire import CHUNK_S, USB_PACKET_DATA, LatencyTimer, Line, Receiver, Segment, byte_time

STEP = 0.001  # a byte a millisecond keeps the arithmetic readable


def bus(latency_timer: float = 0.0) -> tuple[Line, Line, Receiver]:
    """Two transmitters and the host's receiver listening to both."""
    serials = itertools.count(1).__next__
    host_side, module_side = Line(serials), Line(serials)
    return host_side, module_side, Receiver(latency_timer).listen(module_side, host_side)


@pytest.mark.parametrize(
    "rate, seconds",
    [(115200, 10 / 115200), (921600, 10 / 921600), (None, 0.0)],
)
def test_a_byte_is_ten_bits(rate, seconds):
    assert byte_time(rate) == pytest.approx(seconds, rel=1e-12)


def test_segment_bytes_fall_due_one_step_apart():
    segment = Segment(start=1.0, step=STEP, data=b"abc", serial=1)
    assert [segment.due(i) for i in range(3)] == pytest.approx([1.001, 1.002, 1.003])
    # How many are off the wire: none before the first is whole, all at the end.
    for when, count in [(1.0, 0), (1.0009, 0), (1.001, 1), (1.0025, 2), (1.003, 3), (9.0, 3)]:
        assert segment.count_due(when) == count, when
    whole = Segment(start=1.0, step=STEP, data=b"abc", serial=2, whole=True)
    assert [whole.count_due(when) for when in (1.001, 1.0029, 1.003)] == [0, 0, 3]


def test_a_line_sends_one_transmission_after_the_other():
    line, _, rx = bus()
    assert line.send([(0.0, b"ab")], 1.0, STEP, now=1.0) == pytest.approx((1.0, 1.002))
    # Handed over while the first is still going out: it waits for the line.
    assert line.send([(0.0, b"c")], 1.0005, STEP, now=1.0005) == pytest.approx((1.002, 1.003))
    assert rx.take(1.0029) == b"ab"
    assert rx.take(1.003) == b"c"


def test_a_transmission_fits_a_gap_only_whole_with_its_pauses():
    _, line, _ = bus()
    line.send([(0.0, b"x")], 1.010, STEP, now=1.0)  # an answer due later: busy 1.010 to 1.011
    assert line.send([(0.0, b"ab")], 1.0, STEP, now=1.0) == pytest.approx((1.0, 1.002))  # fits before it
    # Too long for the gap that is left: it goes after the answer.
    assert line.send([(0.0, b"0123456789")], 1.002, STEP, now=1.0) == pytest.approx((1.011, 1.021))
    # A pause belongs to its transmission: nothing else goes out inside it.
    start, end = line.send([(0.0, b"p"), (0.005, b"q")], 1.021, STEP, now=1.0)
    assert (start, end) == pytest.approx((1.021, 1.028))
    assert line.slot(1.022, STEP) == pytest.approx(1.028)


def test_nothing_reaches_the_host_before_it_is_off_the_wire():
    host_side, module_side, rx = bus()
    host_side.send([(0.0, b"RQ")], 1.0, STEP, now=1.0)  # echoed request
    module_side.send([(0.0, b"ans"), (0.004, b"wer")], 1.003, STEP, now=1.0)  # 1.004-1.006, 1.011-1.013
    times = (1.0, 1.0015, 1.0025, 1.0055, 1.0109, 1.0125, 1.0135)
    assert [rx.take(when) for when in times] == [b"", b"R", b"Q", b"an", b"s", b"we", b"r"]
    assert rx.next_wake() is None and rx.oldest() is None


def test_bytes_of_both_sides_arrive_in_wire_order():
    host_side, module_side, rx = bus()
    module_side.send([(0.0, b"aaaa")], 1.0, STEP, now=1.0)  # 1.001 .. 1.004
    host_side.send([(0.0, b"BB")], 1.0015, STEP, now=1.0)  # 1.0025, 1.0035
    assert rx.take(1.01) == b"aaBaBa"


def test_chunks_gather_the_bytes_due_within_the_chunk_time():
    _, line, rx = bus()
    step = CHUNK_S / 4.5  # four bytes and a half a chunk
    line.send([(0.0, bytes(20))], 1.0, step, now=1.0)
    wake = rx.next_wake()
    assert wake == pytest.approx(1.0 + 5 * step)  # bytes 1 to 5: the last within CHUNK_S of the first
    assert len(rx.take(wake)) == 5
    assert rx.next_wake() == pytest.approx(1.0 + 10 * step)


def test_latency_timer_holds_bytes_from_the_first_held():
    _, line, rx = bus(latency_timer=0.016)
    line.send([(0.0, b"abcd")], 1.0, STEP, now=1.0)  # first byte off the wire at 1.001
    assert rx.take(1.004) == b""
    assert rx.next_wake() == pytest.approx(1.017)
    assert rx.take(1.01699) == b""
    assert rx.take(1.017) == b"abcd"
    assert rx.oldest() is None


def test_latency_timer_sends_a_full_usb_packet_at_once():
    _, line, rx = bus(latency_timer=0.5)
    data = bytes(range(USB_PACKET_DATA + 3))
    line.send([(0.0, data)], 1.0, STEP, now=1.0)
    just_before_full = 1.0 + (USB_PACKET_DATA - 0.5) * STEP
    assert rx.take(just_before_full) == b""  # 61 bytes: still held
    full = 1.0 + USB_PACKET_DATA * STEP
    assert rx.take(full) == data[:USB_PACKET_DATA]
    # The rest starts a new hold from its own first byte.
    assert rx.take(1.0 + (USB_PACKET_DATA + 1) * STEP + 0.49) == b""
    assert rx.take(1.0 + (USB_PACKET_DATA + 1) * STEP + 0.5) == data[USB_PACKET_DATA:]


def test_latency_timer_starts_over_after_a_release():
    timer = LatencyTimer(0.016)
    assert timer.feed([(1.000, 1, 1)], now=1.000) == b""
    # The second byte comes after the timer ran out: the first went alone.
    assert timer.feed([(1.020, 2, 2)], now=1.020) == b"\x01"
    assert timer.release_at == pytest.approx(1.036)
    assert timer.feed([], now=1.036) == b"\x02"


def test_oldest_tells_what_has_not_reached_the_host():
    host_side, module_side, rx = bus(latency_timer=0.016)
    host_side.send([(0.0, b"r")], 1.0, STEP, now=1.0)  # serial 1
    module_side.send([(0.0, b"a")], 1.005, STEP, now=1.0)  # serial 2
    assert rx.oldest() == 1
    rx.take(1.007)  # both off the wire, held by the timer
    assert rx.oldest() == 1
    rx.take(1.017)
    assert rx.oldest() is None
