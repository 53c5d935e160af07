"""The module on the paced wire: line rates, module timing, adapters and
devices that misbehave, as users meet them.

A loaded machine can make an answer late, never early. So an answer that
must be taken is given at least 7 ms of the link's 10 ms to spare, and an
answer that must not be taken comes 100 ms late; durations are asserted
only from below. Where the field's own numbers leave less room (a 16 ms
latency timer, a long request at 115200 bit/s), a host that was itself
late may still see the answer, so the test then asks for DSC or for the
right value after at least the time the answer was held.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Callable

import pytest

import belvan
from belvan import RS485
from belvan_sim import Module, Noise, Reply, VirtualBus, data_frame, request_frame
from belvan_sim.demo import COUNTER, DEMO_ADDRESS, IDENTIFY, demo_modules
from module_helpers import wire

RATES = {115: 115200, 230: 230400, 460: 460800, 921: 921600}
ACCEPTED_DELAY = 0.003  # well inside the link's 10 ms
SILENT_DELAY = 0.1  # well beyond them, and well short of what a link waiting 250 ms would take


def wire_time(count: int, kbits: int) -> float:
    return count * 10 / RATES[kbits]


def timed(call: Callable[[], object]) -> tuple[object, float]:
    """(the result, seconds taken); a failure's result is the signal's
    abbreviation, or the exception's type and message."""
    started = time.monotonic()
    try:
        result: object = call()
    except belvan.ErrSignal as exc:
        result = str(exc)
    except (RuntimeError, ValueError, TypeError) as exc:
        result = (type(exc).__name__, str(exc))
    return result, time.monotonic() - started


# --------------------------------------------------------------------------
# Every method at every rate, with the longest answer it takes

ESCAPED = bytes([0xC0, 0xDB] * 16)[:31]  # every byte escaped: 62 bytes on the wire


def longest_answers() -> Module:
    return Module(
        7,
        ask_bytes={0x01: 0xC0},
        ask_words={0x02: 0xC0DB},
        ask_longs={0x03: 0xC0DBC0},
        ask_blocks={0x04: ESCAPED},
        commands={0x10: 0xC3},  # ACY
        byte_commands={0x11: lambda arg: 0xD2},  # ACW
        word_commands={0x12: lambda arg: 0x87},
        raw={0x40: lambda args: ESCAPED},
        on_data=lambda data: 0x87,
    )


# (method, call, the request content, the answer's data or signal, the result)
LONGEST = [
    ("askByte", lambda d: d.askByte(7, 0x01), "07 01", wire("c0"), 0xC0),
    ("askWord", lambda d: d.askWord(7, 0x02), "07 02", wire("db c0"), 0xC0DB),
    ("askLong", lambda d: d.askLong(7, 0x03), "07 03", wire("c0 db c0"), 0xC0DBC0 - (1 << 24)),
    ("askData", lambda d: d.askData(7, 0x04), "07 04", ESCAPED, ESCAPED),
    ("askRaw", lambda d: d.askRaw(wire("07 40 c0 db")), "07 40 c0 db", ESCAPED, ESCAPED),
    ("sendSimpleCommand", lambda d: d.sendSimpleCommand(7, 0x10), "07 10", 0xC3, RS485.DONE),
    ("sendByteCommand", lambda d: d.sendByteCommand(7, 0x11, 0xC0), "07 11 c0", 0xD2, RS485.BUSY),
    ("sendWordCommand", lambda d: d.sendWordCommand(7, 0x12, 0xDBC0), "07 12 c0 db", 0x87, RS485.DONE),
    ("sendData", lambda d: d.sendData(7, bytes(range(20))), "07 14 " + bytes(range(20)).hex(" "), 0x87, RS485.DONE),
]


@pytest.fixture(scope="module")
def longest_bus():
    bus = VirtualBus([longest_answers()])
    with bus as path:
        yield bus, path


@pytest.mark.parametrize("kbits", RATES)
@pytest.mark.parametrize("method, call, content, answer, result", LONGEST, ids=[case[0] for case in LONGEST])
def test_every_method_takes_its_longest_answer_at_every_rate(longest_bus, kbits, method, call, content, answer, result):
    bus, path = longest_bus
    device = RS485(path, kbits)
    got, seconds = timed(lambda: call(device))
    assert got == result and type(got) is type(result)
    answer_wire = data_frame(answer) if isinstance(answer, bytes) else bytes((answer, 0xC0))
    # The bytes took their time both ways: a 31-byte answer at 115200 bit/s
    # comes over 5.8 ms, and the link took all of it.
    assert seconds >= wire_time(len(request_frame(wire(content))) + len(answer_wire), kbits)


# --------------------------------------------------------------------------
# The link's 10 ms, from both sides


