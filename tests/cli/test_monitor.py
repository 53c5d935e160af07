"""The monitor: frames, exchanges and damage from a byte stream and its timing.

The decoder is checked with chosen read times; the console script on a fake
tap, a pseudo-terminal into which the test writes chosen bytes, waiting for
the monitor's report of each step before it writes the next, so that a late
process can only make a pause longer, never shorter.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import queue
import re
import signal
import subprocess
import termios
import threading
import time

import belvan as belvan_module
import pytest
from belvan_cli.monitor import BATCH_S, Decoder, Exchange, Frame, Printer, Stray, Watch, listening
from belvan_cli.output import Output
from belvan_sim import Noise, Silence, VirtualBus
from belvan_wire.codec import crc8, encode_frame
from belvan_wire.terminal import line_speed
from cli_support import BELVAN, ENDING_WAIT, Tap, belvan, clean_env

h = bytes.fromhex

NO_CRC = "answer CRC failure"
# Steps of a known exchange sequence with faults: the bytes written at once,
# then what the monitor reports once they are in. Each step follows the
# previous one after a pause well beyond the 10 ms rule.
SEQUENCE = [
    ("05 10 31 c0 00 00 34 12 d3 c0", [("exchange", "0510", "data", "3412", ())]),
    ("05 18 09 c0 a5 c0", [("exchange", "0518", "signal", "NOD", ())]),
    ("06 10 0e c0", [("exchange", "0610", "silence", "DSC", ())]),
    ("05 10 31 c0 00 00 34 12 00 c0", [("exchange", "0510", "damaged", "EER", (NO_CRC,))]),
    ("05 10 30 c0 96 c0", [("exchange", "0510", "signal", "NAK", ("request CRC failure",))]),
    ("55 aa", [("stray", "55aa", "bytes without END")]),
    ("c0 05 10 31 c0 c0 00 00 34 12 d3 c0", [("exchange", "0510", "data", "3412", ())]),  # double-ended frames
    ("05 01 46 c0 00 00 db dc db dd e2 c0", [("exchange", "0501", "data", "c0db", ())]),  # escapes
    ("05 10 31 c0 00 00 00 c0", [("exchange", "0510", "data", "", ())]),
    ("05 10 31 c0 " + "11 " * 200 + "c0",
     [("exchange", "0510", "damaged", "EER", ("over-long answer (128 bytes without END)",))]),
    ("87 c0", [("stray", "87c0", "signal outside an exchange")]),
    ("05 10 31 c0 81 c0", [("exchange", "0510", "signal", "0x81", ("no such signal",))]),
    ("05 10 31 c0 00 c0", [("exchange", "0510", "damaged", "EER", ("answer too short for a header and a CRC",))]),
    ("05 10 31 c0 00 00 34 12 d3 c0 55 aa",
     [("exchange", "0510", "data", "3412", ()), ("stray", "55aa", "bytes without END")]),  # noise after an answer
    ("05 10 31 c0 00 00 34", [("exchange", "0510", "damaged", "DSC", ("answer broke off after 3 bytes",))]),
    ("12 d3 c0", [("exchange", "12", "silence", "DSC", ("request CRC failure",))]),  # the rest, late
    ("c0 c0", []),
]
SEQUENCE_STATS = {
    "frames": 26,
    "exchanges": 14,
    "answered": 11,
    "silences": 2,
    "broken_off": 1,
    "crc_failures": 3,
    "over_long": 1,
    "stray": 3,
    "signals": {"NOD": 1, "NAK": 1, "ACK": 1, "0x81": 1},
}


def event_key(event) -> tuple:
    """An event of the decoder as the rows above write it."""
    if isinstance(event, Stray):
        return ("stray", event.frame.wire.hex(), event.reason)
    assert isinstance(event, Exchange)
    answer = event.data.hex() if event.data is not None else event.verdict
    return ("exchange", event.request.content[:-1].hex(), event.answer_kind, answer, tuple(event.damage))


def record_key(record: dict) -> tuple:
    """A JSON object of the console script as the rows above write it."""
    if record["type"] == "stray":
        return ("stray", record["wire"], record["reason"])
    answer = record["data"] if "data" in record else record["signal"]
    return ("exchange", record["request"], record["answer"], answer, tuple(record["damage"]))


def decided(events) -> list[tuple]:
    return [event_key(event) for event in events if not isinstance(event, Frame)]


def test_the_known_sequence_is_reproduced_from_chosen_times():
    decoder = Decoder()
    now = 0.0
    for wire, expected in SEQUENCE:
        events = decoder.feed(h(wire), now)
        now += 0.05
        events += decoder.expire(now)
        assert decided(events) == expected, wire
    assert decided(decoder.finish()) == []
    stats = decoder.stats.fields()
    assert {name: stats[name] for name in SEQUENCE_STATS} == SEQUENCE_STATS
    assert stats["bytes"] == sum(len(h(wire)) for wire, _ in SEQUENCE)


# -- the rules, each from both sides ------------------------------------------


@pytest.mark.parametrize(
    "delay, expected",
    [
        (0.0099, [("exchange", "0510", "signal", "ACK", ())]),
        (0.0101, [("exchange", "0510", "silence", "DSC", ()), ("stray", "87c0", "signal outside an exchange")]),
    ],
)
def test_an_answer_must_start_within_10_ms_of_the_request(delay, expected):
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0"), 1.0)
    events += decoder.expire(1.0 + delay)
    events += decoder.feed(h("87 c0"), 1.0 + delay)
    assert decided(events) == expected


@pytest.mark.parametrize("delay, answered", [(0.0099, True), (0.0101, False)])
def test_silence_is_decided_by_the_clock_alone(delay, answered):
    decoder = Decoder()
    decoder.feed(h("05 10 31 c0"), 1.0)
    assert decoder.deadline() == pytest.approx(1.010)
    assert decided(decoder.expire(1.0 + delay)) == ([] if answered else [("exchange", "0510", "silence", "DSC", ())])


@pytest.mark.parametrize("pause, expected", [
    (0.0099, [("exchange", "0510", "data", "3412", ())]),
    (0.0101, [("exchange", "0510", "damaged", "DSC", ("answer broke off after 2 bytes",)),
              ("exchange", "3412", "silence", "DSC", ())]),  # the rest: zeros in front keep a CRC good
])
def test_an_answer_may_pause_up_to_10_ms_between_bytes(pause, expected):
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0 00 00"), 1.0)
    events += decoder.expire(1.0 + pause)
    events += decoder.feed(h("34 12 d3 c0"), 1.0 + pause)
    events += decoder.finish()
    assert decided(events) == expected


@pytest.mark.parametrize("pause, answered", [(0.0099, True), (0.0101, False)])
def test_end_bytes_keep_the_wait_alive_as_they_do_for_the_link(pause, answered):
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0"), 1.0)
    now = 1.0
    for _ in range(4):  # 40 ms of END bytes, none more than the pause apart
        now += pause
        events += decoder.expire(now) + decoder.feed(h("c0"), now)
    events += decoder.feed(h("87 c0"), now)
    expected = [("exchange", "0510", "signal", "ACK", ())] if answered else [
        ("exchange", "0510", "silence", "DSC", ()), ("stray", "c087c0", "signal outside an exchange")]
    assert decided(events) == expected


@pytest.mark.parametrize("waited, answered", [(1.010, True), (None, False)])
def test_bytes_found_at_the_end_of_a_wait_count_as_in_time(waited, answered):
    # A monitor held up past its 10 ms reads the answer late; the wait that
    # found it ready ended at 1.010, so it came by then, as the link would
    # take it. Without such a wait, the read's own time counts.
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0"), 1.0) + decoder.feed(h("87 c0"), 1.030, waited)
    assert decided(events) == ([("exchange", "0510", "signal", "ACK", ())] if answered else
                               [("exchange", "0510", "silence", "DSC", ()),
                                ("stray", "87c0", "signal outside an exchange")])


@pytest.mark.parametrize(
    "answer, expected",
    [
        ("00 00 00 c0", ("data", "", ())),  # header and CRC: no data
        ("05 1b c0", ("damaged", "EER", ("answer too short for a header and a CRC",))),  # CRC good, two bytes
        ("00 c0", ("damaged", "EER", ("answer too short for a header and a CRC",))),
        ("db c0", ("damaged", "EER", (NO_CRC,))),  # nothing left after decoding
        ("ff c0", ("signal", "0xff", ("no such signal",))),
        ("83 c0", ("signal", "EER", ())),  # a module may send the link's own codes
    ],
)
def test_what_the_link_makes_of_short_answers(answer, expected):
    decoder = Decoder()
    (key,) = decided(decoder.feed(h("05 10 31 c0") + h(answer), 1.0))
    assert key[2:] == expected


def test_the_window_can_be_widened():
    decoder = Decoder(window=0.05)
    events = decoder.feed(h("05 10 31 c0"), 1.0) + decoder.expire(1.04) + decoder.feed(h("87 c0"), 1.04)
    assert decided(events) == [("exchange", "0510", "signal", "ACK", ())]


def test_a_frame_of_128_bytes_is_whole_and_129_is_over_long():
    longest = "00 00 " + "00 " * 124 + "00 c0"  # header, 124 data bytes, CRC 00: 128 bytes with END
    assert len(h(longest)) == 128
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0") + h(longest), 1.0)
    events += decoder.feed(h("05 10 31 c0 00") + h(longest), 2.0)
    keys = decided(events)
    assert keys[0] == ("exchange", "0510", "data", "00" * 124, ())
    assert keys[1] == ("exchange", "0510", "damaged", "EER", ("over-long answer (128 bytes without END)",))


@pytest.mark.parametrize("held, over_long", [(127, False), (128, True)])
def test_the_link_gives_up_at_128_bytes_without_end(held, over_long):
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0"), 1.0) + decoder.feed(bytes(held), 1.001)
    assert decided(events) == ([("exchange", "0510", "damaged", "EER", ("over-long answer (128 bytes without END)",))]
                               if over_long else [])


# The link counts every byte after its request, END padding included, and
# gives up with EER once 128 have come without a frame's END. Each case: the
# bytes after the request, and what the link makes of them.
ANSWER = "00 00 34 12 d3 c0"  # 6 bytes with its END
END_COUNT_CASES = [
    ("c0 " * 126 + "87 c0", ("signal", "ACK", ())),  # the END is the 128th byte
    ("c0 " * 127 + "87 c0", ("damaged", "EER", ("no whole answer within 128 bytes (127 END bytes first)",))),
    ("c0 " * 122 + ANSWER, ("data", "3412", ())),
    ("c0 " * 123 + ANSWER, ("damaged", "EER", ("no whole answer within 128 bytes (123 END bytes first)",))),
    ("c0 " * 127, ("silence", "DSC", ())),  # then the line goes quiet
    ("c0 " * 128, ("damaged", "EER", ("128 END bytes and no answer",))),
    ("c0 " * 300, ("damaged", "EER", ("128 END bytes and no answer",))),
    ("c0 " * 127 + "00 00 34", ("damaged", "EER", ("no whole answer within 128 bytes (127 END bytes first)",))),
]
NEXT = ("05 18 09 c0 a5 c0", ("exchange", "0518", "signal", "NOD", ()))


@pytest.mark.parametrize("after, expected", END_COUNT_CASES, ids=range(len(END_COUNT_CASES)))
@pytest.mark.parametrize("spacing", [0.0, 0.0005], ids=["one read", "a byte a read"])
def test_end_bytes_count_toward_the_links_128_and_the_next_exchange_stays_apart(after, expected, spacing):
    decoder = Decoder(byte_time=1e-5)
    events = decoder.feed(h("05 10 31 c0"), 1.0)
    now = 1.0
    if spacing:
        for byte in h(after):
            now += spacing
            events += decoder.expire(now) + decoder.feed(bytes((byte,)), now)
    else:
        now += 0.001
        events += decoder.feed(h(after), now)
    now += 0.05  # a pause well beyond the 10 ms, then the next exchange
    events += decoder.expire(now) + decoder.feed(h(NEXT[0]), now) + decoder.finish()
    assert decided(events) == [("exchange", "0510", *expected), NEXT[1]]
    assert decoder.stats.over_long == (expected[1] == "EER")


def test_end_bytes_before_a_request_are_padding_and_not_counted():
    # Outside an exchange nobody counts: END bytes are padding of the next frame.
    decoder = Decoder()
    events = decoder.feed(b"\xc0" * 500 + h("05 10 31 c0 87 c0"), 1.0)
    assert decided(events) == [("exchange", "0510", "signal", "ACK", ())]


def test_an_over_long_frame_over_many_reads_is_passed_over_up_to_its_end():
    decoder = Decoder()
    events = decoder.feed(h("05 10 31 c0") + bytes(100), 1.0)
    events += decoder.feed(bytes(100), 1.001)  # 128 bytes without END: reported now
    assert decided(events) == [("exchange", "0510", "damaged", "EER", ("over-long answer (128 bytes without END)",))]
    events = decoder.feed(bytes(5000), 1.002) + decoder.feed(h("11 c0 05 18 09 c0 a5 c0"), 1.003)
    assert decided(events) == [("exchange", "0518", "signal", "NOD", ())]
    assert decoder.stats.over_long == 1


def test_babble_without_end_is_reported_once_and_passed_over_until_a_pause():
    decoder = Decoder()
    events = []
    for index in range(10):
        events += decoder.feed(bytes((0x55,)) * 100, 1.0 + index * 0.001)
    assert decided(events) == [("stray", "55" * 128, "over-long frame outside an exchange")]
    events = decoder.expire(1.05) + decoder.feed(h("05 18 09 c0 a5 c0"), 1.05)
    assert decided(events) == [("exchange", "0518", "signal", "NOD", ())]


def test_a_stream_cut_anywhere_gives_the_same_exchanges():
    stream = h("c0 05 10 31 c0 00 00 34 12 d3 c0 05 18 09 c0 a5 c0 05 01 46 c0 00 00 db dc db dd e2 c0 87 c0")
    expected = [
        ("exchange", "0510", "data", "3412", ()),
        ("exchange", "0518", "signal", "NOD", ()),
        ("exchange", "0501", "data", "c0db", ()),
        ("stray", "87c0", "signal outside an exchange"),
    ]
    for first in range(len(stream) + 1):
        for second in range(first, len(stream) + 1, 3):
            decoder = Decoder()
            events = []
            for index, chunk in enumerate((stream[:first], stream[first:second], stream[second:])):
                events += decoder.feed(chunk, 1.0 + index * 0.004)
            assert decided(events + decoder.finish()) == expected, (first, second)


def test_a_frame_over_several_reads_starts_at_its_first_byte():
    decoder = Decoder()
    events = decoder.feed(h("05"), 1.0) + decoder.feed(h("10"), 1.003) + decoder.feed(h("31 c0 87 c0"), 1.006)
    (exchange,) = [event for event in events if isinstance(event, Exchange)]
    assert exchange.request.start == 1.0 and exchange.request.end == 1.006
    assert exchange.rtt == pytest.approx(0.006)


@pytest.mark.parametrize("byte_time, answered", [(1e-4, True), (0.0, False)])
def test_bytes_of_a_burst_are_placed_at_the_line_rate(byte_time, answered):
    # The answer is read 12 ms after the request, in a read of 50 bytes: at
    # 0.1 ms a byte its first byte went out 4.9 ms before the read.
    decoder = Decoder(byte_time=byte_time)
    events = decoder.feed(h("05 10 31 c0"), 1.0)
    answer = bytes(49) + h("c0")  # header 00 00, 46 data bytes 00, CRC 00
    events += decoder.feed(answer, 1.012)
    kinds = [key[2] for key in decided(events)]
    assert kinds == (["data"] if answered else ["silence"])  # and the answer taken for a request


def test_placed_bytes_never_go_back_before_the_previous_read():
    decoder = Decoder(byte_time=1e-4)
    events = decoder.feed(h("05 10 31 c0"), 1.0) + decoder.feed(bytes(49) + h("c0"), 1.001)
    (exchange,) = [event for event in events if isinstance(event, Exchange)]
    assert exchange.answer.start == 1.0 >= exchange.request.end


@pytest.mark.parametrize("last_read, until", [(1.006, 1.016), (1.045, 1.000 + BATCH_S)])
def test_reads_held_for_decoding_never_outwait_a_silence_after_them(last_read, until):
    # A busy line's reads wait to be decoded together, at most BATCH_S
    # (50 ms), but the wait for more bytes ends before a silence after the
    # last of them could fall due (10 ms), whichever comes first.
    watch = Watch(0, "tap", Decoder(), Printer(Output(out=io.StringIO()), False, 0.0))
    watch.reads += [(h("05 10"), 1.000, None), (h("31"), last_read, None)]
    assert watch.until() == pytest.approx(until)


@pytest.mark.parametrize("rate, byte_time", [(115, 10 / 115200), (921, 10 / 921600)])
def test_a_terminal_gets_the_byte_time_of_its_rate_and_a_file_none(tap, tmp_path, rate, byte_time):
    with listening(tap.slave, tap.path, rate) as placed:
        assert placed == pytest.approx(byte_time)
    capture = tmp_path / "capture.bin"
    capture.write_bytes(b"")
    with open(capture, "rb") as file, listening(file.fileno(), str(capture), rate) as placed:
        assert placed == 0.0


def test_the_end_of_the_stream_decides_what_waits():
    decoder = Decoder()
    decoder.feed(h("05 10 31 c0 c0 55"), 1.0)
    assert decided(decoder.finish()) == [
        ("exchange", "0510", "damaged", "DSC", ("answer broke off after 1 bytes",)),
    ]


@pytest.mark.parametrize("rate, bits", [(115, 115200), (57, None), (58, 115200), (288, 230400), (289, None),
                                        (864, 921600), (980, None), (0, None)])
def test_line_speeds_round_like_the_link(rate, bits):
    assert line_speed(rate) == bits


# -- the console script on a fake tap --------------------------------------------


class Monitor:
    """``belvan monitor`` on a tap, its stdout read line by line."""

    def __init__(self, path: str, *args: str) -> None:
        self.proc = subprocess.Popen([BELVAN, "monitor", "--device", path, *args], env=clean_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def take(self, count: int) -> list[str]:
        """The next ``count`` lines; fails rather than waits for ever."""
        taken = []
        for _ in range(count):
            line = self.lines.get(timeout=ENDING_WAIT)
            assert line is not None, f"the monitor ended early: {self.proc.stderr.read()}"
            taken.append(line)
        return taken

    @classmethod
    def on(cls, tap: Tap, *args: str) -> Monitor:
        """Start a monitor on the tap and wait until it has set the line up:
        the tap is made cooked first, and the monitor makes it raw."""
        cooked(tap)
        monitor = cls(tap.path, *args)
        monitor.ready(tap)
        return monitor

    def ready(self, tap: Tap) -> None:
        """Wait until the monitor has set the line up (it makes it raw)."""
        deadline = time.monotonic() + ENDING_WAIT
        while termios.tcgetattr(tap.slave)[3] & termios.ICANON:
            assert time.monotonic() < deadline and self.proc.poll() is None, "the monitor did not start"
            time.sleep(0.01)

    def stop(self) -> tuple[int, list[str], str]:
        """Ctrl-C; the exit status, the remaining lines and stderr."""
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=ENDING_WAIT)
        rest = []
        while (line := self.lines.get(timeout=ENDING_WAIT)) is not None:
            rest.append(line)
        return status, rest, self.proc.stderr.read()


def cooked(tap: Tap) -> list:
    """Put the tap's line back into a cooked mode at 9600 bit/s, so that the
    monitor's set-up and its restoring both show."""
    attrs = termios.tcgetattr(tap.slave)
    attrs[3] |= termios.ICANON | termios.ECHO
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(tap.slave, termios.TCSANOW, attrs)
    return termios.tcgetattr(tap.slave)


