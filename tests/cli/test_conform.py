"""conform: the demo probe passes every case; each broken probe fails the
case that names its fault and passes the others; the reports; and the
tool's own inputs attacked."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections.abc import Callable, Iterator
from pathlib import Path

import fakesys
import pytest
from hypothesis import given
from hypothesis import strategies as st
from belvan_cli.conform import CASE_NAMES, Heard
from belvan_sim import ACK, ACW, Firmware, Module, Reply, VirtualBus, encode_frame
from belvan_sim.demo import DemoProbe
from cli_support import BELVAN, ENDING_WAIT, belvan, clean_env
from faulty_probes import MORE_VARIANTS, VARIANTS

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "device"))
from firmware import build_firmware  # noqa: E402  (tests/device: the example firmware's host builds)

DESCRIPTION = Path(__file__).parents[2] / "examples" / "demo-probe.json"

# Each broken probe, and the one case it must fail; every other case passes.
BROKEN = [
    ("late", "first-byte"),
    ("crc", "answer-crc"),
    ("escape", "answer-escapes"),
    ("address", "other-address"),
    ("badcrc_data", "bad-crc"),
]

# What a run without a description cannot check, and says so.
NEEDS_DESCRIPTION = {"commands", "argument-escapes", "answer-crc", "answer-escapes", "busy-retry"}

Start = Callable[[str | None], str]


# The kinds of module that play the probe and its broken variants: the
# virtual bus's Python model of it, and the example firmware's host builds
# of the same variants (tests/device/firmware.py), each made of the module
# library and the probe's own sources.
KINDS = ["python", "firmware"]


@pytest.fixture(scope="session")
def firmware_builds(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("firmware")


@pytest.fixture(params=KINDS)
def probe_device(request: pytest.FixtureRequest, firmware_builds: Path) -> Iterator[Start]:
    """``start(variant)``: the demo probe (None) or one of its broken
    variants alone on a running virtual bus; its device path. One param
    per kind of module: the virtual bus's Python model of the probe, and
    whatever else builds the same variants (the firmware) beside it."""
    kind = request.param
    with contextlib.ExitStack() as stack:

        def start(variant: str | None) -> str:
            if kind == "firmware":
                module: Module | Firmware = Firmware(build_firmware(variant, firmware_builds))
            else:
                module = DemoProbe() if variant is None else VARIANTS[variant]()
            return stack.enter_context(VirtualBus([module]))

        yield start


def conform(device: str, *args: str) -> tuple[int, dict[str, dict], dict, str]:
    """Run conform with --json: the exit status, the cases by name, the
    summary and stderr."""
    result = belvan("conform", "--device", device, "--address", "5", "--json", *args)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    cases = {record["case"]: record for record in records if record["type"] == "case"}
    summary = next((record for record in records if record["type"] == "summary"), {})
    return result.returncode, cases, summary, result.stderr


def statuses(cases: dict[str, dict]) -> dict[str, str]:
    return {name: case["status"] for name, case in cases.items()}


def read_junit(path: Path) -> dict[str, tuple[str, str]]:
    """The JUnit report as CI systems read it: per test case, its outcome
    (passed, failure, skipped) and the text given with it."""
    suite = ET.parse(path).getroot()
    assert suite.tag == "testsuite"
    cases = suite.findall("testcase")
    assert int(suite.get("tests")) == len(cases)
    found = {}
    for case in cases:
        assert case.get("classname") == "belvan.conform.0x05"
        assert float(case.get("time")) >= 0
        failure, skipped = case.find("failure"), case.find("skipped")
        if failure is not None:
            found[case.get("name")] = ("failure", failure.get("message"))
        elif skipped is not None:
            found[case.get("name")] = ("skipped", skipped.get("message"))
        else:
            found[case.get("name")] = ("passed", case.findtext("system-out"))
    assert int(suite.get("failures")) == sum(outcome == "failure" for outcome, _ in found.values())
    assert int(suite.get("skipped")) == sum(outcome == "skipped" for outcome, _ in found.values())
    assert suite.get("errors") == "0"
    return found


def test_the_demo_probe_passes_every_case(probe_device: Start, tmp_path: Path) -> None:
    device = probe_device(None)
    status, cases, summary, stderr = conform(device, "--commands", str(DESCRIPTION), "--junit",
                                             str(tmp_path / "conform.xml"), "--pcapng", str(tmp_path / "captures"))
    assert statuses(cases) == dict.fromkeys(CASE_NAMES, "PASS"), cases
    assert (status, stderr) == (0, "")
    assert summary["passed"] == len(CASE_NAMES) and not summary["interrupted"]
    junit = read_junit(tmp_path / "conform.xml")
    assert {name: outcome for name, (outcome, _) in junit.items()} == dict.fromkeys(CASE_NAMES, "passed")
    assert junit["busy-retry"][1] == cases["busy-retry"]["detail"]
    captures = sorted(path.name for path in (tmp_path / "captures").iterdir())
    assert captures == [f"{number:02d}-{name}.pcapng" for number, name in enumerate(CASE_NAMES, 1)]


@pytest.mark.parametrize(("variant", "case"), BROKEN)
def test_a_broken_probe_fails_the_case_of_its_fault(probe_device: Start, tmp_path: Path, variant: str,
                                                     case: str) -> None:
    device = probe_device(variant)
    status, cases, _, _ = conform(device, "--commands", str(DESCRIPTION), "--junit", str(tmp_path / "conform.xml"))
    expected = dict.fromkeys(CASE_NAMES, "PASS") | {case: "FAIL"}
    assert statuses(cases) == expected, {name: found["detail"] for name, found in cases.items()
                                         if found["status"] != expected[name]}
    assert status == 1
    junit = read_junit(tmp_path / "conform.xml")
    assert junit[case] == ("failure", cases[case]["detail"][:200])


TIMING_CASES = {"first-byte", "answer-pause"}


@pytest.mark.parametrize(("options", "failed"), [
    ({"turnaround": 0.007}, set()),  # 3 ms to spare
    ({"turnaround": 0.012}, {"first-byte"}),
    ({"pause": 0.007, "pause_at": 3}, set()),
    ({"pause": 0.012, "pause_at": 3}, {"answer-pause"}),  # inside data answers; signals are shorter
])
def test_the_timing_rules_from_both_sides(options: dict, failed: set[str]) -> None:
    with VirtualBus([DemoProbe()], **options) as path:
        status, cases, _, _ = conform(path, "--commands", str(DESCRIPTION), "--count", "10")
    assert statuses(cases) == dict.fromkeys(CASE_NAMES, "PASS") | dict.fromkeys(failed, "FAIL"), cases
    assert status == (1 if failed else 0)


@pytest.mark.parametrize(("sysfs", "status"), [(True, "PASS"), (False, "FAIL")])
def test_the_adapters_latency_timer_is_taken_out(tmp_path: Path, sysfs: bool, status: str) -> None:
    """An adapter that holds every answer back 16 ms: with its timer known
    (sysfs, as doctor reads it), the module's own time is in the rule."""
    with VirtualBus([DemoProbe()], latency_timer=0.016) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=16)) if sysfs else None
        result = belvan("conform", "--device", path, "--address", "5", "--json", "--commands", str(DESCRIPTION),
                        "--case", "first-byte", "--count", "10", env=env)
    first = json.loads(result.stdout.splitlines()[0])
    assert first["status"] == status, first
    assert ("latency timer of 16 ms taken out" in first["detail"]) == sysfs


