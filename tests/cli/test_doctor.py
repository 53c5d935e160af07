"""doctor: each finding, with the virtual bus and a faked sysfs standing in
for the adapter, and the exit status that sums them up."""

from __future__ import annotations

import contextlib
import grp
import io
import json
import os
import pwd
import re
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
from collections.abc import Callable, Iterator
from pathlib import Path

import fakesys
import pytest
from belvan_cli.common import permission_hint
from belvan_cli.doctor import RoundTrip, Timing, late_answer, timing_of
from belvan_sim import Module, Noise, VirtualBus
from belvan_sim.demo import demo_modules
from belvan_wire.terminal import line_rate
from cli_support import BELVAN, ENDING_WAIT, Tap, belvan, clean_env


def doctor(*args: str, env: dict[str, str] | None = None) -> tuple[int, dict[str, dict]]:
    result = belvan("doctor", "--json", *args, env=env)
    assert result.stderr == ""
    findings = {}
    for line in result.stdout.splitlines():
        record = json.loads(line)
        findings[record.pop("check")] = record
    return result.returncode, findings


def statuses(findings: dict[str, dict]) -> dict[str, str]:
    return {check: finding["status"] for check, finding in findings.items()}


PROBE = bytes.fromhex("c0 7e 00 45 43 dd c0")  # END, then 7e 00 45 43 with a CRC that is wrong (its own is 22)


def far_end() -> Tap:
    """A pseudo-terminal that only its master, the test's end, holds open."""
    tap = Tap()
    os.close(tap.slave)  # the master keeps it alive
    tap.slave = -1  # closed: its number may be reused
    return tap


@contextlib.contextmanager
def line_played_by(play: Callable[[Tap, threading.Event], None]) -> Iterator[Tap]:
    """A far end (see far_end) that ``play(tap, stop)`` drives from a thread
    until ``stop`` is set, as the block ends."""
    tap = far_end()
    stop = threading.Event()
    thread = threading.Thread(target=play, args=(tap, stop), daemon=True)
    thread.start()
    try:
        yield tap
    finally:
        stop.set()
        thread.join()
        tap.close()


def test_a_healthy_virtual_bus(demo_bus):
    status, findings = doctor("--device", demo_bus.path, "--address", "5", "--command", "2", "--count", "5")
    assert statuses(findings) == {"exists": "ok", "access": "ok", "terminal": "ok", "holders": "note",
                                  "latency": "note", "babble": "ok", "echo": "ok", "round-trip": "ok"}
    assert findings["holders"]["finding"].startswith("a pseudo-terminal, also open in ")
    assert f"(pid {demo_bus.pid})" in findings["holders"]["finding"]
    assert findings["babble"]["finding"] == "no babble: the line stayed quiet for 250 ms while nobody asked"
    assert findings["echo"]["finding"] == ("no echo: the probe c0 7e 00 45 43 dd c0 (a frame to 0x7e whose CRC "
                                           "is wrong on purpose) did not come back")
    assert findings["round-trip"]["finding"].startswith("module 0x05 answered 5 of 5 asks (data 5): round trip median ")
    assert status == 0


def test_with_only_the_device_it_sends_the_probe_alone(demo_bus):
    status, findings = doctor("--device", demo_bus.path)
    assert statuses(findings)["babble"] == statuses(findings)["echo"] == "ok"
    assert findings["round-trip"] == {"status": "note", "fix": [], "finding":
                                      "round trip not measured: give a module's --address and a harmless ask --command"}
    assert status == 0
    # The leading END closes no frame; the frame fails its CRC test, so no module acts on it.
    assert demo_bus.received() == [PROBE[1:]]
    assert demo_bus.errors() == []


def test_the_help_says_what_is_sent():
    text = " ".join(belvan("doctor", "--help").stdout.split())
    assert "it sends c0 7e 00 45 43 dd c0: an END, then a frame to address 0x7e (or --unused)" in text
    assert "With only --device, this is all that is sent" in text