def test_monitor_reproduces_the_sequence_on_a_tap_and_ends_cleanly(tap):
    before = cooked(tap)
    monitor = Monitor(tap.path, "--json", "--rate", "921")
    monitor.ready(tap)
    during = termios.tcgetattr(tap.slave)
    assert during[4] == during[5] == termios.B921600
    assert not during[3] & (termios.ECHO | termios.ISIG)
    for wire, expected in SEQUENCE:
        tap.write(h(wire))
        assert [record_key(json.loads(line)) for line in monitor.take(len(expected))] == expected, wire
    status, rest, stderr = monitor.stop()
    assert status == 0 and "Traceback" not in stderr
    assert len(rest) == 1
    summary = json.loads(rest[0])
    assert summary["type"] == "summary"
    assert {name: summary[name] for name in SEQUENCE_STATS} == SEQUENCE_STATS
    assert termios.tcgetattr(tap.slave) == before  # restored
    os.set_blocking(tap.master, False)
    with pytest.raises(BlockingIOError):
        os.read(tap.master, 100)  # it never wrote


EXPECTED_TEXT = """\
T  -> 05 10       <- 34 12                      R ms
T  -> 05 18       <- NOD                        R ms  Required data are not ready
T  -> 06 10       <- silence (DSC)
T  -> 05 10       <- EER                        R ms  answer CRC failure
T  stray 55 aa  (bytes without END)
T  -> 05 10       <- (no data)                  R ms
T  -> 05 10       <- DSC                        R ms  answer broke off after 3 bytes
"""