@pytest.mark.parametrize(("busy_first", "retries", "status"), [(2, 2, "PASS"), (3, 2, "FAIL"), (1, 0, "PASS")])
def test_busy_commands_are_tried_again_as_often_as_described(tmp_path: Path, busy_first: int, retries: int,
                                                              status: str) -> None:
    """A command that answers ACW ``busy_first`` times, then ACK; the
    description allows ``busy_retries`` tries after ACW (at least one)."""

    class Busy(Module):
        def __init__(self) -> None:
            super().__init__(5, commands={0x30: self.start})
            self.left = busy_first

        def start(self):
            self.left -= 1
            return ACW if self.left >= 0 else ACK

    description = tmp_path / "busy.json"
    description.write_text(json.dumps({"commands": [{"name": "start", "operation": "simple", "command": 0x30,
                                                     "busy_retries": retries, "busy_retry_delay": 0}]}))
    with VirtualBus([Busy()]) as path:
        _, cases, _, _ = conform(path, "--commands", str(description), "--case", "busy-retry")
    assert cases["busy-retry"]["status"] == status, cases["busy-retry"]
    if status == "FAIL":
        assert cases["busy-retry"]["detail"] == f"start: still ACW after {retries} tries"


@pytest.mark.parametrize(("variant", "case", "detail"), [
    ("esc", "answer-escapes", "an ESC inside the answer was not escaped"),
    ("argument_lost", "argument-escapes", "gain 0xc0 (sent 05 21 db dc 35 c0): silence, as if its CRC failed"),
    ("label_end_lost", "argument-escapes", "label c0 db c0 55 db: label read back db 55 db"),
])
def test_escapes_lost_on_either_side(variant: str, case: str, detail: str) -> None:
    with VirtualBus([MORE_VARIANTS[variant]()]) as path:
        status, cases, _, _ = conform(path, "--commands", str(DESCRIPTION), "--count", "10")
    assert statuses(cases) == dict.fromkeys(CASE_NAMES, "PASS") | {case: "FAIL"}, cases[case]
    assert detail in cases[case]["detail"]
    assert status == 1