@pytest.mark.parametrize("babble, outcomes", [(0.02, {"DSC"}), (0.005, {"EER", "DSC"})])
def test_babble_is_a_finding_of_its_own_and_never_an_answer(babble, outcomes):
    # A silent address on a babbling line: END bytes every 20 ms end each ask
    # in silence (DSC) and come after it; every 5 ms, 128 of them end it in
    # EER, unless a busy machine holds the babbling device up for 10 ms, which
    # ends the ask in silence instead. Never an answer either way.
    with VirtualBus(demo_modules(), babble=babble) as path:
        status, findings = doctor("--device", path, "--address", "6", "--command", "2", "--count", "3")
    assert findings["babble"]["status"] == "warn"
    assert findings["babble"]["finding"].startswith("the line babbles: END bytes came while nobody asked, one every ")
    assert ("ends in EER after 128 of them" in findings["babble"]["finding"]) == (babble < 0.010)
    assert "disconnect the devices one at a time" in findings["babble"]["fix"][0]
    assert findings["echo"]["status"] == "ok"  # END bytes hide no echo
    round_trip = findings["round-trip"]
    assert round_trip["status"] == "warn" and round_trip["fix"] == ["the line babbles (see above): stop that first"]
    asks = re.fullmatch(r"module 0x06 did not answer any of 3 asks \((.+)\)", round_trip["finding"])
    assert asks, round_trip
    counts = dict(part.split(" ") for part in asks.group(1).split(", "))
    assert set(counts) <= outcomes and sum(map(int, counts.values())) == 3, round_trip
    assert status == 1


def test_what_waited_from_before_is_no_babble():
    # A late answer that nobody read before the doctor came; the line is quiet now.
    with VirtualBus(script=[Noise(bytes.fromhex("00 00 34 12 d3 c0"))]) as path:
        status, findings = doctor("--device", path)
    assert findings["babble"]["status"] == "ok"
    assert status == 0


def test_a_module_answers_through_the_babble():
    with VirtualBus(demo_modules(), babble=0.005) as path:
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3")
    assert findings["babble"]["status"] == "warn"
    # Babble that collides with a request may cost an answer, but none comes too late.
    assert findings["round-trip"]["finding"].startswith("module 0x05 answered ")
    assert "too late" not in findings["round-trip"]["finding"]
    assert "broke off" not in findings["round-trip"]["finding"]  # babble is never timed for an answer


def streaming_module() -> Module:
    module = Module(9)
    module.stream(100, 1, b"\x01\x02")  # 100 frames a second, from the start
    return module


def test_a_module_that_sends_on_its_own():
    with VirtualBus([streaming_module()]) as path:
        status, findings = doctor("--device", path)
    babble = findings["babble"]
    assert babble["status"] == "warn"
    assert babble["finding"].startswith("frames with a good CRC came while nobody asked (")
    assert "a module sends on its own" in babble["finding"]
    assert babble["fix"] == ["stop the module's stream before asking anything on this line"]
    assert status == 1


def test_a_stream_heard_from_the_middle_of_a_frame():
    """The listening begins within a frame: its tail fails the CRC test, the
    frames after it pass. The line carries a stream all the same."""
    frame = bytes.fromhex("01 00 01 02 0d c0")  # header 01 00, data 01 02, CRC 0d

    def stream(tap: Tap, stop: threading.Event) -> None:
        while line_rate(tap.master) != 115200 and not stop.is_set():  # until the doctor has the line
            time.sleep(0.001)
        time.sleep(0.02)
        tap.write(frame[3:])
        while not stop.is_set():
            time.sleep(0.01)
            tap.write(frame)

    with line_played_by(stream) as tap:
        status, findings = doctor("--device", tap.path)
    assert findings["babble"]["status"] == "warn"
    assert findings["babble"]["finding"].startswith("frames with a good CRC came while nobody asked (")
    assert "for example 01 00 01 02 0d)" in findings["babble"]["finding"]