def normalize(line: str) -> str:
    """Times and round trips vary; so may the spaces that align them."""
    line = re.sub(r"^\d\d:\d\d:\d\d\.\d{3}", "T", line)
    return re.sub(r" +", " ", re.sub(r"\d+\.\d{3} ms", "R ms", line))


def _framed(content: bytes) -> bytes:
    return encode_frame(content + bytes((crc8(content),)))


def test_columns_stay_in_line_for_long_requests_and_answers(tap):
    # Requests of 2 to 8 bytes, answers of 0 to 23: the answer and the round
    # trip start where they do for the shortest; what does not fit is noted.
    long_request = bytes.fromhex("05 06 74 6f 75 72 2d 31")
    long_answer = b"belvan demo probe fw1.2"
    exchanges = [(bytes.fromhex("05 10"), _framed(bytes.fromhex("00 00 34 12"))),
                 (bytes.fromhex("05 20 f4 01"), bytes.fromhex("a5 c0")),
                 (bytes.fromhex("05 21 04 03 02"), bytes.fromhex("a5 c0")),
                 (long_request, bytes.fromhex("a5 c0")),
                 (bytes.fromhex("05 01"), _framed(bytes((0, len(long_answer))) + long_answer))]
    monitor = Monitor.on(tap)
    lines = []
    for request, answer in exchanges:
        tap.write(_framed(request) + answer)
        lines += monitor.take(1)
    monitor.stop()
    assert len({line.index(" <- ") for line in lines}) == 1, lines
    assert len({line.index(" ms") for line in lines}) == 1, lines
    assert " -> 05 21 04 .. <- NOD " in lines[2] and lines[2].rstrip().endswith("; request 05 21 04 03 02 (5 bytes)")
    assert lines[3].rstrip().endswith(f"; request {long_request.hex(' ')} (8 bytes)")
    assert " <- 62 65 6c 76 61 6e 20 .. " in lines[4]
    assert lines[4].rstrip().endswith(f"  data {long_answer.hex(' ')} (23 bytes)")


