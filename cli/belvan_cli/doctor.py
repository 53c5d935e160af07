"""``belvan doctor``: checks a device and says what to fix."""

from __future__ import annotations

import errno
import grp
import os
import pwd
import select
import stat
import statistics
import time
from dataclasses import dataclass, field

import belvan

from .common import (
    EXIT_FAILURE,
    EXIT_OK,
    EXIT_REFUSED,
    SILENCE_S,
    Failure,
    Interrupts,
    group_hint,
    open_bus,
    system_failure,
)
from .output import Output, hex_text
from .sysfs import Port, holders, is_pty, port_of

ECHO_PROBE = bytes((0x00, 0x45, 0x43))  # command 0, two argument bytes the echo brings back
BUDGET_MS = round(SILENCE_S * 1000)
UDEV_FILE = "/etc/udev/rules.d/99-belvan-latency.rules"
STATUSES = ("ok", "note", "warn", "fail")
LATE_WAIT_S = 0.25  # after a DSC, how long an answer may still come to count as late
SETTLE_S = 0.02  # a late answer is over once the line has been quiet this long


@dataclass
class Finding:
    check: str
    status: str  # ok, note, warn or fail
    text: str
    fix: list[str] = field(default_factory=list)


def _owner(info: os.stat_result) -> str:
    try:
        user = pwd.getpwuid(info.st_uid).pw_name
    except KeyError:
        user = str(info.st_uid)
    try:
        group = grp.getgrgid(info.st_gid).gr_name
    except KeyError:
        group = str(info.st_gid)
    return f"{stat.filemode(info.st_mode)} {user}:{group}"


def check_exists(path: str) -> tuple[Finding, os.stat_result | None]:
    try:
        info = os.stat(path)
    except FileNotFoundError:
        where = f"{path} is a link to {os.readlink(path)}, which does not exist" if os.path.islink(path) else f"{path} does not exist"
        return Finding("exists", "fail", where, [
            "plug the adapter in; `belvan ports` lists the serial devices and their /dev/serial/by-id/ names"]), None
    except OSError as exc:
        return Finding("exists", "fail", f"{path}: {exc.strerror}"), None
    real = os.path.realpath(path)
    shown = f"{path} -> {real}" if real != os.path.abspath(path) else path
    if not stat.S_ISCHR(info.st_mode):
        return Finding("exists", "fail", f"{shown} is no terminal: it is not a character device", [
            "give the serial device of the adapter (e.g. /dev/ttyUSB0); `belvan ports` lists them"]), None
    return Finding("exists", "ok", f"{shown} exists (character device {os.major(info.st_rdev)}:{os.minor(info.st_rdev)})"), info