@pytest.fixture
def noisy_line() -> Iterator[str]:
    """A pseudo-terminal on which the same three bytes of noise come every 5 ms."""

    def noise(tap: Tap, stop: threading.Event) -> None:
        while not stop.is_set():
            tap.write(b"\x55\xaa\x00")
            time.sleep(0.005)

    with line_played_by(noise) as tap:
        yield tap.path


def test_noise_is_babble_too(noisy_line):
    status, findings = doctor("--device", noisy_line)
    babble = findings["babble"]
    assert babble["status"] == "warn"
    assert babble["finding"].startswith("the line babbles: ")
    assert " 0 of them END, the first 55 aa 00 55 aa 00 " in babble["finding"]
    assert "bias resistors" in babble["fix"][0]
    # What came after the probe is noise, which is no echo.
    assert findings["echo"]["status"] == "note"
    assert findings["echo"]["finding"].startswith("no echo of the probe ")
    assert status == 1


@pytest.mark.parametrize("address", [None, "5"])
def test_an_echoing_adapter(address):
    asks = [] if address is None else ["--address", address, "--command", "0x10", "--count", "1"]
    with VirtualBus(demo_modules(), echo=True) as path:
        status, findings = doctor("--device", path, *asks)
    assert findings["echo"]["status"] == "warn"
    assert findings["echo"]["finding"] == (
        "the adapter echoes: the probe c0 7e 00 45 43 dd c0 (a frame to 0x7e whose CRC is wrong on purpose) came "
        "back as it went out, and the link takes every echo for the answer")
    assert "echo off" in findings["echo"]["fix"][0]
    if address is not None:  # the echo of the ask is never taken for its answer
        assert findings["round-trip"] == {"status": "note", "fix": [], "finding":
                                          "round trip not measured: the link would take the echo of every ask for its answer"}
    assert status == 1


def test_the_echo_is_waited_for_beyond_the_latency_timer(tmp_path):
    # 150 ms, beyond the wait that suffices without a timer: the timer comes on top.
    with VirtualBus(demo_modules(), echo=True, latency_timer=0.150) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=150))
        status, findings = doctor("--device", path, env=env)
    assert findings["echo"]["status"] == "warn"
    assert findings["echo"]["finding"].startswith("the adapter echoes: ")


def test_on_a_babbling_line_a_damaged_echo_is_sent_again():
    """An echoing adapter on a line where END bytes come every 5 ms: the
    first echo collides with babble and comes back damaged, the next whole."""

    def line(tap: Tap, stop: threading.Event) -> None:
        echoes = 0
        while not stop.is_set():
            try:  # while nobody has the line open, the master reads as hung up
                sent = os.read(tap.master, 100) if select.select([tap.master], [], [], 0.005)[0] else b""
            except OSError:
                sent = b""
                time.sleep(0.005)
            if sent:
                echoes += 1
                tap.write(sent if echoes > 1 else sent[:3] + b"\x00" + sent[4:])
            else:
                tap.write(b"\xc0")

    with line_played_by(line) as tap:
        status, findings = doctor("--device", tap.path)
    assert findings["babble"]["status"] == "warn"
    assert findings["echo"]["status"] == "warn"
    assert findings["echo"]["finding"].startswith("the adapter echoes: ")


def test_a_nak_to_the_probe_is_no_echo():
    # its own CRC would be 63
    with VirtualBus([Module(0x42, nak_broken=True)]) as path:
        status, findings = doctor("--device", path, "--unused", "0x42")
    assert findings["echo"] == {"status": "ok", "fix": [], "finding": (
        "no echo: a module at 0x42 answered the probe c0 42 00 45 43 9c c0 (a frame to 0x42 whose CRC is wrong on "
        "purpose) with NAK, as some do to a broken frame")}
    assert status == 0


def test_a_module_that_does_not_answer(demo_bus):
    status, findings = doctor("--device", demo_bus.path, "--address", "6", "--command", "2", "--count", "3")
    assert findings["round-trip"] == {"status": "warn", "finding": "module 0x06 did not answer any of 3 asks (DSC 3)",
                                      "fix": ["check the address, the module's power, the rate (--rate), the wiring "
                                              "(A and B swapped?) and the termination"]}
    assert status == 1