def test_text_lines_and_the_summary(tap):
    steps = [SEQUENCE[0], SEQUENCE[1], SEQUENCE[2], SEQUENCE[3], SEQUENCE[5], SEQUENCE[8], SEQUENCE[14]]
    monitor = Monitor.on(tap)
    lines = []
    for wire, expected in steps:
        tap.write(h(wire))
        lines += monitor.take(len(expected))
    status, rest, stderr = monitor.stop()
    assert status == 0 and stderr == ""
    assert "".join(normalize(line) for line in lines) == normalize(EXPECTED_TEXT)
    assert rest == [
        f"monitor {tap.path}: 47 bytes, 10 frames, 6 exchanges: 4 answered, 1 silent, 1 broken off\n",
        "  CRC failures 1, over-long 0, stray 1\n",
        "  signals: NOD 1\n",
    ]


def test_raw_shows_every_frame_as_received(tap):
    monitor = Monitor.on(tap, "--raw", "--json")
    tap.write(h("c0 05 10 31 c0 00 00 34 12 d3 c0"))
    tap.write(h("87 c0"))
    frames = [json.loads(line) for line in monitor.take(3)]
    assert [(f["role"], f["kind"], f["wire"]) for f in frames] == [
        ("request", "good", "c0051031c0"),
        ("answer", "good", "00003412d3c0"),
        ("stray", "signal", "87c0"),
    ]
    status, rest, _ = monitor.stop()
    assert status == 0 and json.loads(rest[-1])["frames"] == 3


