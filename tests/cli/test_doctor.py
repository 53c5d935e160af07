"""doctor: each finding, with the virtual bus and a faked sysfs standing in
for the adapter, and the exit status that sums them up."""

from __future__ import annotations

import grp
import io
import json
import os
import pwd
import sys
import traceback
from pathlib import Path

import fakesys
import pytest
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from cli_support import Tap, belvan, clean_env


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


def test_a_healthy_virtual_bus(demo_bus):
    status, findings = doctor("--device", demo_bus.path, "--unused", "0x7e", "--address", "5", "--command", "2",
                              "--count", "5")
    assert statuses(findings) == {"exists": "ok", "access": "ok", "terminal": "ok", "holders": "note",
                                  "latency": "note", "echo": "ok", "round-trip": "ok"}
    assert findings["holders"]["finding"].startswith("a pseudo-terminal, also open in ")
    assert f"(pid {demo_bus.pid})" in findings["holders"]["finding"]
    assert findings["echo"]["finding"] == "no echo: a request to the unused address 0x7e met silence"
    assert findings["round-trip"]["finding"].startswith("module 0x05 answered 5 of 5 asks (data 5): round trip median ")
    assert status == 0


def test_without_the_optional_checks_it_says_how_to_make_them(demo_bus):
    status, findings = doctor("--device", demo_bus.path)
    assert (findings["echo"]["status"], findings["round-trip"]["status"]) == ("note", "note")
    assert "--unused" in findings["echo"]["finding"] and "--address" in findings["round-trip"]["finding"]
    assert status == 0
    assert demo_bus.received() == []  # nothing was sent


def test_an_echoing_adapter():
    with VirtualBus(demo_modules(), echo=True) as path:
        status, findings = doctor("--device", path, "--unused", "0x7e")
    assert findings["echo"]["status"] == "warn"
    assert findings["echo"]["finding"].startswith("the adapter echoes: a request to the unused address 0x7e came back")
    assert "echo off" in findings["echo"]["fix"][0]
    assert status == 1


def test_an_unused_address_that_answers(demo_bus):
    status, findings = doctor("--device", demo_bus.path, "--unused", "5")
    assert findings["echo"] == {"status": "warn", "finding": "something answered the unused address 0x05 (ACN): is it unused?",
                                "fix": ["name an address that no module uses with --unused"]}
    assert status == 1


def test_a_module_that_does_not_answer(demo_bus):
    status, findings = doctor("--device", demo_bus.path, "--address", "6", "--command", "2", "--count", "3")
    assert findings["round-trip"]["status"] == "warn"
    assert findings["round-trip"]["finding"] == "module 0x06 did not answer any of 3 asks (DSC)"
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
    assert finding["finding"].startswith("module 0x05 answered 3 of 3 asks too late: the first byte came ")
    # Late is always possible on a loaded machine, early never.
    assert float(finding["finding"].split(" came ")[1].split(" ms")[0]) >= held_ms
    assert "latency timer" in finding["fix"][0]
    assert status == 1


def test_a_latency_timer_of_1_ms_is_no_trouble():
    with VirtualBus(demo_modules(), latency_timer=0.001) as path:
        status, findings = doctor("--device", path, "--address", "5", "--command", "2", "--count", "3")
    assert findings["round-trip"]["status"] == "ok"
    assert findings["round-trip"]["finding"].startswith("module 0x05 answered 3 of 3 asks (data 3)")
    assert status == 0


@pytest.fixture
def adapter(tmp_path):
    """A pseudo-terminal that a faked sysfs presents as the USB adapter
    ttyUSB0; nobody else holds it open. Gives (path, sysfs builder)."""
    tap = Tap()
    os.close(tap.slave)  # the master keeps it alive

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


def test_silence_says_little_about_an_echo_while_the_latency_timer_is_high(tmp_path):
    with VirtualBus(demo_modules()) as path:
        env = clean_env(**fakesys.build(tmp_path, usb_dev=fakesys.dev_number(path), latency=16))
        status, findings = doctor("--device", path, "--unused", "0x7e", env=env)
    assert findings["echo"]["status"] == "note"
    assert "says little while the latency timer holds bytes back" in findings["echo"]["finding"]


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


def run_without_permission(path: str, argv: list[str]) -> tuple[int, str, str]:
    """Run the command line as a user who may not open ``path``: as root,
    in a child that drops to nobody; otherwise with the device's mode cleared."""
    if os.geteuid() != 0:
        os.chmod(path, 0)
        result = belvan(*argv)
        return result.returncode, result.stdout, result.stderr
    group = grp.getgrnam("dialout").gr_gid if "dialout" in {g.gr_name for g in grp.getgrall()} else 5
    os.chown(path, 0, group)
    os.chmod(path, 0o660)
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


def test_no_permission_names_the_group_to_join():
    tap = Tap()
    try:
        status, stdout, stderr = run_without_permission(tap.path, ["doctor", "--json", "--device", tap.path])
        exchange = run_without_permission(tap.path, ["ask-word", "5", "0x10", "--device", tap.path])
    finally:
        tap.close()
    findings = {record["check"]: record for record in map(json.loads, stdout.splitlines())}
    access = findings["access"]
    assert (access["status"], status, stderr) == ("fail", 2, "")
    assert access["finding"].startswith("you may not open it (")
    assert list(findings) == ["exists", "access", "holders", "latency"]  # nothing is opened, nothing sent
    (fix,) = access["fix"]
    assert fix.startswith(("join the group that owns the device: sudo adduser ", "you are in the group ",
                           "the device's group "))
    if os.geteuid() == 0:
        assert access["finding"].endswith("root:dialout)")
        # nobody cannot look into this process, which holds the pty open
        assert findings["holders"]["finding"] == (
            "no other process of yours has it open (other users' processes are hidden)")
        assert fix == "join the group that owns the device: sudo adduser nobody dialout, then log in again"
    exchange_status, _, exchange_err = exchange
    assert exchange_status == 2
    assert exchange_err == f"belvan: {tap.path}: Permission denied\nbelvan: hint: {fix}\n"