@pytest.mark.parametrize("address", [0xC0, 0xDB])
def test_a_probe_at_an_address_that_needs_escapes(address: int) -> None:
    with VirtualBus([DemoProbe(address)]) as path:
        result = belvan("conform", "--device", path, "--address", hex(address), "--json", "--commands",
                        str(DESCRIPTION), "--count", "10")
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert {record["case"]: record["status"] for record in records[:-1]} == dict.fromkeys(CASE_NAMES, "PASS")
    assert result.returncode == 0


def test_a_description_that_names_every_id(tmp_path: Path) -> None:
    """No id is left for ACN: unknown-id is skipped, and a command stands in for the good request."""
    commands = [{"name": f"c{n}", "operation": "simple", "command": n} for n in range(256)]
    description = tmp_path / "all.json"
    description.write_text(json.dumps({"commands": commands}))
    with VirtualBus([Module(5, commands=dict.fromkeys(range(256), ACK))]) as path:
        status, cases, _, _ = conform(path, "--commands", str(description), "--case", "unknown-id",
                                      "--case", "bad-crc")
    assert statuses(cases) == {"unknown-id": "SKIP", "bad-crc": "PASS"}
    assert "(05 00 " in cases["bad-crc"]["detail"] and status == 0


def heard(wire: str) -> Heard:
    return Heard(b"", 0.0, [(0.0, bytes.fromhex(wire))])


@pytest.mark.parametrize(("wire", "meant", "link"), [
    ("00 00 db dc db dd 41 c0", "00 00 c0 db 41", "00 00 c0 db 41"),  # escaped right: the same both ways
    ("00 00 c0 db dd 41 c0", "00 00 c0 db 41", "00 00"),  # END not escaped: the link sees two frames
    ("00 00 db dc db 41 c0", "00 00 c0 db 41", "00 00 c0 41"),  # ESC not escaped: the link drops it
    ("db db dc c0", "db c0", "c0"),
    ("00 db c0", "00 db", "00"),
    ("c0 c0 01 02 c0 c0", "01 02", "01 02"),  # END bytes around a frame are no content
])
def test_what_a_module_meant_to_send(wire: str, meant: str, link: str) -> None:
    assert heard(wire).lenient_content() == bytes.fromhex(meant)
    assert heard(wire).answer == bytes.fromhex(link)