@pytest.mark.parametrize("options, held_ms", [
    ({"latency_timer": 0.016}, 16),  # an adapter holding answers back
    ({"turnaround": 0.030}, 30),  # a module slow to answer
])
def test_answers_that_come_too_late_are_told_from_silence(options, held_ms):
    with VirtualBus(demo_modules(), **options) as path:
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3")
    finding = findings["round-trip"]
    assert finding["status"] == "warn"
    assert finding["finding"].startswith("module 0x05 answered 3 of 3 asks too late (DSC 3): the first byte came ")
    # Late is always possible on a loaded machine, early never.
    assert float(finding["finding"].split(" came ")[1].split(" ms")[0]) >= held_ms
    # A pseudo-terminal tells nothing of a latency timer: either may be the cause.
    assert "latency timer" in finding["fix"][0] and "the module itself" in finding["fix"][1]
    assert status == 1


@pytest.mark.parametrize("options, pause_ms", [
    ({"pause": 0.05}, 50),  # the module stops after its first byte
    ({"split": 1.0}, 30),  # every answer split in two by a pause
], ids=["pause", "split"])
def test_a_pause_within_the_answers_is_told_from_a_late_first_byte(options, pause_ms):
    with VirtualBus(demo_modules(), **options) as path:
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3")
    finding = findings["round-trip"]
    assert finding["status"] == "warn" and status == 1
    match = re.fullmatch(r"module 0x05's answers broke off in 3 of 3 asks \(DSC 3\): asked again and timed byte by "
                         r"byte, the first byte came ([0-9.]+) ms after the request, within the link's 10 ms, but then "
                         r"the answer paused for ([0-9.]+) ms, beyond the link's 10 ms, and the link had given up "
                         r"\(DSC\)", finding["finding"])
    assert match, finding["finding"]
    assert float(match[1]) <= 10 < float(match[2])
    (fix,) = finding["fix"]
    assert fix.startswith("the module pauses within its answers") and "set it to 1 ms" not in fix


def test_a_pause_within_the_answers_is_not_put_on_the_latency_timer(tmp_path):
    with VirtualBus(demo_modules(), pause=0.05, latency_timer=0.002) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=2))
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3", env=env)
    assert findings["round-trip"]["finding"].startswith("module 0x05's answers broke off in 3 of 3 asks")
    latency = findings["latency"]
    assert (latency["status"], status) == ("note", 1)
    assert latency["finding"] == ("ttyUSB0: latency timer 2 ms: not what breaks the answers off, a pause within "
                                  "them (see the round trip); every answer still waits up to that long")


# (the timed answer's first byte and longest gap in ms, whether it paused)
TIMINGS = [
    (0.5, 20.0, True),
    (10.0, 10.5, True),  # the first byte at the link's limit is in time
    (10.5, 20.0, False),  # past it, the first byte was late
    (1.0, 10.0, False),  # a gap of the link's 10 ms is no pause yet
    (1.0, 10.01, True),
]


@pytest.mark.parametrize("first_ms, gap_ms, paused", TIMINGS)
def test_a_pause_is_a_gap_beyond_the_link_s_rule_after_a_first_byte_within_it(first_ms, gap_ms, paused):
    assert Timing(first_ms, gap_ms).paused is paused
    trip = RoundTrip(5, 3, timings=[Timing(first_ms, gap_ms)])
    assert (trip.paused is not None) is paused
    # One answer that came late from its first byte on: the wait, not a pause, is the fault.
    trip.timings.append(Timing(15.0, 0.0))
    assert trip.paused is None


def test_the_timing_comes_from_the_reads():
    assert timing_of(()) is None
    timing = timing_of(((0.001, b"\x05"), (0.0215, b"\x12\xc0"), (0.022, b"\xc0")))
    assert timing is not None and (timing.first_ms, timing.gap_ms) == (pytest.approx(1.0), pytest.approx(20.5))
    assert timing_of(((0.016, b"\x05\x12\xc0"),)) == Timing(16.0, 0.0)