TEN_MS_RULE = [
    ("turnaround of 3 ms", dict(turnaround=ACCEPTED_DELAY), None),
    ("pause of 3 ms inside the answer", dict(pause=ACCEPTED_DELAY, pause_at=3), None),
    ("turnaround of 100 ms", dict(turnaround=SILENT_DELAY), "DSC"),
    ("pause of 100 ms inside the answer", dict(pause=SILENT_DELAY, pause_at=3), "DSC"),
]


@pytest.mark.parametrize("options, signal", [case[1:] for case in TEN_MS_RULE], ids=[case[0] for case in TEN_MS_RULE])
def test_the_link_waits_10_ms_for_each_byte(options, signal):
    bus = VirtualBus(demo_modules(), **options)
    with bus as path:
        device = RS485(path, 115)
        got, seconds = timed(lambda: device.askWord(DEMO_ADDRESS, COUNTER))
        if signal is None:
            assert got == 0x1234
            assert seconds >= ACCEPTED_DELAY
        else:
            assert got == signal
            bus.settle()  # the late bytes are in: the next call must discard them
            assert timed(lambda: device.askWord(DEMO_ADDRESS, COUNTER))[0] == signal


# --------------------------------------------------------------------------
# The link's 10 ms start when the request is handed to the adapter


def test_a_long_request_at_115200_leaves_the_module_too_little_time():
    # The adapter takes the request at once and tcdrain returns, so the
    # link's 10 ms run while the frame is still going out: 128 bytes at
    # 115200 bit/s take 11.1 ms, then the module turns around in 4 ms.
    turnaround = 0.004
    module = Module(0, raw={0: lambda args: b"\x2a"}, ask_words={0x10: 7})
    bus = VirtualBus([module], turnaround=turnaround)
    with bus as path:
        cases = [(115, bytes(126), "DSC"), (921, bytes(126), None), (115, bytes(2), None)]
        for kbits, request, signal in cases:
            device = RS485(path, kbits)
            got, seconds = timed(lambda: device.askRaw(request))
            held = wire_time(len(request_frame(request)) + 1, kbits) + turnaround
            if signal is not None:
                # Unless this host came late itself, and then it waited that long.
                assert got == signal or (got == b"\x2a" and seconds >= held), (got, seconds)
            else:
                assert got == b"\x2a"
            bus.settle()
            del device


# --------------------------------------------------------------------------
# Adapters: the latency timer and the echo