def test_a_capture_file_is_read_to_its_end(tmp_path):
    capture = tmp_path / "capture.bin"
    answered = [step for step in SEQUENCE if step[1] and step[1][0][2] in ("data", "signal")]
    capture.write_bytes(b"".join(h(wire) for wire, _ in answered))
    result = belvan("monitor", "--device", str(capture), "--json", "--no-priority")
    assert result.returncode == 0, result.stderr
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [record_key(r) for r in records[:-1]] == [key for _, keys in answered for key in keys]
    assert records[-1]["type"] == "summary"


def test_a_hang_up_ends_the_monitor_with_its_summary(tap):
    monitor = Monitor.on(tap)
    tap.write(h("05 18 09 c0 a5 c0"))
    monitor.take(1)
    os.close(tap.master)
    os.close(tap.slave)
    status = monitor.proc.wait(timeout=ENDING_WAIT)
    stderr = monitor.proc.stderr.read()
    rest = []
    while (line := monitor.lines.get(timeout=ENDING_WAIT)) is not None:
        rest.append(line)
    assert status == 2
    assert rest[0] == f"monitor {tap.path}: 6 bytes, 2 frames, 1 exchanges: 1 answered, 0 silent, 0 broken off\n"
    assert stderr == f"belvan: {tap.path}: the device hung up\nbelvan: hint: the line went away: was the adapter unplugged?\n"