def check_access(path: str, info: os.stat_result) -> list[Finding]:
    """Whether we may open it read-write, and whether it is a terminal."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as exc:
        if exc.errno == errno.EACCES:
            return [Finding("access", "fail", f"you may not open it ({_owner(info)})", [group_hint(path)])]
        if exc.errno == errno.EBUSY:
            return [Finding("access", "fail", "it is busy: another program opened it for itself alone",
                            ["close that program (see below; `fuser -v` also names it)"])]
        return [Finding("access", "fail", f"it cannot be opened: {exc.strerror}",
                        ["is the adapter plugged in? `belvan ports` lists the serial devices"])]
    try:
        terminal = os.isatty(fd)
    finally:
        os.close(fd)
    findings = [Finding("access", "ok", f"you may open it ({_owner(info)})")]
    if terminal:
        findings.append(Finding("terminal", "ok", "it is a terminal"))
    else:
        findings.append(Finding("terminal", "fail", "it is no terminal", [
            "give the serial device of the adapter (e.g. /dev/ttyUSB0); `belvan ports` lists them"]))
    return findings


def check_holders(path: str) -> Finding:
    others, hidden = holders(path)
    if not others:
        if hidden:
            return Finding("holders", "ok", "no other process of yours has it open (other users' processes are hidden)")
        return Finding("holders", "ok", "no other process has it open")
    names = ", ".join(f"{holder.command} (pid {holder.pid})" for holder in others)
    if is_pty(path):
        return Finding("holders", "note", f"a pseudo-terminal, also open in {names}: whatever serves it")
    return Finding("holders", "warn", f"also open in {names}", [
        "close that program: two programs on one line take each other's bytes"])


def udev_rule(port: Port) -> str:
    match = f'ATTRS{{idVendor}}=="{port.usb.vendor_id}", ATTRS{{idProduct}}=="{port.usb.product_id}", ' if port.usb else ""
    return f'ACTION=="add", SUBSYSTEM=="usb-serial", {match}ATTR{{latency_timer}}="1"'


def check_latency(path: str) -> Finding:
    port = port_of(path)
    if port is None or port.latency_timer_ms is None:
        if is_pty(path):
            return Finding("latency", "note", "a pseudo-terminal: no adapter, so no latency timer")
        if port is not None and port.usb is not None:
            return Finding("latency", "note", f"{port.name}: a USB adapter without a latency timer setting")
        return Finding("latency", "note", "not a USB serial adapter: no latency timer")
    timer = port.latency_timer_ms
    fix = [
        f"echo 1 | sudo tee {port.latency_timer_path}",
        f"for every plug-in, this line in {UDEV_FILE}: {udev_rule(port)}",
    ]
    if timer >= BUDGET_MS:
        return Finding("latency", "warn", f"{port.name}: latency timer {timer} ms: the adapter holds received bytes "
                       f"back that long, beyond the link's {BUDGET_MS} ms, so answers end as DSC", fix)
    if timer > 1:
        return Finding("latency", "note", f"{port.name}: latency timer {timer} ms: within the link's {BUDGET_MS} ms, "
                       f"but every answer may wait that long", fix)
    return Finding("latency", "ok", f"{port.name}: latency timer {timer} ms")


def _ask(bus: belvan.RS485, request: bytes, path: str, interrupts: Interrupts) -> tuple[str, bytes | None, float]:
    """("data", bytes, seconds) or (signal, None, seconds)."""
    start = time.perf_counter()
    try:
        data = bus.askRaw(request)
        return "data", data, time.perf_counter() - start
    except belvan.ErrSignal as exc:
        return str(exc), None, time.perf_counter() - start
    except belvan.ErrFatal as exc:
        interrupts.check(exc)
        raise system_failure(exc, path) from None


def check_echo(bus: belvan.RS485, path: str, interrupts: Interrupts, unused: int, latency: Finding) -> Finding:
    kind, data, _ = _ask(bus, bytes((unused,)) + ECHO_PROBE, path, interrupts)
    where = f"the unused address 0x{unused:02x}"
    if kind == "data" and data == ECHO_PROBE[1:]:
        return Finding("echo", "warn", f"the adapter echoes: a request to {where} came back, and the link takes "
                       "every echo for the answer", ["switch the adapter's echo off (a jumper or setting, often called "
                                                     "local echo or receiver enable)"])
    if kind == "DSC":
        if latency.status == "warn":
            return Finding("echo", "note", f"a request to {where} met silence, which says little while the "
                           "latency timer holds bytes back")
        return Finding("echo", "ok", f"no echo: a request to {where} met silence")
    got = f"data {hex_text(data)}" if data else ("data, 0 bytes" if kind == "data" else kind)
    return Finding("echo", "warn", f"something answered {where} ({got}): is it unused?",
                   ["name an address that no module uses with --unused"])


def _late_answer(listener: int, since: float) -> float | None:
    """After a DSC: seconds from `since` to the first byte of an answer that
    came after the link had given up, or None when the line stayed quiet.
    What arrives is read here, so that it cannot pass for the next answer."""
    first = None
    poller = select.poll()
    poller.register(listener, select.POLLIN)
    deadline = time.perf_counter() + LATE_WAIT_S
    while (left := deadline - time.perf_counter()) > 0:
        if not poller.poll(max(1, round(left * 1000))):
            break
        try:
            if not os.read(listener, 4096):
                break
        except BlockingIOError:
            continue
        if first is None:
            first = time.perf_counter() - since
            deadline = time.perf_counter() + SETTLE_S  # the rest of that answer
    return first


def check_round_trip(
    bus: belvan.RS485, path: str, interrupts: Interrupts, address: int, command: int, count: int
) -> Finding:
    outcomes: dict[str, int] = {}
    rtts = []
    late = []
    # A second, read-only descriptor on the line: after a DSC it shows whether
    # the answer came after all, only too late for the link.
    listener = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        for _ in range(count):
            start = time.perf_counter()
            kind, _, seconds = _ask(bus, bytes((address, command)), path, interrupts)
            outcomes[kind] = outcomes.get(kind, 0) + 1
            if kind != "DSC":
                rtts.append(seconds)
            elif (delay := _late_answer(listener, start)) is not None:
                late.append(delay)
    finally:
        os.close(listener)
    who = f"module 0x{address:02x}"
    summary = ", ".join(f"{kind} {n}" for kind, n in sorted(outcomes.items()))
    if late:
        ms = [seconds * 1000 for seconds in late]
        return Finding("round-trip", "warn", (
            f"{who} answered {len(late)} of {count} asks too late: the first byte came "
            f"{statistics.median(ms):.1f} ms after the request (median), beyond the link's {BUDGET_MS} ms, "
            f"and the link had given up (DSC)"), [
            "an adapter's latency timer holds answers back: set it to 1 ms (see the latency check)",
            "or the module itself needs that long: nothing on the host can wait longer than the link does"])
    if not rtts:
        return Finding("round-trip", "warn", f"{who} did not answer any of {count} asks (DSC)", [
            "check the address, the rate (--rate), the wiring (A and B swapped?) and the termination; "
            "an echo or a high latency timer hides answers too"])
    ms = [seconds * 1000 for seconds in rtts]
    text = (f"{who} answered {len(rtts)} of {count} asks ({summary}): round trip median "
            f"{statistics.median(ms):.3f} ms, min {min(ms):.3f}, max {max(ms):.3f}")
    troubled = outcomes.get("DSC", 0) + outcomes.get("EER", 0)
    if troubled:
        return Finding("round-trip", "warn", text, [
            "some answers were missing or damaged: check the wiring, the termination and the rate"])
    return Finding("round-trip", "ok", text)


def diagnose(path: str, rate: int, interrupts: Interrupts, *, unused: int | None, address: int | None,
             command: int | None, count: int) -> list[Finding]:
    findings: list[Finding] = []
    exists, info = check_exists(path)
    findings.append(exists)
    if info is None:
        return findings
    access = check_access(path, info)
    findings += access
    if any(finding.check == "terminal" and finding.status == "fail" for finding in access):
        return findings
    findings.append(check_holders(path))
    latency = check_latency(path)
    findings.append(latency)
    if any(finding.status == "fail" for finding in access):
        return findings
    try:
        bus = open_bus(path, rate)
    except Failure as failure:
        findings.append(Finding("open", "fail", str(failure), [failure.hint] if failure.hint else []))
        return findings
    if unused is None:
        findings.append(Finding("echo", "note", "echo not checked: name an address that no module uses with --unused"))
    else:
        findings.append(check_echo(bus, path, interrupts, unused, latency))
    if address is None or command is None:
        findings.append(Finding("round-trip", "note",
                                "round trip not measured: give a module's --address and a harmless ask --command"))
    else:
        findings.append(check_round_trip(bus, path, interrupts, address, command, count))
    return findings


def run_doctor(
    path: str,
    rate: int,
    out: Output,
    interrupts: Interrupts,
    *,
    unused: int | None,
    address: int | None,
    command: int | None,
    count: int,
) -> int:
    """One line per finding, its fix below it. Exit status 2 when the device
    cannot be used, 1 when something needs fixing, 0 otherwise."""
    findings = diagnose(path, rate, interrupts, unused=unused, address=address, command=command, count=count)
    for finding in findings:
        if out.json:
            out.record({"check": finding.check, "status": finding.status, "finding": finding.text, "fix": finding.fix})
            continue
        out.line(f"{finding.status:<4}  {finding.text}")
        for fix in finding.fix:
            out.line(f"      fix: {fix}")
    statuses = {finding.status for finding in findings}
    if "fail" in statuses:
        return EXIT_FAILURE
    return EXIT_REFUSED if "warn" in statuses else EXIT_OK
