"""conform against lines and modules that misbehave beyond the cases'
faults: a line that takes no bytes, an adapter that echoes, answers that
flood the line, reports that cannot be written in the end. Whatever
happens, it ends, with every report of the cases that ended, and its text
stays bounded."""

from __future__ import annotations

import json
import os
import subprocess
import termios
import xml.etree.ElementTree as ET
from collections.abc import Iterator
from pathlib import Path

import fakesys
import pytest
from belvan_sim import NOD, Module, Reply, VirtualBus, crc8, encode_frame
from belvan_sim.demo import DemoProbe
from belvan_wire.terminal import make_raw
from cli_support import BELVAN, ENDING_WAIT, clean_env

DESCRIPTION = Path(__file__).parents[2] / "examples" / "demo-probe.json"


def run(device: str, *args: str) -> tuple[subprocess.CompletedProcess, list[dict]]:
    """conform with --json on ``device``: the process and its records. Every
    line of stdout must be one JSON object, and the last the summary; a run
    that could not go on (status 2) ends with the error's record after it, as
    every subcommand's system error does."""
    result = subprocess.run([BELVAN, "conform", "--device", device, "--address", "5", "--json", *args],
                            capture_output=True, text=True, timeout=ENDING_WAIT, env=clean_env())
    records = [json.loads(line) for line in result.stdout.splitlines()]
    records = without_error_record(result.returncode, records, result.stdout)
    assert records and records[-1]["type"] == "summary", result.stdout
    assert "Traceback" not in result.stderr, result.stderr
    return result, records


def without_error_record(status: int, records: list[dict], stdout: str) -> list[dict]:
    """The records before the error's own, which a status of 2 ends with and
    which says what the summary's error says."""
    if status != 2:
        return records
    assert records and records[-1]["type"] == "error", stdout
    error = records.pop()
    assert records and records[-1]["type"] == "summary" and records[-1]["error"] in error["error"], stdout
    return records


def junit_cases(path: Path) -> list[str]:
    return [case.get("name") for case in ET.parse(path).getroot().findall("testcase")]


@pytest.fixture
def stuck_line() -> Iterator[str]:
    """A terminal whose output is suspended, as by flow control (XOFF, CTS
    held) or a hung adapter: every write would block."""
    master, slave = os.openpty()
    make_raw(slave)
    termios.tcflow(slave, termios.TCOOFF)
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


def test_a_line_that_takes_no_bytes_ends_the_run_with_status_2(stuck_line: str, tmp_path: Path) -> None:
    report = tmp_path / "conform.xml"
    result, records = run(stuck_line, "--case", "quiet-line", "--case", "unknown-id", "--junit", str(report))
    assert result.returncode == 2
    assert "takes no bytes" in result.stderr, result.stderr
    assert [record["case"] for record in records[:-1]] == ["quiet-line"]
    assert "takes no bytes" in records[-1]["error"]
    assert junit_cases(report) == ["quiet-line"]


