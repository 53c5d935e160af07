"""``belvan doctor``: checks a device and says what to fix."""

from __future__ import annotations

import errno
import grp
import os
import pwd
import stat
import statistics
import termios
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import belvan
from belvan_wire import rs485
from belvan_wire.codec import END, GOOD, SIGNAL, crc8, decode_frame, encode_frame, frame_kind, hex_bytes, split_frames
from belvan_wire.hold import held
from belvan_wire.settle import LineWatch, Settled
from belvan_wire.signals import NAK
from belvan_wire.terminal import raise_priority

from .common import (
    EXIT_FAILURE,
    EXIT_OK,
    EXIT_REFUSED,
    SILENCE_S,
    Failure,
    Interrupts,
    group_hint,
    open_bus,
    open_hint,
    system_failure,
)
from .output import Output
from .sysfs import Port, holders, is_pty, port_of

BUDGET_MS = round(SILENCE_S * 1000)
UDEV_FILE = "/etc/udev/rules.d/99-belvan-latency.rules"
STATUSES = ("ok", "note", "warn", "fail")
LISTEN_S = 0.25  # how long the line is listened to before anything is sent
ECHO_ADDRESS = 0x7E  # the address the echo probe names, unless --unused names another
ECHO_WAIT_S = 0.1  # after the probe, how long its echo may take (the latency timer comes on top)
ECHO_TRIES = 3  # probes on a babbling line, where babble may collide with one
LATE_WAIT_S = 0.25  # after a DSC, how long an answer may still come to count as late
SETTLE_S = 0.02  # what came is over once the line has been quiet this long
TIMED_QUIET_S = 0.1  # a timed answer is over once the line has been quiet this long (a pause within it is shorter)
TIMED_ASKS = 10  # answers timed byte by byte after DSCs, at most, to tell a late one from one that pauses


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


# -- the line, before anything is sent --------------------------------------------


def check_babble(heard: Settled) -> Finding:
    """What came while nobody asked. A lone END is babble, never an answer."""
    data = heard.data
    listened = f"{round(LISTEN_S * 1000)} ms"
    if not data:
        return Finding("babble", "ok", f"no babble: the line stayed quiet for {listened} while nobody asked")
    ends = data.count(END)
    if ends == len(data):
        every_ms = LISTEN_S * 1000 / ends
        text = f"the line babbles: END bytes came while nobody asked, one every {every_ms:.3f} ms on average"
        if every_ms < BUDGET_MS:
            text += (f"; since they come more often than the link's {BUDGET_MS} ms, a request that gets no answer "
                     "ends in EER after 128 of them, not in DSC")
        return Finding("babble", "warn", text, [
            "a device keeps sending END bytes (a stuck transmitter, or one set to another rate): "
            "disconnect the devices one at a time to find it"])
    frames, _ = split_frames(data)
    contents = [decode_frame(frame.lstrip(bytes((END,)))) for frame in frames]
    kinds = [frame_kind(content) for content in contents]
    # The first frame may have begun before the listening, as the last may end after it.
    if GOOD in kinds and all(kind == GOOD for kind in kinds[1:]):
        shown = next(content for content, kind in zip(contents, kinds) if kind == GOOD)
        return Finding("babble", "warn", (
            f"frames with a good CRC came while nobody asked ({kinds.count(GOOD)} in {listened}, for example "
            f"{hex_bytes(shown).rstrip()}): a module sends on its own, and the link takes such a frame "
            "for the answer to whatever it asks"), [
            "stop the module's stream before asking anything on this line"])
    first = hex_bytes(data.lstrip(bytes((END,)))[:16]).rstrip()
    return Finding("babble", "warn", (
        f"the line babbles: {len(data)} bytes came in {listened} while nobody asked, {ends} of them END, "
        f"the first {first}; they are taken for answers, or spoil them"), [
        "noise or a device sending on its own: check that every device uses the same rate, the termination, "
        "the bias resistors and that A and B are not swapped; disconnect the devices one at a time to find it"])


# -- the echo probe ---------------------------------------------------------------