def load_tour():
    spec = importlib.util.spec_from_file_location("tour", Path(__file__).resolve().parents[2] / "examples" / "tour.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["tour"] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


tour = load_tour()


def run_tour(**options) -> list[tuple[object, float]]:
    """Each call of the tour on a fresh demo bus: (result, or the exception's
    type and message, and seconds taken), the line settled after each."""
    outcomes = []
    bus = VirtualBus(demo_modules(), **options)
    with bus as path:
        device = RS485(path, 115)
        for step in tour.tour_steps(DEMO_ADDRESS):
            outcomes.append(timed(lambda: getattr(device, step.method)(*step.args)))
            bus.settle()
    return outcomes


@pytest.fixture(scope="module")
def plain_tour() -> list[object]:
    outcomes = [got for got, _ in run_tour()]
    # The tour's own test checks every line; here, that it did answer.
    assert 0x1234 in outcomes and b"belvan demo probe fw1.2" in outcomes and outcomes.count("DSC") == 1
    return outcomes


@pytest.mark.parametrize(
    "options",
    [dict(latency_timer=0.001), dict(double_end=True)],
    ids=["latency timer 1 ms", "double-ended answers"],
)
def test_the_tour_works_on_these_lines(plain_tour, options):
    assert [got for got, _ in run_tour(**options)] == plain_tour


def test_a_16_ms_latency_timer_turns_every_answer_into_silence(plain_tour):
    timer = 0.016
    for (got, seconds), plain in zip(run_tour(latency_timer=timer), plain_tour):
        if isinstance(plain, tuple):
            assert got == plain  # refused before anything was sent
        else:
            # Unless this host came late itself, and then it waited that long.
            assert got == "DSC" or (got == plain and seconds >= timer), (got, plain, seconds)


ECHOED = [
    # The echo ends with the request's END while the answer is still to come:
    # the link takes the echo, a frame with a good CRC, for a data answer.
    ("askRaw", lambda d: d.askRaw(wire("07 40 01 02 03")), wire("01 02 03")),
    ("askData", lambda d: d.askData(DEMO_ADDRESS, 0x01), b""),
    ("askWord", lambda d: d.askWord(DEMO_ADDRESS, COUNTER), "EER"),
    ("sendSimpleCommand", lambda d: d.sendSimpleCommand(DEMO_ADDRESS, IDENTIFY), "EER"),
    ("sendWordCommand", lambda d: d.sendWordCommand(DEMO_ADDRESS, 0x21, 5), "EER"),
]


def test_an_echoing_adapter_gives_the_request_back_as_the_answer():
    module = Module(7, raw={0x40: lambda args: b"\x2a"})
    bus = VirtualBus(demo_modules() + [module], echo=True)
    with bus as path:
        device = RS485(path, 115)
        for name, call, expected in ECHOED:
            got, seconds = timed(lambda: call(device))
            assert got == expected, name
            bus.settle()
        # The echo came as the request went out, at the line rate.
        arguments = bytes(range(1, 32))
        got, seconds = timed(lambda: device.askRaw(bytes([7, 0x40]) + arguments))
        assert got == arguments and seconds >= wire_time(len(request_frame(bytes([7, 0x40]) + arguments)), 115)


# --------------------------------------------------------------------------
# Devices that misbehave


BABBLE_BEFORE_ACK = [(126, "DONE"), (127, "EER")]  # END bytes ahead of "87 c0": 128 bytes at most


@pytest.mark.parametrize("ends, outcome", BABBLE_BEFORE_ACK, ids=[f"{n} ENDs" for n, _ in BABBLE_BEFORE_ACK])
def test_end_bytes_count_toward_the_128_bytes_of_an_answer(line, ends, outcome):
    device, bus = line(Reply(b"\xc0" * ends + wire("87 c0")), wire("87 c0"))
    got, seconds = timed(lambda: device.sendSimpleCommand(1, 2))
    assert ("DONE" if got == RS485.DONE else got) == outcome
    assert seconds >= wire_time(min(ends + 2, 128), 115)  # it read them as they came
    bus.settle()
    assert device.sendSimpleCommand(1, 2) == RS485.DONE


BABBLER = textwrap.dedent(
    """
    import time, belvan
    from belvan_sim import VirtualBus
    from belvan_sim.demo import demo_modules
    bus = VirtualBus(demo_modules(), babble={interval})
    with bus as path:
        device = belvan.RS485(path, 115)
        # A request begun inside an END collides with it, and the module
        # hears a broken frame: ask again until one came through whole.
        for _ in range(5):
            try:
                print(device.askWord(5, 0x10), flush=True)
                break
            except belvan.ErrSignal:
                pass
        for _ in range(5):
            started = time.monotonic()
            try:
                device.askWord(6, 0x10)
            except belvan.ErrSignal as exc:
                outcome = exc, time.monotonic() - started
            if bus.received()[-1] == bytes.fromhex("06 10 0e c0"):
                print(*outcome, flush=True)
                break
    """
)


def test_a_babbling_line_ends_the_call_with_eer():
    # A device sends END every 2 ms. Answers still come through, padded; a
    # silent address ends in EER once 128 END bytes have come, and the call
    # does not hang. (A request begun while an END is on the wire, about one
    # in 23 at 115200 bit/s, collides with it: the module stays silent and
    # the damaged END closes a broken frame at once. It is asked again.)
    # In a process of its own: a hung call holds the interpreter lock, and
    # only a time-out from outside can tell.
    interval = 0.002
    result = subprocess.run(
        [sys.executable, "-c", BABBLER.format(interval=interval)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    answered, silent = result.stdout.splitlines()
    assert answered == "4660"
    signal, seconds = silent.split()
    assert signal == "EER" and float(seconds) >= 127 * interval


def test_the_tap_shows_what_the_link_sent_and_what_came_back():
    bus = VirtualBus(demo_modules(), tap=True)
    with bus as path:
        with open(bus.tap_path, "rb", buffering=0) as tap:
            device = RS485(path, 921)
            assert device.askWord(DEMO_ADDRESS, COUNTER) == 0x1234
            assert device.sendSimpleCommand(DEMO_ADDRESS, IDENTIFY) == RS485.DONE
            with pytest.raises(belvan.ErrSignal, match="DSC"):
                device.askWord(6, COUNTER)
            bus.settle()
            heard = tap.read(4096)
    assert heard == wire("05 10 31 c0  00 00 34 12 d3 c0  05 31 d6 c0  c3 c0  06 10 0e c0")


def test_noise_after_an_answer_is_discarded_before_the_next_request(line):
    # The noise arrives once the link has taken the answer; only the flush
    # before the next request keeps it from being read as that answer.
    device, bus = line(wire("01 02 2a 97 c0"), Noise(wire("55 aa c0 87")), wire("87 c0"))
    assert device.askByte(1, 2) == 0x2A
    bus.settle()
    assert device.sendSimpleCommand(1, 2) == RS485.DONE