def test_a_latency_timer_of_1_ms_is_no_trouble():
    with VirtualBus(demo_modules(), latency_timer=0.001) as path:
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3")
    assert findings["round-trip"]["status"] == "ok"
    assert findings["round-trip"]["finding"].startswith("module 0x05 answered 3 of 3 asks (data 3)")
    assert status == 0


@pytest.mark.parametrize("timer, turnaround, latency_status, round_trip_status", [
    (9, 0.0015, "warn", "warn"),  # 9 + 1.5 ms and the request's wire time: beyond the link's 10 ms
    (2, 0.0015, "note", "ok"),  # 2 + 1.5 ms: within them
])
def test_the_latency_timer_is_judged_with_the_round_trip(tmp_path, timer, turnaround, latency_status,
                                                        round_trip_status):
    with VirtualBus(demo_modules(), latency_timer=timer / 1000, turnaround=turnaround) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=timer))
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "5", env=env)
    latency, round_trip = findings["latency"], findings["round-trip"]
    if round_trip_status == "ok" and round_trip["status"] == "warn" and "DSC" in round_trip["finding"]:
        # The answers have 6 ms to spare: a busy machine that holds the
        # virtual bus up that long makes one late, and the doctor says what it saw.
        assert latency["status"] in ("note", "warn")
        return
    assert (latency["status"], round_trip["status"]) == (latency_status, round_trip_status)
    assert latency["finding"].startswith(f"ttyUSB0: latency timer {timer} ms: with the module's turnaround the answers ")
    assert latency["fix"][0].startswith("echo 1 | sudo tee ")
    if latency_status == "warn":
        assert "beyond the link's 10 ms, so they end as DSC; with 1 ms they would come after about " in latency["finding"]
        assert " asks too late (" in round_trip["finding"]
        assert round_trip["fix"] == [f"the adapter's latency timer of {timer} ms holds the answers back: set it to "
                                     "1 ms (see the latency check)"]
    else:
        assert "still came within the link's 10 ms" in latency["finding"]


def test_a_slow_module_is_not_blamed_on_the_latency_timer(tmp_path):
    # 2 ms of timer and 30 ms of turnaround: a 1 ms timer would not help.
    with VirtualBus(demo_modules(), latency_timer=0.002, turnaround=0.030) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=2))
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3", env=env)
    assert findings["latency"]["status"] == "note"
    assert findings["latency"]["finding"].endswith("it adds to the module's own slowness (see the round trip)")
    (fix,) = findings["round-trip"]["fix"]
    assert fix.startswith("the module itself needs about ")
    assert status == 1


def test_a_line_that_hangs_up_is_a_failure():
    """The far end goes away once the doctor has set the line up; wherever
    that finds it (listening, probing or asking), it ends with a failure."""
    tap = far_end()
    doctor_run = subprocess.Popen([BELVAN, "doctor", "--json", "--device", tap.path, "--address", "5", "--command",
                                   "2", "--count", "100000"], env=clean_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
    try:
        while line_rate(tap.master) != 115200:  # the link has set the line up
            assert doctor_run.poll() is None
            time.sleep(0.001)
    finally:
        tap.close()  # the master goes: the line hangs up
    stdout, stderr = doctor_run.communicate(timeout=ENDING_WAIT)
    records = [json.loads(line) for line in stdout.splitlines()]
    assert (doctor_run.returncode, stderr) == (2, "")
    assert records[-1]["check"] == "line" and records[-1]["status"] == "fail"
    assert records[-1]["fix"] == ["the line went away: was the adapter unplugged?"]


@pytest.mark.parametrize("reads, began", [
    ([(0.001, b"\xc0"), (0.021, b"\xc0"), (0.041, b"\xc0")], None),  # babbled END bytes
    ([(0.012, b"\xc0\x87\xc0")], 0.012),  # a signal after an END
    ([(0.011, b"\x00\x00\x34"), (0.013, b"\x12\xd3\xc0")], 0.011),  # a data answer in two reads
    ([(0.011, b"\x00\x00\x34\x12\x00\xc0"), (0.030, b"\xc0\xd2\xc0")], 0.030),  # a broken frame, then ACW
    ([(0.011, b"\x00\x00\x34\x12\xd3")], None),  # no END closed it
    ([(0.011, b"\x05\xc0")], None),  # one byte below 0x81, no signal and no CRC
])
def test_what_counts_as_a_late_answer(reads, began):
    assert late_answer(tuple(reads)) == began


@pytest.fixture
def adapter(tmp_path):
    """A pseudo-terminal that a faked sysfs presents as the USB adapter
    ttyUSB0; nobody else holds it open. Gives (path, sysfs builder)."""
    tap = far_end()

    def fake(**options) -> dict[str, str]:
        return clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(tap.path), **options))

    yield tap.path, fake
    tap.close()