def test_end_babble_after_a_request_ends_in_eer_and_the_next_exchange_stays_apart(tap):
    monitor = Monitor.on(tap, "--json")
    tap.write(h("05 10 31 c0") + b"\xc0" * 200)
    assert record_key(json.loads(monitor.take(1)[0])) == (
        "exchange", "0510", "damaged", "EER", ("128 END bytes and no answer",))
    tap.write(h("05 18 09 c0 a5 c0"))
    assert record_key(json.loads(monitor.take(1)[0])) == ("exchange", "0518", "signal", "NOD", ())
    status, rest, _ = monitor.stop()
    assert status == 0 and json.loads(rest[-1])["over_long"] == 1


def test_a_monitor_held_up_past_the_window_still_pairs_the_answer_it_finds(tap):
    monitor = Monitor.on(tap, "--json", "--raw", "--window", "1000")
    tap.write(h("05 18 09 c0"))
    request = json.loads(monitor.take(1)[0])  # it has read the request
    monitor.proc.send_signal(signal.SIGSTOP)  # well within its second
    try:
        time.sleep(1.2)  # its window runs out while it is stopped
        tap.write(h("a5 c0"))
    finally:
        monitor.proc.send_signal(signal.SIGCONT)
    answer = json.loads(monitor.take(1)[0])
    assert (request["role"], answer["role"], answer["wire"]) == ("request", "answer", "a5c0")
    assert answer["time"] - request["time"] > 1.0  # read late, and shown so
    status, _, _ = monitor.stop()
    assert status == 0


