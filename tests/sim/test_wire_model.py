"""The wire's timing model on its own, with times made up: no clock, no pty."""

from __future__ import annotations

import itertools
import random

import pytest
from belvan_wire.codec import crc8, decode_frame, request_frame
from belvan_sim.wire import CHUNK_S, USB_PACKET_DATA, LatencyTimer, Line, Medium, Receiver, Segment, byte_time, collide

STEP = 0.001  # a byte a millisecond keeps the arithmetic readable


def bus(latency_timer: float = 0.0) -> tuple[Line, Line, Receiver]:
    """The host's adapter, which sends when it likes, the modules' side,
    which waits for the wire, and the host's receiver listening to both."""
    medium = Medium()
    host_side, module_side = Line(medium, listens=False), Line(medium)
    return host_side, module_side, Receiver(latency_timer).listen(module_side, host_side)


def span(sent) -> tuple[float, float]:
    return sent.start, sent.end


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
    assert span(line.send([(0.0, b"ab")], 1.0, STEP, now=1.0)) == pytest.approx((1.0, 1.002))
    # Handed over while the first is still going out: it waits for the line.
    assert span(line.send([(0.0, b"c")], 1.0005, STEP, now=1.0005)) == pytest.approx((1.002, 1.003))
    assert rx.take(1.0029) == b"ab"
    assert rx.take(1.003) == b"c"


def test_a_transmission_fits_a_gap_only_whole_with_its_pauses():
    _, line, _ = bus()
    line.send([(0.0, b"x")], 1.010, STEP, now=1.0)  # an answer due later: busy 1.010 to 1.011
    assert span(line.send([(0.0, b"ab")], 1.0, STEP, now=1.0)) == pytest.approx((1.0, 1.002))  # fits before it
    # Too long for the gap that is left: it goes after the answer.
    assert span(line.send([(0.0, b"0123456789")], 1.002, STEP, now=1.0)) == pytest.approx((1.011, 1.021))
    # A pause belongs to its transmission: nothing else goes out inside it.
    assert span(line.send([(0.0, b"p"), (0.005, b"q")], 1.021, STEP, now=1.0)) == pytest.approx((1.021, 1.028))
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
    module_side.send([(0.0, b"aa"), (0.002, b"aa")], 1.0, STEP, now=1.0)  # 1.001, 1.002, then 1.005, 1.006
    host_side.send([(0.0, b"BB")], 1.002, STEP, now=1.0)  # 1.003, 1.004: in the pause
    assert rx.take(1.01) == b"aaBBaa"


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


# -- collisions -------------------------------------------------------------


def h(text: str) -> bytes:
    return bytes.fromhex(text)


REQUEST = h("05 10 31 c0")  # askWord(5, 0x10), on the wire from 1.000 to 1.004


def collision(end_at: float, request: bytes = REQUEST) -> tuple[bytes, bytes]:
    """A babbled END on the wire from ``end_at`` (put there before the host
    writes) and a request from 1.000: what a tap gets of the wire, and what
    the modules hear while the request goes out."""
    medium = Medium()
    host_side, module_side = Line(medium, listens=False), Line(medium)
    tap = Receiver().listen(host_side, module_side)
    module_side.send([(0.0, b"\xc0")], end_at, STEP, now=0.9)
    sent = host_side.send([(0.0, request)], 1.0, STEP, now=0.9)
    heard, _ = medium.hear(sent, since=0.0)
    return tap.take(2.0), heard.data


COLLISIONS = [
    # In a gap the END is one more END, which closes no frame.
    ("END just before", 0.999, REQUEST, "c0 05 10 31 c0", "05 10 31 c0"),
    ("END just after", 1.004, REQUEST, "05 10 31 c0 c0", "05 10 31 c0"),
    # The request begins while the END is on the wire: the END keeps the
    # receivers in step, ANDed with the request's first byte, which is lost.
    ("request begins inside the END", 0.9993, REQUEST, "00 10 31 c0", "00 10 31 c0"),
    ("request begins with the END", 1.0, REQUEST, "00 10 31 c0", "00 10 31 c0"),
    # The END begins inside the request: the request keeps them in step and
    # the END is lost, ANDed into the byte or two it meets.
    ("END in step with byte 1", 1.001, REQUEST, "05 00 31 c0", "05 00 31 c0"),
    ("END across bytes 1 and 2", 1.0013, REQUEST, "05 00 00 c0", "05 00 00 c0"),
    ("END on the request's END", 1.003, REQUEST, "05 10 31 c0", "05 10 31 c0"),
    # DB (an escaped C0 as address) ANDed with C0 is an END: the frame falls apart.
    ("an escape turned into END", 0.9995, h("db dc 02 e3 c0"), "c0 dc 02 e3 c0", "c0 dc 02 e3 c0"),
]


@pytest.mark.parametrize(
    "end_at, frame, wire, heard", [case[1:] for case in COLLISIONS], ids=[case[0] for case in COLLISIONS]
)
def test_a_babbled_end_damages_a_request_it_overlaps_for_tap_and_modules_alike(end_at, frame, wire, heard):
    assert collision(end_at, frame) == (h(wire), h(heard))