@pytest.mark.parametrize("timer, finding_status, exit_status", [(1, "ok", 0), (9, "note", 0), (10, "warn", 1), (16, "warn", 1)])
def test_the_latency_timer_against_the_links_10_ms(adapter, timer, finding_status, exit_status):
    path, fake = adapter
    env = fake(latency=timer)
    status, findings = doctor("--device", path, env=env)
    latency = findings["latency"]
    assert latency["status"] == finding_status
    assert latency["finding"].startswith(f"ttyUSB0: latency timer {timer} ms")
    assert findings["holders"]["status"] == "ok"
    assert status == exit_status
    if timer > 1:
        sysfs = env["BELVAN_SYSFS_ROOT"]
        assert latency["fix"] == [
            f"echo 1 | sudo tee {sysfs}/class/tty/ttyUSB0/device/latency_timer",
            "for every plug-in, this line in /etc/udev/rules.d/99-belvan-latency.rules: "
            'ACTION=="add", SUBSYSTEM=="usb-serial", ATTRS{idVendor}=="fff0", ATTRS{idProduct}=="0485", '
            'ATTR{latency_timer}="1"',
        ]


def test_the_latency_finding_in_text(adapter):
    path, fake = adapter
    result = belvan("doctor", "--device", path, env=fake(latency=16))
    lines = result.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if "latency timer" in line)
    assert lines[at] == ("warn  ttyUSB0: latency timer 16 ms: the adapter holds received bytes back that long, "
                         "beyond the link's 10 ms, so answers end as DSC")
    assert lines[at + 1].startswith("      fix: echo 1 | sudo tee ")
    assert lines[at + 2].startswith("      fix: for every plug-in, this line in ")


def test_an_adapter_without_a_latency_timer(adapter):
    path, fake = adapter
    status, findings = doctor("--device", path, env=fake(latency=None))
    assert findings["latency"] == {"status": "note", "finding": "ttyUSB0: a USB adapter without a latency timer setting",
                                   "fix": []}


def test_another_program_holding_the_adapter(tmp_path):
    tap = Tap()  # this process keeps the slave open, as a terminal program would
    try:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(tap.path)))
        status, findings = doctor("--device", tap.path, env=env)
    finally:
        tap.close()
    assert findings["holders"]["status"] == "warn"
    assert f"(pid {os.getpid()})" in findings["holders"]["finding"]
    assert status == 1


def missing(tmp: Path) -> str:
    return str(tmp / "ttyUSB9")


def dangling_link(tmp: Path) -> str:
    os.symlink(tmp / "gone", tmp / "link")
    return str(tmp / "link")


def regular_file(tmp: Path) -> str:
    (tmp / "file").write_text("")
    return str(tmp / "file")