@given(st.binary(min_size=1, max_size=40))
def test_a_right_answer_means_what_the_link_decodes(content: bytes) -> None:
    assert heard(encode_frame(content).hex()).lenient_content() == content
    unescaped_end = content.replace(b"\xdb", b"\xdb\xdd") + b"\xc0"
    # A content of END bytes alone sent unescaped is no frame at all: no content.
    assert heard(unescaped_end.hex()).lenient_content() == (content.strip(b"\xc0") or None)


def test_without_a_description_it_says_what_each_case_needs(demo_bus: VirtualBus) -> None:
    status, cases, summary, _ = conform(demo_bus.path, "--count", "10")
    assert statuses(cases) == {name: "SKIP" if name in NEEDS_DESCRIPTION else "PASS" for name in CASE_NAMES}
    assert status == 0
    assert "needs" in cases["commands"]["detail"] and "--commands" in cases["commands"]["detail"]
    assert "(05 ff 4d)" in cases["bad-crc"]["detail"]  # the unknown id stands in for an ask


def test_cases_that_report_what_came_instead(demo_bus: VirtualBus, tmp_path: Path) -> None:
    """A description that is wrong about the probe: each case says what came."""
    wrong = {"points": [{"name": "counter", "operation": "long", "command": 0x10}],
             "commands": [{"name": "trigger", "operation": "simple", "command": 0x30}],
             "unused_command": 0x02}
    path = tmp_path / "wrong.json"
    path.write_text(json.dumps(wrong))
    status, cases, _, _ = conform(demo_bus.path, "--commands", str(path), "--case", "commands",
                                  "--case", "unknown-id")
    assert status == 1
    assert "2 data byte(s) where 3 belong" in cases["commands"]["detail"]
    assert "answered data of 1 byte(s)" in cases["unknown-id"]["detail"]


def test_a_module_that_never_answers(tmp_path: Path) -> None:
    with VirtualBus([]) as path:
        status, cases, _, _ = conform(path, "--commands", str(DESCRIPTION), "--count", "50")
    quiet = {"quiet-line", "other-address"}  # silence is what they ask for
    skipped = {"busy-retry", "answer-crc", "answer-escapes"}
    assert statuses(cases) == {name: "PASS" if name in quiet else "SKIP" if name in skipped else "FAIL"
                               for name in CASE_NAMES}
    assert status == 1
    assert cases["first-byte"]["detail"] == "no answer to 5 asks"  # it gives up, rather than wait 50 times


def test_an_answer_that_never_ends(tmp_path: Path) -> None:
    """Bytes without an END, more than any frame holds: no answer, and the
    run ends without waiting on each of its asks."""
    description = tmp_path / "probe.json"
    description.write_text(json.dumps({"points": [{"name": "status", "operation": "byte", "command": 2}]}))
    with VirtualBus([Module(5, ask_bytes={2: Reply(bytes(range(1, 0xC0)) * 12)})]) as path:
        status, cases, _, _ = conform(path, "--commands", str(description))
    assert status == 1
    assert "bytes without an END" in cases["commands"]["detail"]
    assert cases["first-byte"]["detail"] == "no answer to 5 asks"
    assert cases["back-to-back"]["detail"].startswith("5 of the first 5 back-to-back requests")