def test_the_line_hanging_up_still_writes_the_reports(tmp_path: Path) -> None:
    """The cases that ended are in the JUnit report and the summary, as after Ctrl-C."""
    report = tmp_path / "conform.xml"
    bus = VirtualBus([DemoProbe()], turnaround=0.012)
    path = bus.start()
    try:
        process = subprocess.Popen([BELVAN, "conform", "--device", path, "--address", "5", "--json", "--commands",
                                    str(DESCRIPTION), "--count", "1000", "--junit", str(report)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        assert process.stdout is not None
        seen = []
        for line in process.stdout:
            seen.append(json.loads(line))
            if seen[-1]["case"] == "commands":
                break
        bus.close()
        rest, stderr = process.communicate(timeout=ENDING_WAIT)
    finally:
        bus.close()
        if process.poll() is None:
            process.kill()
            process.wait()
    records = seen + [json.loads(line) for line in rest.splitlines()]
    assert process.returncode == 2 and "Traceback" not in stderr
    records = without_error_record(process.returncode, records, rest)
    assert records[-1]["type"] == "summary" and "the line" in records[-1]["error"]
    assert junit_cases(report)[:2] == ["quiet-line", "commands"]


def test_an_adapter_that_echoes_is_no_module_to_judge() -> None:
    """Every request would come back as its own answer: no verdict could be
    true, so none is given."""
    with VirtualBus([DemoProbe()], echo=True) as path:
        result, records = run(path, "--commands", str(DESCRIPTION), "--count", "10")
    assert result.returncode == 2
    assert "echoes" in result.stderr and "echo off" in result.stderr, result.stderr
    assert [record["case"] for record in records[:-1]] == ["quiet-line"]  # it listens only: no echo to hear
    assert "echoes" in records[-1]["error"]


def _content(module: DemoProbe, data: bytes) -> bytes:
    body = bytes(module.header) + bytes(data)
    return body + bytes((crc8(body),))


class FloodProbe(DemoProbe):
    """Answers every ask with its answer sent 300 times over."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(encode_frame(_content(self, answer)) * 300)
        return answer


class HugeProbe(DemoProbe):
    """Answers every ask with 5,700 bytes, then an END."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(bytes(range(1, 0xC0)) * 30 + b"\xc0")
        return answer


@pytest.mark.parametrize("probe", [FloodProbe, HugeProbe])
def test_what_a_flood_shows_stays_short(probe: type[DemoProbe], tmp_path: Path) -> None:
    report = tmp_path / "conform.xml"
    with VirtualBus([probe()], pace=False) as path:  # unpaced: 5,700 bytes take no half second each
        result, records = run(path, "--commands", str(DESCRIPTION), "--count", "5", "--junit", str(report))
    assert result.returncode == 1
    long = {record["case"]: len(record["detail"]) for record in records[:-1] if len(record["detail"]) > 1500}
    assert long == {}
    assert report.stat().st_size < 20000


def test_a_report_that_fails_in_the_end_leaves_the_results_shown(demo_bus: VirtualBus) -> None:
    """/dev/full takes the open and refuses the bytes: the results are out
    before the report's error."""
    result = subprocess.run([BELVAN, "conform", "--device", demo_bus.path, "--address", "5", "--json", "--case",
                             "unknown-id", "--junit", "/dev/full"],
                            capture_output=True, text=True, timeout=ENDING_WAIT, env=clean_env())
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [record["type"] for record in records] == ["case", "summary", "error"], result.stdout
    assert result.returncode == 2 and "/dev/full" in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("waiting", ["b4 c0", "00 00 34 12 5f c0", "c0 c0"])
def test_what_waits_from_before_the_run_is_no_babble(demo_bus: VirtualBus, waiting: str) -> None:
    """An answer that a run cut short by Ctrl-C (or killed) left on the line:
    the next run takes it off, as the link does before each request, and
    judges only what comes while it listens."""
    demo_bus.inject(bytes.fromhex(waiting))
    result, records = run(demo_bus.path, "--commands", str(DESCRIPTION), "--case", "quiet-line", "--case",
                          "unknown-id")
    assert [(record["case"], record["status"]) for record in records[:-1]] == [("quiet-line", "PASS"),
                                                                              ("unknown-id", "PASS")], records
    assert f"waiting from before the run: {waiting}" in records[0]["detail"]
    assert result.returncode == 0


@pytest.mark.parametrize("names", [("same", "same"), ("same", "./same"), ("link", "same")])
def test_one_path_for_both_reports_is_refused_and_nothing_is_made(demo_bus: VirtualBus, tmp_path: Path,
                                                                   names: tuple[str, str]) -> None:
    (tmp_path / "link").symlink_to(tmp_path / "same")
    junit, pcapng = (str(tmp_path / name) for name in names)
    result = subprocess.run([BELVAN, "conform", "--device", demo_bus.path, "--address", "5", "--junit", junit,
                             "--pcapng", pcapng], capture_output=True, text=True, timeout=ENDING_WAIT, env=clean_env())
    assert result.returncode == 2 and "both --junit and --pcapng" in result.stderr, result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["link"]
    assert demo_bus.received() == []


class TrailerProbe(DemoProbe):
    """Answers every ask and command, then sends ``trailer`` right behind."""

    def __init__(self, trailer: bytes) -> None:
        super().__init__()
        self.trailer = trailer

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(encode_frame(_content(self, answer)) + self.trailer)
        if answer is not None:
            return Reply(encode_frame(bytes((int(answer),))) + self.trailer)
        return answer


# Unpaced, the bus hands an answer and what follows it over in one write:
# a loaded machine cannot put a pause between them.
@pytest.mark.parametrize(("probe", "options", "status"), [
    (lambda: TrailerProbe(b"\x87\xc0"), {"pace": False}, "FAIL"),  # a second answer, ACK
    (lambda: TrailerProbe(b"\x55\xaa"), {"pace": False}, "FAIL"),  # bytes without an END
    (FloodProbe, {"pace": False}, "FAIL"),
    (lambda: TrailerProbe(b"\xc0\xc0"), {"pace": False}, "PASS"),  # END bytes alone are no answer
    (DemoProbe, {"double_end": True}, "PASS"),
])
def test_a_module_answers_once(probe, options: dict, status: str) -> None:
    with VirtualBus([probe()], **options) as path:
        result, records = run(path, "--commands", str(DESCRIPTION), "--case", "commands")
    commands = records[0]
    assert commands["status"] == status, commands
    if status == "FAIL":
        assert "more bytes after its answer" in commands["detail"], commands["detail"]


class NoDataProbe(DemoProbe):
    """Has never data ready: NOD to every ask."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        return NOD if isinstance(answer, (bytes, bytearray)) else answer


def test_a_skip_says_why_when_the_asks_never_gave_data() -> None:
    with VirtualBus([NoDataProbe()]) as path:
        _, records = run(path, "--commands", str(DESCRIPTION), "--case", "answer-crc")
    assert records[0]["status"] == "SKIP"
    assert records[0]["detail"].startswith("no data answer came to judge"), records[0]


@pytest.mark.parametrize(("turnaround", "status"), [(0.020, "FAIL"), (0.0, "PASS")])
def test_a_long_answer_fills_the_adapters_packet_before_its_timer(tmp_path: Path, turnaround: float,
                                                                  status: str) -> None:
    """Behind a 16 ms latency timer, an answer of 103 bytes goes to the host
    as soon as its first 62 fill a USB packet, 5.3 ms after its first byte
    at 115200 bit/s: the timer held it that long, not 16 ms. Taking the
    whole timer out would pass a module 20 ms late."""
    module = Module(5, raw={0x40: lambda arguments: bytes(100)})
    description = tmp_path / "block.json"
    description.write_text(json.dumps({"points": [{"name": "block", "operation": "raw", "command": "0x40",
                                                   "min_length": 100, "max_length": 100}]}))
    with VirtualBus([module], latency_timer=0.016, turnaround=turnaround) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=16))
        result = subprocess.run([BELVAN, "conform", "--device", path, "--address", "5", "--json", "--commands",
                                 str(description), "--case", "first-byte", "--count", "10"],
                                capture_output=True, text=True, timeout=ENDING_WAIT, env=env)
    first = json.loads(result.stdout.splitlines()[0])
    assert first["status"] == status, first
    assert "latency timer of 16 ms taken out" in first["detail"]


@pytest.mark.parametrize(("name", "status"), [(b"bus-\x01-\x1b", 0), (b"bus-\xff", 2)])
def test_an_odd_device_name(demo_bus: VirtualBus, tmp_path: Path, name: bytes, status: int) -> None:
    """A link to the bus whose name holds controls, or bytes that are no
    UTF-8: the report stays XML that a CI system reads, or the name is
    refused with a reason."""
    link = os.path.join(os.fsencode(tmp_path), name)
    os.symlink(demo_bus.path, link)
    report = tmp_path / "conform.xml"
    result = subprocess.run([os.fsencode(BELVAN), b"conform", b"--device", link, b"--address", b"5", b"--case",
                             b"unknown-id", b"--junit", os.fsencode(report)],
                            capture_output=True, timeout=ENDING_WAIT, env=clean_env())
    assert result.returncode == status and b"Traceback" not in result.stderr, result.stderr
    if status == 0:
        suite = ET.parse(report).getroot()
        device = suite.find("properties/property[@name='device']").get("value")
        assert device.startswith(str(tmp_path)) and device.isprintable(), device
    else:
        assert b"UTF-8" in result.stderr and demo_bus.received() == []


@pytest.mark.parametrize("json_mode", [True, False])
def test_standard_output_that_takes_nothing(demo_bus: VirtualBus, tmp_path: Path, json_mode: bool) -> None:
    """stdout on a full disk: status 2 with the reason, not a traceback's 1,
    which would read as a case that failed; the JUnit report is written."""
    report = tmp_path / "conform.xml"
    with open("/dev/full", "w") as full:
        result = subprocess.run([BELVAN, "conform", "--device", demo_bus.path, "--address", "5", "--case",
                                 "unknown-id", "--junit", str(report), *(["--json"] if json_mode else [])],
                                stdout=full, stderr=subprocess.PIPE, text=True, timeout=ENDING_WAIT, env=clean_env())
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("belvan: standard output: No space left on device"), result.stderr
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr
    assert junit_cases(report) == ["unknown-id"]


@pytest.mark.parametrize("case", ["argument-escapes", "answer-escapes"])
def test_a_read_back_point_too_short_for_both_escapes_tests_nothing(demo_bus: VirtualBus, tmp_path: Path,
                                                                     case: str) -> None:
    """A point that reads back one byte cannot carry 0xc0 and 0xdb: the
    case has nothing to send, rather than pass on one of them."""
    description = tmp_path / "short.json"
    description.write_text(json.dumps({
        "points": [{"name": "label", "operation": "data", "command": "0x03", "max_length": 1}],
        "commands": [{"name": "label", "operation": "data", "max_length": 16, "read_back": "label"}]}))
    _, records = run(demo_bus.path, "--commands", str(description), "--case", case)
    assert records[0]["status"] == "SKIP", records[0]


def test_a_reader_that_goes_away_still_gets_the_junit_report(demo_bus: VirtualBus, tmp_path: Path) -> None:
    """`belvan conform --json --junit conform.xml | head -1`: the run ends
    quietly when the pipe closes, as every subcommand does, and the report
    holds the cases that ended."""
    report = tmp_path / "conform.xml"
    process = subprocess.Popen([BELVAN, "conform", "--device", demo_bus.path, "--address", "5", "--json",
                                "--commands", str(DESCRIPTION), "--junit", str(report)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    assert process.stdout is not None and process.stderr is not None
    assert json.loads(process.stdout.readline())["case"] == "quiet-line"
    process.stdout.close()
    try:
        stderr = process.stderr.read()
        process.wait(timeout=ENDING_WAIT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0 and stderr == b"", stderr
    assert junit_cases(report)[0] == "quiet-line"


class SlowDataProbe(DemoProbe):
    """Sends every data answer 150 ms after the request: later than any case waits."""

    def handle(self, request: bytes):
        answer = super().handle(request)
        if isinstance(answer, (bytes, bytearray)):
            return Reply(encode_frame(_content(self, answer)), delay=0.15)
        return answer


def test_an_answer_later_than_any_wait_is_not_the_next_requests() -> None:
    """Each late answer comes while the next request waits: taken for its
    answer, it made the probe answer other addresses, and a bad CRC."""
    with VirtualBus([SlowDataProbe()]) as path:
        _, records = run(path, "--commands", str(DESCRIPTION), "--count", "5")
    cases = {record["case"]: record for record in records[:-1]}
    for case in ("bad-crc", "truncated", "over-long", "garbage"):
        assert "got a data answer" not in cases[case]["detail"], cases[case]
    assert cases["other-address"]["status"] == "PASS", cases["other-address"]
    assert "after 100 ms" in cases["commands"]["detail"], cases["commands"]