def test_the_modules_hear_a_damaged_request_whole_at_any_time_and_phase():
    # On a clock that has run for hours, times summed in floating point miss
    # byte boundaries by rounding errors (one time in three at these rates):
    # the request's END must still be heard.
    rng = random.Random(15)
    for phase in range(1, 100):
        step = rng.choice((10 / 9600, 10 / 115200, 10 / 921600))
        medium = Medium()
        host_side, module_side = Line(medium, listens=False), Line(medium)
        start = rng.uniform(1e3, 1e5)
        module_side.send([(0.0, b"\xc0")], start - phase / 100 * step, step, now=start)
        sent = host_side.send([(0.0, REQUEST)], start, step, now=start)
        heard, until = medium.hear(sent, since=0.0)
        assert heard.data == h("00 10 31 c0"), phase
        assert heard.due(3) == pytest.approx(until, abs=1e-9)


def test_an_end_that_meets_a_request_never_leaves_a_damaged_frame_that_passes_the_crc():
    # Every two-byte request, begun inside a babbled END: the modules hear
    # it either unchanged (addresses 0x00, 0x40 and 0x80, whose low 6 bits
    # are 0) or with a changed byte, which a CRC-8 always detects.
    damaged = 0
    for content in itertools.product(range(256), repeat=2):
        request = request_frame(bytes(content))
        end, sent = Segment(0.9995, STEP, b"\xc0", 1), Segment(1.0, STEP, request, 2)
        collide(end, sent)
        heard = end.data + sent.data
        if heard != request:
            damaged += 1
            frames = [frame for frame in heard.split(b"\xc0") if frame]
            assert all(crc8(decode_frame(frame + b"\xc0")) != 0 for frame in frames), request.hex(" ")
    assert damaged == 65536 - 3 * 256


def test_a_request_sent_into_an_answer_is_lost_and_damages_it():
    host_side, module_side, rx = bus()  # the host's receiver hears its own echo
    medium = host_side.medium
    module_side.send([(0.0, h("00 00 34 12 d3 c0"))], 1.000, STEP, now=1.0)
    sent = host_side.send([(0.0, REQUEST)], 1.002, STEP, now=1.001)  # the host does not wait
    assert span(sent) == pytest.approx((1.002, 1.006))
    # In step: 34&05, 12&10, d3&31, c0&c0; of the request nothing is left.
    assert rx.take(2.0) == h("00 00 04 10 11 c0")
    heard, until = medium.hear(sent, since=0.0)
    assert heard.data == h("04 10 11 c0") and until == pytest.approx(1.006)
    assert heard.due(3) == pytest.approx(1.006)  # when the END the modules heard was through


def test_what_collides_with_a_request_is_heard_to_its_end():
    # A long frame that the request begins inside outlasts it: the modules
    # hear it to its END, which closes the damaged frame.
    host_side, module_side, _ = bus()
    medium = host_side.medium
    module_side.send([(0.0, h("ff ff ff ff ff ff c0"))], 1.000, STEP, now=1.0)
    sent = host_side.send([(0.0, REQUEST)], 1.0015, STEP, now=1.001)
    heard, until = medium.hear(sent, since=0.0)
    # Bytes 1 to 5 meet the request's bytes out of step: ff&05, 05&10, 10&31, 31&c0, c0.
    assert heard.data == h("05 00 10 00 c0 c0")
    assert until == pytest.approx(1.007)
    # What was heard once is not heard again.
    again, _ = medium.hear(sent, since=until)
    assert again.data == b""


def test_modules_wait_for_the_wire_and_the_host_does_not():
    host_side, module_side, _ = bus()
    host_side.send([(0.0, REQUEST)], 1.000, STEP, now=1.0)
    # An answer ready before the request is through waits for it.
    assert span(module_side.send([(0.0, b"a")], 1.001, STEP, now=1.0)) == pytest.approx((1.004, 1.005))
    # The host sends while the answer is on the wire.
    assert span(host_side.send([(0.0, b"b")], 1.0045, STEP, now=1.0045)) == pytest.approx((1.0045, 1.0055))


def test_a_transmission_at_another_rate_meets_each_byte_with_all_it_overlaps():
    host_side, module_side, rx = bus()
    module_side.send([(0.0, h("ff ff ff"))], 1.000, STEP, now=1.0)
    # Twice the rate, in the middle byte: 0f&f0 meets it; the host's bytes are lost.
    host_side.send([(0.0, h("0f f0"))], 1.001, STEP / 2, now=1.0)
    assert rx.take(2.0) == h("ff 00 ff")


def test_the_instant_bus_has_no_collisions():
    host_side, module_side, rx = bus()
    module_side.send([(0.0, b"\xc0")], 1.0, 0.0, now=1.0)
    sent = host_side.send([(0.0, REQUEST)], 1.0, 0.0, now=1.0)
    assert rx.take(1.0) == b"\xc0" + REQUEST
    assert host_side.medium.hear(sent, since=0.0)[0].data == REQUEST


def test_a_transmission_lost_whole_is_no_longer_awaited():
    host_side, module_side, rx = bus(latency_timer=0.016)
    module_side.send([(0.0, b"\xc0")], 1.001, STEP, now=1.0)  # serial 1, lost inside the request
    host_side.send([(0.0, REQUEST)], 1.000, STEP, now=1.0)  # serial 2
    assert rx.next_wake() == pytest.approx(1.001)  # the request's first byte, not the lost END
    rx.take(1.0045)
    assert rx.oldest() == 2  # held by the timer; the lost END is not waited for