def test_the_line_hanging_up_ends_it_with_status_2() -> None:
    bus = VirtualBus([VARIANTS["late"]()])
    path = bus.start()
    try:
        process = subprocess.Popen([BELVAN, "conform", "--device", path, "--address", "5", "--json", "--commands",
                                    str(DESCRIPTION), "--count", "1000"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        assert process.stdout is not None
        for line in process.stdout:
            if json.loads(line)["case"] == "commands":
                break
        bus.close()  # the pseudo-terminal goes, as an unplugged adapter does
        _, stderr = process.communicate(timeout=ENDING_WAIT)
    finally:
        bus.close()
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 2
    assert stderr.startswith("belvan: the line") and "was the adapter unplugged?" in stderr
    assert "Traceback" not in stderr


@pytest.mark.parametrize("babble", [{"babble": 0.002}, {"stream_hz": "100"}])
def test_a_babbling_line_fails_the_quiet_case_and_nothing_else_runs(babble: dict) -> None:
    """END bytes every 2 ms, or the probe's stream of frames, started before the run."""
    options = dict(babble)
    stream_hz = options.pop("stream_hz", None)
    with VirtualBus([DemoProbe()], **options) as path:
        if stream_hz is not None:
            assert belvan("send-word", "--device", path, "5", "0x22", stream_hz).returncode == 0
        status, cases, _, _ = conform(path, "--commands", str(DESCRIPTION))
    assert status == 1
    assert cases["quiet-line"]["status"] == "FAIL" and "while nobody asked" in cases["quiet-line"]["detail"]
    assert statuses(cases) == dict.fromkeys(CASE_NAMES, "SKIP") | {"quiet-line": "FAIL"}
    assert "babbles" in cases["commands"]["detail"]


def test_ctrl_c_ends_with_the_cases_so_far(tmp_path: Path) -> None:
    report = tmp_path / "conform.xml"
    with VirtualBus([VARIANTS["late"]()]) as path:
        process = subprocess.Popen(
            [BELVAN, "conform", "--device", path, "--address", "5", "--json", "--commands", str(DESCRIPTION),
             "--junit", str(report), "--count", "1000"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
        try:
            assert process.stdout is not None
            seen = []
            for line in process.stdout:  # the late probe keeps it in the timing case for many seconds
                seen.append(json.loads(line))
                if seen[-1]["case"] == "commands":
                    break
            process.send_signal(signal.SIGINT)
            rest, stderr = process.communicate(timeout=ENDING_WAIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    records = seen + [json.loads(line) for line in rest.splitlines()]
    assert process.returncode == 130
    assert [record.get("case") for record in records if record["type"] == "case"] == ["quiet-line", "commands"]
    assert records[-1]["type"] == "summary" and records[-1]["interrupted"] is True
    assert "interrupted after 2 of" in stderr and "Traceback" not in stderr
    assert list(read_junit(report)) == ["quiet-line", "commands"]


@pytest.mark.parametrize(("args", "message"), [
    (["--address", "256"], "out of range"),
    (["--address", "5", "--case", "everything"], "invalid choice"),
    (["--address", "5", "--count", "0"], "out of range"),
    (["--address", "5", "--commands", "/nonexistent/probe.json"], "cannot read it"),
    (["--address", "5", "--via", "/tmp/socket"], "unrecognized arguments"),
])
def test_bad_arguments_are_refused_before_anything_is_sent(demo_bus: VirtualBus, args: list[str],
                                                           message: str) -> None:
    result = belvan("conform", "--device", demo_bus.path, *args)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert result.stdout == ""
    assert demo_bus.received() == []


def test_reports_that_cannot_be_written_stop_it_before_the_line(demo_bus: VirtualBus, tmp_path: Path) -> None:
    a_file = tmp_path / "file"
    a_file.write_text("")
    for args in (["--pcapng", str(a_file)], ["--junit", str(tmp_path)], ["--junit", "/nonexistent/conform.xml"]):
        result = belvan("conform", "--device", demo_bus.path, "--address", "5", *args)
        assert result.returncode == 2 and "belvan: " in result.stderr, (args, result.stderr)
    assert demo_bus.received() == []


@pytest.mark.parametrize("device", ["/nonexistent/ttyUSB9", "/dev/null", os.devnull + "/not"])
def test_a_device_that_cannot_be_used(device: str) -> None:
    result = belvan("conform", "--device", device, "--address", "5")
    assert result.returncode == 2 and result.stderr.startswith("belvan: "), result.stderr
    assert "Traceback" not in result.stderr


def test_the_help_lists_every_case() -> None:
    result = belvan("conform", "--help")
    assert result.returncode == 0
    for name in CASE_NAMES:
        assert f"  {name} " in result.stdout