@pytest.mark.parametrize("device, message", [("/nonexistent/tap", "No such file or directory")])
def test_a_missing_device_is_a_system_error(device, message):
    result = belvan("monitor", "--device", device)
    assert result.returncode == 2 and message in result.stderr


def test_a_wider_window_on_the_command_line(tap):
    monitor = Monitor.on(tap, "--json", "--window", "5000")
    tap.write(h("05 18 09 c0"))
    time.sleep(0.05)  # five times the link's rule; late only makes it longer, never past 5 s in practice
    tap.write(h("a5 c0"))
    assert record_key(json.loads(monitor.take(1)[0])) == ("exchange", "0518", "signal", "NOD", ())
    status, _, _ = monitor.stop()
    assert status == 0


# -- on the virtual bus's tap, watching the link at work ---------------------
#
# A pseudo-terminal hands bytes on when the kernel gets round to it, so on a
# loaded machine the tap may see a pause that the wire never had. These
# monitors get a window of a second, which such lateness cannot reach; the
# 10 ms rule itself is checked above with chosen times. Each step waits for
# the monitor's report before the next request.

WIDE = "1000"  # ms

# Calls of the link, what the scripted bus answers each with, and what the
# monitor must report of it.
TAP_STEPS = [
    (lambda bus: bus.askWord(5, 0x10), [h("00 00 34 12 d3 c0")], [("exchange", "0510", "data", "3412", ())]),
    (lambda bus: bus.askData(5, 0x18), [h("a5 c0")], [("exchange", "0518", "signal", "NOD", ())]),
    (lambda bus: bus.askWord(6, 0x10), [Silence()], [("exchange", "0610", "silence", "DSC", ())]),
    (lambda bus: bus.askWord(5, 0x10), [h("00 00 34 12 00 c0")], [("exchange", "0510", "damaged", "EER", (NO_CRC,))]),
    (lambda bus: bus.askWord(5, 0x10), [h("00 00 34 12 d3 c0"), Noise(h("55 aa"))],
     [("exchange", "0510", "data", "3412", ()), ("stray", "55aa", "bytes without END")]),
    (lambda bus: bus.askWord(5, 0x10), [h("c0 00 00 34 12 d3 c0")], [("exchange", "0510", "data", "3412", ())]),
    (lambda bus: bus.sendSimpleCommand(5, 0x30), [h("87 c0")], [("exchange", "0530", "signal", "ACK", ())]),
]