def echo_probe(address: int) -> bytes:
    """An END, then a frame naming ``address`` whose CRC is wrong on purpose:
    every module drops it, and some answer NAK; an echo brings it back as it
    went out."""
    content = bytes((address, 0x00, 0x45, 0x43))
    return bytes((END,)) + encode_frame(content + bytes((crc8(content) ^ 0xFF,)))


def probe_text(address: int) -> str:
    """The probe's bytes as the help and the findings show them."""
    return hex_bytes(echo_probe(address)).rstrip()


def send_raw(path: str, wire: bytes) -> float:
    """Write bytes and wait until they have drained, on a descriptor of our
    own; the time when drained, from which the link counts its wait."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        os.set_blocking(fd, True)
        view = memoryview(wire)
        while view:
            view = view[os.write(fd, view):]
        termios.tcdrain(fd)
    finally:
        os.close(fd)
    return time.monotonic()


def _without_end(data: bytes) -> bytes:
    return data.replace(bytes((END,)), b"")


def check_echo(path: str, watch: LineWatch, address: int, timer_ms: int | None,
               babble: Finding) -> tuple[Finding, bool]:
    """Send the probe and see what comes back; the finding, and whether the
    adapter echoes. On a babbling line a babbled byte may collide with the
    probe, so it is sent up to ``ECHO_TRIES`` times."""
    probe = echo_probe(address)
    what = f"the probe {probe_text(address)} (a frame to 0x{address:02x} whose CRC is wrong on purpose)"
    held = (timer_ms or 0) / 1000
    heard = b""
    for _ in range(ECHO_TRIES if babble.status != "ok" else 1):
        watch.drain()  # babble from before is no answer to the probe (the link flushes it)
        sent = send_raw(path, probe)
        settled = watch.settle(ECHO_WAIT_S + held, SETTLE_S + held, ECHO_WAIT_S + LATE_WAIT_S + held, since=sent)
        if settled.hung_up:
            raise _HungUp()
        if probe in settled.data:
            return Finding("echo", "warn", f"the adapter echoes: {what} came back as it went out, and the link "
                           "takes every echo for the answer", [
                               "switch the adapter's echo off (a jumper or setting, often called local echo or "
                               "receiver enable)"]), True
        heard = settled.data
        if not _without_end(heard):
            break
    if not _without_end(heard):
        return Finding("echo", "ok", f"no echo: {what} did not come back"), False
    frames, rest = split_frames(heard)
    contents = [decode_frame(frame.lstrip(bytes((END,)))) for frame in frames]
    if contents and not _without_end(rest) and all(content == bytes((NAK,)) for content in contents):
        return Finding("echo", "ok", f"no echo: a module at 0x{address:02x} answered {what} with NAK, "
                       "as some do to a broken frame"), False
    came = hex_bytes(heard.lstrip(bytes((END,)))[:16]).rstrip()
    if babble.status != "ok":
        return Finding("echo", "note", f"no echo of {what} came back, only bytes that may be babble: {came}"), False
    return Finding("echo", "warn", f"after {what}, bytes came back that are not the probe: {came}: "
                   "a damaged echo, or noise", [
                       "check that every device uses the same rate, the termination and the bias resistors"]), False


class _HungUp(Exception):
    """The line hung up while the doctor listened to it."""


# -- the round trip ---------------------------------------------------------------


def _ask(bus: belvan.RS485, request: bytes, path: str, interrupts: Interrupts) -> tuple[str, float]:
    """The outcome ("data" or a signal's abbreviation) and the seconds it took."""
    start = time.monotonic()
    try:
        bus.askRaw(request)
        return "data", time.monotonic() - start
    except belvan.ErrSignal as exc:
        return str(exc), time.monotonic() - start
    except belvan.ErrFatal as exc:
        interrupts.check(exc)
        raise system_failure(exc, path) from None


def late_answer(reads: tuple[tuple[float, bytes], ...]) -> float | None:
    """When the first frame that reads as an answer (a signal, or a frame with
    a good CRC) began to arrive; None when none came. END bytes alone are no
    answer, and neither are bytes that do not make such a frame."""
    frame = bytearray()
    began = 0.0
    for when, chunk in reads:
        for byte in chunk:
            if byte != END:
                if not frame:
                    began = when
                frame.append(byte)
            elif frame:
                if frame_kind(decode_frame(bytes(frame))) in (SIGNAL, GOOD):
                    return began
                frame.clear()
    return None


@dataclass(frozen=True)
class Timing:
    """One answer timed byte by byte: the request sent by the doctor
    itself, so that the link takes none of the answer's bytes."""

    first_ms: float  # from the request to the answer's first byte
    gap_ms: float  # the longest pause between two of its bytes

    @property
    def paused(self) -> bool:
        """The first byte in time, then a pause the link takes for the end."""
        return self.first_ms <= BUDGET_MS < self.gap_ms


def timing_of(reads: tuple[tuple[float, bytes], ...]) -> Timing | None:
    """The timing of what came after a request; None when nothing came."""
    if not reads:
        return None
    times = [when for when, _ in reads]
    gap = max((later - earlier for earlier, later in zip(times, times[1:])), default=0.0)
    return Timing(times[0] * 1000, gap * 1000)


def timed_answer(path: str, watch: LineWatch, request: bytes) -> Timing | None:
    """Send ``request`` on a descriptor of our own and time every byte of
    the answer on the watch: the gap before the first byte against the
    gaps after it tells a late answer from one that pauses."""
    watch.drain()
    sent = send_raw(path, encode_frame(request + bytes((crc8(request),))))
    heard = watch.settle(LATE_WAIT_S, TIMED_QUIET_S, LATE_WAIT_S + TIMED_QUIET_S, since=sent)
    if heard.hung_up:
        raise _HungUp()
    return timing_of(heard.reads)


@dataclass
class RoundTrip:
    address: int
    count: int
    outcomes: dict[str, int] = field(default_factory=dict)
    answered: list[float] = field(default_factory=list)  # seconds, of the asks answered in time
    late: list[float] = field(default_factory=list)  # seconds to the first byte of answers that came too late
    timings: list[Timing] = field(default_factory=list)  # answers timed byte by byte after a DSC

    @property
    def late_ms(self) -> float:
        return statistics.median(self.late) * 1000

    @property
    def paused(self) -> Timing | None:
        """A timed answer that paused within itself, where none came late
        from its first byte on: then the pause, not the wait, is the fault."""
        if any(timing.first_ms > BUDGET_MS for timing in self.timings):
            return None
        return next((timing for timing in self.timings if timing.paused), None)


def measure_round_trip(bus: belvan.RS485, watch: LineWatch, path: str, interrupts: Interrupts, address: int,
                       command: int, count: int, timed: bool = True) -> RoundTrip:
    """``timed``: answers may be timed byte by byte after a DSC (not on a
    babbling line, whose bytes would pass for an answer's)."""
    trip = RoundTrip(address, count)
    for _ in range(count):
        start = time.monotonic()
        kind, seconds = _ask(bus, bytes((address, command)), path, interrupts)
        trip.outcomes[kind] = trip.outcomes.get(kind, 0) + 1
        if kind not in ("DSC", "EER"):
            trip.answered.append(seconds)
        elif kind == "DSC":
            # The answer may still come: take it off the line, so that the
            # next ask cannot take it for its own, and time it.
            heard = watch.settle(LATE_WAIT_S, SETTLE_S, LATE_WAIT_S, since=start)
            if (began := late_answer(heard.reads)) is not None:
                trip.late.append(began)
            # Something came after the link gave up: late from its first
            # byte, or paused within? Asked again, timed byte by byte, until
            # one shows which.
            if timed and heard.count and len(trip.timings) < TIMED_ASKS and not any(
                    timing.paused or timing.first_ms > BUDGET_MS for timing in trip.timings):
                if (timing := timed_answer(path, watch, bytes((address, command)))) is not None:
                    trip.timings.append(timing)
    return trip


def _blames_timer(timer_ms: int | None, trip: RoundTrip) -> bool:
    """Whether late answers would come in time with a timer of 1 ms."""
    return (timer_ms is not None and timer_ms > 1 and trip.paused is None and bool(trip.late)
            and trip.late_ms - timer_ms + 1 <= BUDGET_MS)


def judge_round_trip(trip: RoundTrip, timer_ms: int | None, babble: Finding) -> Finding:
    who = f"module 0x{trip.address:02x}"
    summary = ", ".join(f"{kind} {n}" for kind, n in sorted(trip.outcomes.items()))
    if (paused := trip.paused) is not None:
        silent = trip.outcomes.get("DSC", 0)
        return Finding("round-trip", "warn", (
            f"{who}'s answers broke off in {silent} of {trip.count} asks ({summary}): asked again and timed byte "
            f"by byte, the first byte came {paused.first_ms:.3f} ms after the request, within the link's "
            f"{BUDGET_MS} ms, but then the answer paused for {paused.gap_ms:.3f} ms, beyond the link's "
            f"{BUDGET_MS} ms, and the link had given up (DSC)"), [
            "the module pauses within its answers, or something between it and the adapter holds part of them "
            "back: not a late first byte, so not the latency timer; nothing on the host can wait longer than the "
            "link does"])
    if trip.late:
        text = (f"{who} answered {len(trip.late)} of {trip.count} asks too late ({summary}): the first byte came "
                f"{trip.late_ms:.3f} ms after the request (median), beyond the link's {BUDGET_MS} ms, "
                "and the link had given up (DSC)")
        timer_fix = "an adapter's latency timer holds answers back: set it to 1 ms (see the latency check)"
        slow_fix = "or the module itself needs that long: nothing on the host can wait longer than the link does"
        if timer_ms is None:
            fix = [timer_fix, slow_fix]
        elif _blames_timer(timer_ms, trip):
            fix = [f"the adapter's latency timer of {timer_ms} ms holds the answers back: set it to 1 ms "
                   "(see the latency check)"]
        else:
            fix = [f"the module itself needs about {trip.late_ms - timer_ms:.3f} ms: nothing on the host can "
                   "wait longer than the link does"]
        return Finding("round-trip", "warn", text, fix)
    babbles = babble.status != "ok"
    if not trip.answered:
        fix = ["the line babbles (see above): stop that first"] if babbles else [
            "check the address, the module's power, the rate (--rate), the wiring (A and B swapped?) "
            "and the termination"]
        return Finding("round-trip", "warn", f"{who} did not answer any of {trip.count} asks ({summary})", fix)
    ms = [seconds * 1000 for seconds in trip.answered]
    text = (f"{who} answered {len(ms)} of {trip.count} asks ({summary}): round trip median "
            f"{statistics.median(ms):.3f} ms, min {min(ms):.3f}, max {max(ms):.3f}")
    if len(ms) < trip.count:
        return Finding("round-trip", "warn", text, [
            "the line babbles (see above): stop that first" if babbles else
            "some answers were missing or damaged: check the wiring, the termination and the rate"])
    return Finding("round-trip", "ok", text)


# -- the latency timer ------------------------------------------------------------


def check_latency(path: str, port: Port | None, trip: RoundTrip | None) -> Finding:
    """The adapter's latency timer from sysfs, judged with the round trip
    when one was measured: the timer and the module's turnaround share the
    link's 10 ms."""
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
    said = f"{port.name}: latency timer {timer} ms"
    if timer >= BUDGET_MS:
        return Finding("latency", "warn", f"{said}: the adapter holds received bytes back that long, "
                       f"beyond the link's {BUDGET_MS} ms, so answers end as DSC", fix)
    if timer <= 1:
        return Finding("latency", "ok", said)
    if trip is not None and trip.paused is not None:
        return Finding("latency", "note", f"{said}: not what breaks the answers off, a pause within them "
                       "(see the round trip); every answer still waits up to that long", fix)
    if trip is None or not (trip.late or trip.answered):
        return Finding("latency", "note", (
            f"{said}: every answer waits up to that long, which leaves {BUDGET_MS - timer} ms of the link's "
            f"{BUDGET_MS} ms for the request and the module's turnaround; --address and --command measure "
            "whether they fit"), fix)
    if trip.late:
        if _blames_timer(timer, trip):
            return Finding("latency", "warn", (
                f"{said}: with the module's turnaround the answers came {trip.late_ms:.3f} ms after the "
                f"request, beyond the link's {BUDGET_MS} ms, so they end as DSC; with 1 ms they would come "
                f"after about {trip.late_ms - timer + 1:.3f} ms"), fix)
        return Finding("latency", "note", f"{said}: it adds to the module's own slowness (see the round trip)", fix)
    slowest = max(trip.answered) * 1000
    return Finding("latency", "note", (
        f"{said}: with the module's turnaround the answers still came within the link's {BUDGET_MS} ms "
        f"(the slowest round trip {slowest:.3f} ms), but every one waits that long"), fix)


# -- a native UART's RS-485 mode ---------------------------------------------------


def check_rs485(path: str, port: Port | None, trip: RoundTrip | None) -> Finding | None:
    """A native UART's RS-485 mode: off where the driver offers it, or with
    delays that cost answers. None for other ports (a USB adapter switches
    direction itself)."""
    if port is None or port.usb is not None:
        return None
    try:
        fd = rs485.open_port(path)
    except OSError:
        return None
    try:
        mode = rs485.port_mode(fd)
    except OSError:
        return None
    finally:
        os.close(fd)
    command = f"belvan rs485 --device {path}"
    if mode is None:
        return Finding("rs485", "note", f"{port.name}: {rs485.NO_MODE}: the transceiver must switch direction by "
                       "itself, or something other than the driver drives it")
    if not mode.enabled:
        return Finding("rs485", "warn", (
            f"{port.name}: RS-485 mode is off, though the driver offers it: a transceiver that takes its direction "
            "from RTS then never sends, or never hears the answers"), [
            f"{command} --enable, if the board's transceiver switches with RTS (see the adapters page)",
            "for the gateway: an [buses.rs485] table with enabled = true"])
    said = f"{port.name}: RS-485 mode {mode.describe()}"
    statuses, texts, fixes = ["ok"], [said], []
    if mode.delay_after_ms > 0:
        whole = trip is not None and not trip.late and len(trip.answered) == trip.count
        texts.append(f"RTS stays at its sending level {mode.delay_after_ms} ms after the last byte, and an answer "
                     "that starts before it falls is lost" + (
                         "; the answers came whole all the same" if whole else
                         f"; modules answer within the link's {BUDGET_MS} ms, often within one"))
        statuses.append("note" if whole else "warn")
        fixes.append(f"{command} --delay-after 0")
    if mode.delay_before_ms > 0:
        late = mode.delay_before_ms >= BUDGET_MS
        texts.append(f"every request leaves {mode.delay_before_ms} ms late, "
                     + (f"beyond the link's {BUDGET_MS} ms: every answer ends as DSC" if late else
                        f"which the answer has to make up within the link's {BUDGET_MS} ms"))
        statuses.append("warn" if late else "note")
        fixes.append(f"{command} --delay-before 0")
    status = max(statuses, key=STATUSES.index)
    return Finding("rs485", status, ": ".join(texts[:1]) + ("; " + "; ".join(texts[1:]) if texts[1:] else ""), fixes)


# -- all of it --------------------------------------------------------------------


def _on_the_line(bus: belvan.RS485, path: str, interrupts: Interrupts, port: Port | None,
                 emit: Callable[[Finding], None], *, unused: int | None, address: int | None, command: int | None,
                 count: int) -> RoundTrip | None:
    """Babble, echo and the round trip, on the line the link has set up,
    each finding handed to ``emit`` as it is made."""
    timer = port.latency_timer_ms if port is not None else None
    trip = None
    with LineWatch(path) as watch:
        watch.drain()  # whatever waited from before the doctor came
        heard = watch.settle(LISTEN_S, LISTEN_S, LISTEN_S)
        if heard.hung_up:
            raise _HungUp()
        babble = check_babble(heard)
        emit(babble)
        echo, echoes = check_echo(path, watch, ECHO_ADDRESS if unused is None else unused, timer, babble)
        emit(echo)
        if address is None or command is None:
            emit(Finding("round-trip", "note",
                         "round trip not measured: give a module's --address and a harmless ask --command"))
        elif echoes:
            emit(Finding("round-trip", "note", "round trip not measured: the link would take the "
                         "echo of every ask for its answer"))
        else:
            trip = measure_round_trip(bus, watch, path, interrupts, address, command, count,
                                      timed=babble.status == "ok")
            emit(judge_round_trip(trip, timer, babble))
    return trip


def diagnose(path: str, rate: int, interrupts: Interrupts, emit: Callable[[Finding], None], *, unused: int | None,
             address: int | None, command: int | None, count: int, priority: bool = True) -> None:
    """Make the checks, handing each finding to ``emit`` as it is made.
    With a round trip to measure, the latency timer and the RS-485 mode
    are judged with it, and so come after it; on Ctrl-C they come as
    judged without it, before the KeyboardInterrupt goes on."""
    exists, info = check_exists(path)
    emit(exists)
    if info is None:
        return
    access = check_access(path, info)
    for finding in access:
        emit(finding)
    if any(finding.check == "terminal" and finding.status == "fail" for finding in access):
        return
    emit(check_holders(path))
    port = port_of(path)
    # Judged without the round trip; again with it, once measured.
    pending = [check_latency(path, port, None)]
    mode = check_rs485(path, port, None)
    if mode is not None:
        pending.append(mode)
    blocked = any(finding.status == "fail" for finding in access)
    holder = None if blocked else held(path)

    def flush() -> None:
        while pending:
            emit(pending.pop(0))

    if blocked or holder is not None or address is None:
        flush()
    if blocked:
        return
    if holder is not None:
        emit(Finding("line", "note", f"held by {holder.describe()}: babble, echo and the round trip need "
                     "the line itself and are not run beside it",
                     ["belvan ask-*, send-*, poll and scan go through the gateway's socket; stop the "
                      "gateway to run these checks"] if holder.gateway else []))
        return
    try:
        _on_the_line_checks(path, rate, interrupts, emit, port, pending, unused=unused, address=address,
                            command=command, count=count, priority=priority)
    finally:
        flush()  # also on Ctrl-C: what was found so far


def _on_the_line_checks(path: str, rate: int, interrupts: Interrupts, emit: Callable[[Finding], None],
                        port: Port | None, pending: list[Finding], *, unused: int | None, address: int | None,
                        command: int | None, count: int, priority: bool) -> None:
    """The checks on the line; a failure goes after the findings still
    ``pending``, as the last word."""
    try:
        bus = open_bus(path, rate, share=False).link  # the terminal at the rate, in raw mode, as every exchange has it
    except Failure as failure:
        pending.append(Finding("open", "fail", str(failure), [failure.hint] if failure.hint else []))
        return
    if priority:
        # A host that is late to read takes a late answer for a timely one:
        # the timing measured must be the line's, not the machine's load.
        raise_priority()
    try:
        trip = _on_the_line(bus, path, interrupts, port, emit, unused=unused, address=address, command=command,
                            count=count)
    except _HungUp:
        pending.append(Finding("line", "fail", "the line hung up", ["the line went away: was the adapter unplugged?"]))
        return
    except OSError as exc:  # sending the probe
        message = exc.strerror or str(exc)
        pending.append(Finding("line", "fail", f"the line failed: {message}",
                               [hint] if (hint := open_hint(message, path)) else []))
        return
    except Failure as failure:  # an exchange of the round trip
        pending.append(Finding("line", "fail", f"the line failed: {failure}", [failure.hint] if failure.hint else []))
        return
    if trip is not None and pending:
        rejudged = [check_latency(path, port, trip)]
        if len(pending) > 1:
            rejudged.append(check_rs485(path, port, trip) or pending[1])
        pending[:] = rejudged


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
    priority: bool = True,
) -> int:
    """One line per finding as it is made, its fix below it. Exit status 2
    when the device cannot be used, 1 when something needs fixing, 0
    otherwise; on Ctrl-C the findings so far, then the interrupt."""
    statuses: set[str] = set()

    def emit(finding: Finding) -> None:
        statuses.add(finding.status)
        if out.json:
            out.record({"check": finding.check, "status": finding.status, "finding": finding.text, "fix": finding.fix})
        else:
            out.lines([f"{finding.status:<4}  {finding.text}"] + [f"      fix: {fix}" for fix in finding.fix])
        out.flush()

    diagnose(path, rate, interrupts, emit, unused=unused, address=address, command=command, count=count,
             priority=priority)
    if "fail" in statuses:
        return EXIT_FAILURE
    return EXIT_REFUSED if "warn" in statuses else EXIT_OK