@pytest.mark.parametrize(
    "make, finding",
    [
        (missing, "{path} does not exist"),
        (dangling_link, "{path} is a link to {tmp}/gone, which does not exist"),
        (regular_file, "{path} is no terminal: it is not a character device"),
    ],
)
def test_what_is_not_there_or_not_a_device(tmp_path, make, finding):
    path = make(tmp_path)
    status, findings = doctor("--device", path)
    assert list(findings) == ["exists"]
    assert findings["exists"]["status"] == "fail"
    assert findings["exists"]["finding"] == finding.format(path=path, tmp=tmp_path)
    assert findings["exists"]["fix"]
    assert status == 2


def test_a_device_that_is_no_terminal():
    status, findings = doctor("--device", "/dev/null")
    assert statuses(findings) == {"exists": "ok", "access": "ok", "terminal": "fail"}
    assert status == 2


def test_address_and_command_go_together():
    result = belvan("doctor", "--device", "/dev/null", "--address", "5")
    assert result.returncode == 2 and "--address and --command together" in result.stderr


# -- permission ------------------------------------------------------------------


def run_without_permission(path: str, argv: list[str], mode: int = 0o660,
                           group: str = "dialout") -> tuple[int, str, str]:
    """Run the command line as a user who may not open ``path``: as root,
    in a child that drops to nobody, the device given ``mode`` and
    ``group``; otherwise with the device's mode cleared."""
    if os.geteuid() != 0:
        os.chmod(path, 0)
        result = belvan(*argv)
        return result.returncode, result.stdout, result.stderr
    gid = grp.getgrnam(group).gr_gid if group in {g.gr_name for g in grp.getgrall()} else 5
    os.chown(path, 0, gid)
    os.chmod(path, mode)
    nobody = pwd.getpwnam("nobody")
    # The child may not read the interpreter's own files (they may lie under
    # root's home): whatever it will import is imported here.
    from belvan_cli.__main__ import build_parser, main

    build_parser()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 99
        try:
            os.dup2(out_w, 1)
            os.dup2(err_w, 2)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), write_through=True)
            sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), write_through=True)
            status = main(argv)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(out_w)
    os.close(err_w)
    with os.fdopen(out_r) as out, os.fdopen(err_r) as err:
        stdout, stderr = out.read(), err.read()
    _, wait_status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wait_status), stdout, stderr


def udev_advice(path: str, why: str) -> str:
    rule = f'SUBSYSTEM=="tty", KERNEL=="{os.path.basename(os.path.realpath(path))}", GROUP="dialout", MODE="0660"'
    return (f"{why}: a udev rule can give it to the group dialout, this line in "
            f"/etc/udev/rules.d/99-belvan-serial.rules: {rule}, then `sudo udevadm trigger` and sudo adduser nobody "
            "dialout; or ask whoever runs this machine for access")


# (mode and group of the device, the hint to nobody; a function of the path)
PERMISSION_CASES = [
    (0o660, "dialout", lambda path: "join the group that owns the device: sudo adduser nobody dialout, then log in again"),
    (0o600, "root", lambda path: udev_advice(path, "only root may open it (crw------- root:root)")),
    (0o600, "dialout", lambda path: udev_advice(path, "only root may open it (crw------- root:dialout)")),
    (0o660, "root", lambda path: udev_advice(
        path, "only root and the group root may open it (crw-rw---- root:root), and root is no group to join")),
]