def watch(virtual: VirtualBus, rate: int, speed: int, *args: str) -> Monitor:
    """A monitor on the running bus's tap, once it has set the line up."""
    monitor = Monitor(virtual.tap_path, "--json", "--rate", str(rate), "--window", WIDE, *args)
    watcher = os.open(virtual.tap_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        deadline = time.monotonic() + ENDING_WAIT
        while termios.tcgetattr(watcher)[4] != speed:  # the monitor has set the line up
            assert time.monotonic() < deadline and monitor.proc.poll() is None, "the monitor did not start"
            time.sleep(0.01)
    finally:
        os.close(watcher)
    return monitor


@pytest.mark.parametrize("rate, speed", [(115, termios.B115200), (921, termios.B921600)])
def test_monitor_on_the_tap_of_a_paced_bus_reproduces_the_exchanges(rate, speed):
    script = [item for _, answers, _ in TAP_STEPS for item in answers]
    virtual = VirtualBus(script=script, tap=True)
    with virtual as path:
        monitor = watch(virtual, rate, speed)
        link = belvan_module.RS485(path, rate)
        for call, _, expected in TAP_STEPS:
            with contextlib.suppress(belvan_module.ErrSignal):
                call(link)
            assert [record_key(json.loads(line)) for line in monitor.take(len(expected))] == expected
        status, rest, stderr = monitor.stop()
    assert status == 0 and "Traceback" not in stderr
    summary = json.loads(rest[-1])
    assert (summary["exchanges"], summary["silences"], summary["crc_failures"], summary["stray"]) == (7, 1, 1, 1)
    assert summary["signals"] == {"NOD": 1, "ACK": 1}


# Answers padded with END bytes around the link's 128, then a plain answer,
# and the link's verdict on each: what the monitor must show.
PADDED_ANSWERS = [
    (b"\xc0" * 126 + h("87 c0"), "ACK"),
    (b"\xc0" * 127 + h("87 c0"), "EER"),
    (b"\xc0" * 122 + h(ANSWER), "3412"),
    (b"\xc0" * 123 + h(ANSWER), "EER"),
    (b"\xc0" * 200, "EER"),
    (h(ANSWER), "3412"),
]


def test_monitor_and_link_agree_on_end_padding_on_a_paced_bus():
    virtual = VirtualBus(script=[answer for answer, _ in PADDED_ANSWERS], tap=True)
    with virtual as path:
        monitor = watch(virtual, 921, termios.B921600)
        link = belvan_module.RS485(path, 921)
        for _, verdict in PADDED_ANSWERS:
            try:
                got = link.askWord(5, 0x10).to_bytes(2, "little").hex()
            except belvan_module.ErrSignal as exc:
                got = str(exc)
            assert got in (verdict, "DSC")  # a late line can turn any answer into silence, nothing else
            virtual.settle()  # the rest of the padding is off the line before the next request
            record = json.loads(monitor.take(1)[0])
            assert (record["request"], record.get("data", record.get("signal"))) == ("0510", verdict)
        status, _, _ = monitor.stop()
    assert status == 0