@pytest.mark.parametrize("mode, group, hint", PERMISSION_CASES, ids=[f"{c[0]:o} {c[1]}" for c in PERMISSION_CASES])
def test_no_permission_says_what_would_help(mode, group, hint):
    tap = Tap()
    try:
        status, stdout, stderr = run_without_permission(tap.path, ["doctor", "--json", "--device", tap.path],
                                                        mode, group)
        exchange = run_without_permission(tap.path, ["ask-word", "5", "0x10", "--device", tap.path], mode, group)
    finally:
        tap.close()
    findings = {record["check"]: record for record in map(json.loads, stdout.splitlines())}
    access = findings["access"]
    assert (access["status"], status, stderr) == ("fail", 2, "")
    assert access["finding"].startswith("you may not open it (")
    assert list(findings) == ["exists", "access", "holders", "latency"]  # nothing is opened, nothing sent
    (fix,) = access["fix"]
    assert "adduser nobody root" not in fix
    if os.geteuid() == 0:
        assert access["finding"].endswith(f"root:{group})")
        # nobody cannot look into this process, which holds the pty open
        assert findings["holders"]["finding"] == (
            "no other process of yours has it open (other users' processes are hidden)")
        assert fix == hint(tap.path)
    else:  # the user's own device, its mode cleared
        owner = f"{pwd.getpwuid(os.getuid()).pw_name}:{grp.getgrgid(os.stat(tap.path).st_gid).gr_name}"
        assert fix == f"you own the device, but its mode (c--------- {owner}) keeps you out: chmod u+rw {tap.path}"
    exchange_status, _, exchange_err = exchange
    assert exchange_status == 2
    assert exchange_err == f"belvan: {tap.path}: Permission denied\nbelvan: hint: {fix}\n"


# (name, mode, owner's uid, group id, the group's members, the user's uid
# and session groups, how the hint starts)
HINT_CASES = [
    ("the group may, the user is not in it", 0o20660, 0, 20, [], 1000, [1000],
     "join the group that owns the device: sudo adduser ann dialout, then log in again"),
    ("in the group, not in this session", 0o20660, 0, 20, ["ann"], 1000, [1000],
     "you are in the group dialout, but this session started before: log in again"),
    ("in the group, and still refused", 0o20660, 0, 20, ["ann"], 1000, [1000, 20],
     "its mode (crw-rw---- root:dialout) lets you read and write, so something else refuses"),
    ("only the owner may", 0o20600, 0, 20, [], 1000, [1000],
     "only root may open it (crw------- root:dialout): a udev rule"),
    ("the group may only read", 0o20640, 0, 20, [], 1000, [1000],
     "only root may open it (crw-r----- root:dialout): a udev rule"),
    ("the group is root", 0o20660, 0, 0, [], 1000, [1000],
     "only root and the group root may open it (crw-rw---- root:root), and root is no group to join"),
    ("the user's own, mode cleared", 0o20000, 1000, 20, [], 1000, [1000],
     "you own the device, but its mode (c--------- ann:dialout) keeps you out: chmod u+rw /dev/ttyS0"),
    ("the user's own, and still refused", 0o20600, 1000, 20, [], 1000, [1000],
     "its mode (crw------- ann:dialout) lets you read and write"),
]


@pytest.mark.parametrize("name, mode, owner_uid, gid, members, uid, groups, start", HINT_CASES,
                         ids=[c[0] for c in HINT_CASES])
def test_the_permission_hint_follows_the_mode_and_group(name, mode, owner_uid, gid, members, uid, groups, start):
    hint = permission_hint("/dev/ttyS0", mode, owner_uid, {0: "root", 1000: "ann"}[owner_uid], gid,
                           {0: "root", 20: "dialout"}[gid], members, uid=uid, groups=groups, user="ann")
    assert hint.startswith(start)
    assert "adduser ann root" not in hint


# -- Ctrl-C ------------------------------------------------------------------------


def test_findings_come_as_made_and_ctrl_c_keeps_them(demo_bus):
    # Nobody at 6: each ask waits for a late answer, so 1,000 of them take minutes.
    proc = subprocess.Popen([BELVAN, "doctor", "--json", "--no-priority", "--device", demo_bus.path, "--address", "6",
                             "--command", "2", "--count", "1000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=clean_env())
    shown = []
    while not shown or shown[-1]["check"] != "echo":  # said while the doctor is still at work
        shown.append(json.loads(proc.stdout.readline()))
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=ENDING_WAIT)
    shown += map(json.loads, out.splitlines())
    assert (proc.returncode, err) == (130, "belvan: interrupted\n")
    # The latency timer, judged with the round trip, comes as judged without it.
    assert [record["check"] for record in shown] == ["exists", "access", "terminal", "holders", "babble", "echo",
                                                     "latency"]
