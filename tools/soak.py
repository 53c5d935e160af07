#!/usr/bin/env python3
"""Soak the module under line faults, checking every result against the bus.

Many exchanges of all nine methods against the virtual bus, each checked
against the answer that the addressed module meant.

    .venv/bin/python tools/soak.py [--exchanges N] [--seed S] [--rate KBITS]

Two phases, each in a worker process of its own, which a watchdog here
reports as hung when it stops making progress and as crashed when it dies:

- A: faults that the CRC-8 always detects or that end in silence: answers
  with an odd number of flipped bits (signals spared), dropped answers,
  answers split by a long pause, noise left on the line before the next
  request. No wrong value may come back; every EER must come from an
  answer into which the bus injected a fault the CRC detects; the share
  of correct answers must not fall below what the injected faults allow
  (a small allowance covers answers that a loaded machine makes late).
- B: faults the CRC-8 is blind to, wholly or in part: even numbers of
  flipped bits, garbage frames, leading zero bytes, corrupted signals.
  Wrong values can pass here by chance; they are counted, not failed.

Both phases fail on exceptions that no line fault can cause (anything but
a value or an ErrSignal: a TypeError, a SystemError, an ErrFatal), a hang,
a crash, open descriptors that differ at the end from the start, or
resident memory that grows beyond a small slack after a warm-up. The exit
status is 0 when every phase passes.

The wire: by default the instant virtual bus, with the device re-opened at
each of the four rates in turn; ``--rate 115`` (or 230, 460, 921) runs on
the paced wire at that rate instead, where every byte takes its time.

The link does not match an answer to its request: the first frame after a
request is its answer. An answer that comes late, the second half of a
split one, or noise, would be taken for the answer to the next request if
it came after that request was sent. So after every exchange the soak
waits until everything the bus has put on the line has arrived, as a
careful caller lets the line settle, and the link's flush before the next
request must discard it.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import random
import select
import signal
import subprocess
import sys
import time
from collections import Counter, deque
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from belvan_wire.codec import request_frame

METHODS = (
    "askByte",
    "askWord",
    "askLong",
    "askData",
    "askRaw",
    "sendSimpleCommand",
    "sendByteCommand",
    "sendWordCommand",
    "sendData",
)
SENDS = ("sendSimpleCommand", "sendByteCommand", "sendWordCommand", "sendData")

# Line faults of each phase, as VirtualBus keywords.
PHASES: dict[str, dict[str, Any]] = {
    "A": dict(corrupt=0.03, corrupt_signals=False, drop=0.004, split=0.004, noise=0.05),
    "B": dict(corrupt=0.02, corrupt_even=0.04, garbage=0.02, leading_zeros=0.03),
}
PHASE_TITLES = {
    "A": "faults the CRC always detects, and silences",
    "B": "faults the CRC is blind to (wrong values reported, not failed)",
}
DETECTABLE = "A"  # the phase in which a wrong value or an odd failure fails the soak
LINK_FAILURES = ("DSC", "EER")  # what the link itself makes of a broken or missing answer
SILENCING = ("drop", "split")  # injected faults that explain a DSC
DAMAGING = {  # injected faults that explain any other failed answer, by phase
    "A": ("corrupt",),  # odd flips in data answers: the CRC test fails, EER
    "B": ("corrupt", "corrupt_even", "garbage", "leading_zeros"),
}
HARMLESS = ("noise",)  # injected faults that must spoil no exchange: the flush discards them
LATE_ALLOWANCE = 0.01  # share of exchanges that may end in DSC with no fault injected: a loaded machine
SIGNAL_OUTCOMES = ("value", "signal")  # outcomes a line fault can cause; any other exception fails

PROGRESS_EVERY = 500  # exchanges between two reports of a worker
STALL_S = 60.0  # a worker silent this long is hung: no exchange takes a fraction of it
REOPEN_EVERY = 10_000  # most exchanges between two re-openings of the device, to soak open and close too
RSS_SLACK_KIB = 1024
RATES = (115, 230, 460, 921)
RATE_BPS = {115: 115200, 230: 230400, 460: 460800, 921: 921600}
REQUEST_WIRE_S = 0.005  # paced, a request frame takes at most this long on the wire; the link
# waits 10 ms for the first byte of the answer from when the request was handed to the adapter
EXAMPLES = 5  # wrong values and unexpected failures kept per phase, to show what went wrong

# --------------------------------------------------------------------------
# What the modules answer. The wire does not say which method sent a
# request, so the command id and the length tell the kinds apart:

TWO_BYTE_KINDS = (  # (method, first id, last id); id 0 is an empty data block
    ("askByte", 0x01, 0x33),
    ("askWord", 0x34, 0x66),
    ("askLong", 0x67, 0x99),
    ("askData", 0x9A, 0xCC),
    ("sendSimpleCommand", 0xCD, 0xFF),
)
RAW_IDS = (0x80, 0xFF)  # askRaw: above any data block length, so never taken for one
RAW_PAYLOAD = (3, 38)  # bytes after the id: 5 bytes at least, clear of the 3- and 4-byte commands
MAX_BLOCK = 60  # sendData bytes: the frame fits the link's 128 bytes even if every byte is escaped
BYTE_COMMAND_IDS = [i for i in range(256) if i != 1]  # (address, 1, byte) is a one-byte data block
WORD_COMMAND_IDS = [i for i in range(256) if i != 2]  # (address, 2, low, high) a two-byte one
ASK_SIZES = {"askByte": 1, "askWord": 2, "askLong": 3}
MOST_DATA = 31  # what askData and askRaw take; longer answers are refused with EER
LONGEST_ANSWER = 124  # data bytes of the longest answer the link reads whole

ACK, NOD, ACN, ACY, ACW, NAK, COL, UND = 0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x96, 0x86, 0x90
SEND_REFUSALS = (NAK, ACN, NOD, COL, UND)


def kind_of(request: bytes) -> str:
    """The method that sends a request of this shape (see the id ranges above)."""
    length, command = len(request), request[1]
    if command == length - 2:
        return "sendData"
    if length == 2:
        return next(method for method, first, last in TWO_BYTE_KINDS if first <= command <= last)
    return {3: "sendByteCommand", 4: "sendWordCommand"}.get(length, "askRaw")


def module_answer(request: bytes, key: bytes) -> tuple[str, Any]:
    """("data", bytes) or ("signal", code): the answer of the addressed module,
    a function of the request, so the soak knows it as well as the bus.

    Mostly what the method takes; now and then a refusal, or data of a size
    that the method must refuse (with escapes, the longest of them do not
    even fit the link's 128 bytes)."""
    stream = hashlib.shake_128(key + request).digest(2 + LONGEST_ANSWER)
    roll, pick, data = stream[0], stream[1], stream[2:]
    method = kind_of(request)
    if method in SENDS:
        if roll < 8:
            return "signal", SEND_REFUSALS[pick % len(SEND_REFUSALS)]
        return "signal", (ACK, ACY, ACW)[pick % 3]
    if roll < 8:
        return "signal", NAK if method == "askRaw" else ACN
    if method in ASK_SIZES:
        size = ASK_SIZES[method]
        if roll < 14:
            size = (size + 1 + pick % 3) % 4  # one of the other sizes from 0 to 3
        return "data", data[:size]
    if method == "askData" and roll < 40:
        return "signal", NOD
    if roll < 14:
        return "data", data[: MOST_DATA + 1 + pick % (LONGEST_ANSWER - MOST_DATA)]
    return "data", data[: pick % (MOST_DATA + 1)]


def module_header(address: int, key: bytes) -> tuple[int, int]:
    header = hashlib.blake2b(bytes((address,)), key=key, digest_size=2).digest()
    return header[0], header[1]


def expected_outcome(method: str, answer: tuple[str, Any]) -> tuple[str, Any]:
    """What the method must return for this answer: ("value", v) or ("signal", abbreviation)."""
    kind, payload = answer
    if kind == "signal":
        if method == "askData" and payload == NOD:
            return "value", b""
        if method in SENDS and payload in (ACK, ACY):
            return "value", 0
        if method in SENDS and payload == ACW:
            return "value", 1
        return "signal", SIGNAL_NAMES[payload]
    if method in ASK_SIZES:
        if len(payload) != ASK_SIZES[method]:
            return "signal", "EER"
        return "value", int.from_bytes(payload, "little", signed=method == "askLong")
    if len(payload) > MOST_DATA:
        return "signal", "EER"
    return "value", bytes(payload)


SIGNAL_NAMES = {ACK: "ACK", NOD: "NOD", ACN: "ACN", ACY: "ACY", ACW: "ACW", NAK: "NAK", COL: "COL", UND: "UND"}

# --------------------------------------------------------------------------
# The worker: one phase in a process of its own


def random_call(rng: random.Random, max_frame: int | None = None) -> tuple[str, tuple[Any, ...], bytes]:
    """A method, its arguments, and the request content the link must send.
    ``max_frame``: shorten data blocks and raw requests until their frame
    fits in this many bytes on the wire."""
    method = rng.choice(METHODS)
    address = rng.randrange(256)
    if method == "askRaw":
        raw = bytes((address, rng.randint(*RAW_IDS))) + rng.randbytes(rng.randint(*RAW_PAYLOAD))
        while max_frame is not None and frame_size(raw) > max_frame and len(raw) > 2 + RAW_PAYLOAD[0]:
            raw = raw[:-1]
        return method, (raw,), raw
    if method == "sendData":
        block = rng.randbytes(rng.randint(0, MAX_BLOCK))
        while max_frame is not None and frame_size(bytes((address, len(block))) + block) > max_frame:
            block = block[:-1]
        return method, (address, block), bytes((address, len(block))) + block
    if method == "sendByteCommand":
        command, argument = rng.choice(BYTE_COMMAND_IDS), rng.randint(-128, 255)
        return method, (address, command, argument), bytes((address, command, argument & 0xFF))
    if method == "sendWordCommand":
        command, argument = rng.choice(WORD_COMMAND_IDS), rng.randint(-32768, 65535)
        word = (argument & 0xFFFF).to_bytes(2, "little")
        return method, (address, command, argument), bytes((address, command)) + word
    _, first, last = next(kind for kind in TWO_BYTE_KINDS if kind[0] == method)
    command = rng.randint(first, last)
    return method, (address, command), bytes((address, command))


def frame_size(request: bytes) -> int:
    return len(request_frame(request))


def max_frame_at(rate: int) -> int:
    """The longest request frame that leaves the wire within ``REQUEST_WIRE_S`` at ``rate`` kbit/s."""
    return int(REQUEST_WIRE_S * RATE_BPS[rate] / 10)


def descriptor_count() -> int:
    return len(os.listdir("/proc/self/fd"))


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def run_worker(phase: str, exchanges: int, seed: int, emit: Callable[[dict], None], rate: int | None = None) -> None:
    """Run one phase: on the instant bus, or paced at ``rate`` kbit/s."""
    import faulthandler

    import belvan
    from belvan_sim import Module, VirtualBus

    faulthandler.enable()  # a crash or the watchdog's SIGABRT prints the stack
    key = hashlib.blake2b(f"{seed}".encode(), digest_size=16).digest()

    class SoakModule(Module):
        def handle(self, request: bytes) -> Any:
            kind, payload = module_answer(request, key)
            return payload if kind == "data" else int(payload)

    modules = [SoakModule(address, header=module_header(address, key)) for address in range(256)]
    rng = random.Random(f"{seed}:{phase}:requests")
    bus = VirtualBus(modules, seed=hash_seed(seed, phase), pace=rate is not None, **PHASES[phase])
    tallies = ("done", "correct", "wrong", "stale", "shifted")
    counts = {method: {**dict.fromkeys(tallies, 0), "failures": Counter()} for method in METHODS}
    # Everything the parent learns: sent whole with every report, so that
    # the counts up to a crash or a hang survive it.
    state: dict[str, Any] = {"counts": counts, "examples": [], "done": 0, "rate": rate, **fresh_accounts()}
    warmup = min(2000, exchanges // 10)
    reopen_every = max(1, min(REOPEN_EVERY, exchanges // 4))
    max_frame = max_frame_at(rate) if rate is not None else None
    recent: deque[tuple[str, Any]] = deque(maxlen=3)
    batch: list[Exchange] = []
    with bus as path:
        device = belvan.RS485(path, rate or RATES[0])
        for index in range(exchanges):
            if index == warmup:
                gc.collect()
                state["fds_start"], state["rss_start"] = descriptor_count(), resident_kib()
            if index and index % reopen_every == 0:
                del device
                device = belvan.RS485(path, rate or RATES[index // reopen_every % len(RATES)])
            method, args, request = random_call(rng, max_frame)
            assert kind_of(request) == method, (method, request.hex(" "))
            expected = expected_outcome(method, module_answer(request, key))
            outcome = call(belvan, device, method, args)
            # Late bytes, split answers and noise arrive before the next request.
            bus.settle()
            record(state, phase, method, request, expected, outcome, recent)
            batch.append(Exchange(method, request, expected, outcome))
            recent.append(expected)
            state["done"] = index + 1
            if state["done"] % PROGRESS_EVERY == 0 or state["done"] == exchanges:
                account(state, phase, batch, bus.received(), bus.injected())
                bus.clear()  # the bus keeps every frame it received; it need not
                batch.clear()
                emit(state)
        gc.collect()
        state["fds_end"], state["rss_end"] = descriptor_count(), resident_kib()
        del device
        state["bus_errors"] = len(bus.errors())
    state["final"] = True
    emit(state)


@dataclass
class Exchange:
    method: str
    request: bytes
    expected: tuple[str, Any]
    outcome: tuple[str, Any]


def fresh_accounts() -> dict[str, Any]:
    return {
        "injected": Counter(),  # faults the bus injected, by name
        "spoiled": 0,  # exchanges with an injected fault that may spoil them
        "explained": 0,  # failed exchanges that such a fault explains
        "unexplained": 0,  # failed exchanges that none explains
        "late": 0,  # DSC with no fault injected: an answer a loaded machine made late
        "unmatched": 0,  # requests the bus did not receive as the link must have sent them
        "exceptions": 0,  # outcomes that no line fault can cause
    }


def account(
    state: dict, phase: str, batch: list[Exchange], frames: list[bytes], injected: list[tuple[str, ...]]
) -> None:
    """Match each exchange to the frame the bus received for it and to the
    faults the bus says it injected into the answer, and explain every
    failure by them."""
    position = 0
    for exchange in batch:
        sent = request_frame(exchange.request)
        if position < len(frames) and frames[position] == sent:
            faults = set(injected[position])
            position += 1
        elif exchange.outcome[0] in SIGNAL_OUTCOMES:
            # An exchange that reached the wire must have sent exactly this frame.
            state["unmatched"] += 1
            note(state, exchange.method, exchange.request, exchange.expected, ("signal", "no such frame on the bus"))
            continue
        else:
            continue  # refused before anything was sent
        state["injected"].update(faults)
        state["spoiled"] += bool(faults - set(HARMLESS))
        if exchange.outcome == exchange.expected or exchange.outcome[0] not in SIGNAL_OUTCOMES:
            continue
        if exchange.outcome == ("signal", "DSC") and not faults & set(SILENCING):
            state["late"] += 1
        elif faults & set(SILENCING + DAMAGING[phase]):
            state["explained"] += 1
        else:
            state["unexplained"] += 1
            shown_faults = ", ".join(sorted(faults)) or "none"
            note(state, exchange.method, exchange.request, exchange.expected, exchange.outcome, shown_faults)
    if position < len(frames):
        state["unmatched"] += len(frames) - position


def call(belvan: Any, device: Any, method: str, args: tuple[Any, ...]) -> tuple[str, Any]:
    """("value", result), ("signal", abbreviation), ("ErrFatal", message) or ("other", text)."""
    try:
        return "value", getattr(device, method)(*args)
    except belvan.ErrSignal as exc:
        return "signal", str(exc)
    except belvan.ErrFatal as exc:
        return "ErrFatal", str(exc)
    except Exception as exc:  # noqa: BLE001 - any other kind is counted as such
        return "other", f"{type(exc).__name__}: {exc}"


def record(
    state: dict,
    phase: str,
    method: str,
    request: bytes,
    expected: tuple[str, Any],
    outcome: tuple[str, Any],
    recent: deque[tuple[str, Any]],
) -> str | None:
    """Count one exchange; returns the kind of failure, if it failed."""
    tally = state["counts"][method]
    tally["done"] += 1
    if outcome == expected:
        tally["correct"] += 1
        return None
    if outcome[0] == "value":
        tally["wrong"] += 1
        # Result codes repeat all the time; only values can tell an old answer.
        tally["stale"] += method not in SENDS and outcome in recent
        got, meant = outcome[1], expected[1]
        if isinstance(got, bytes) and isinstance(meant, bytes):
            tally["shifted"] += len(got) > len(meant) and got.endswith(meant)
        note(state, method, request, expected, outcome)
        return None
    failure = outcome[1] if outcome[0] == "signal" else f"{outcome[0]} {outcome[1]!r}"
    tally["failures"][failure] += 1
    if outcome[0] not in SIGNAL_OUTCOMES:
        state["exceptions"] += 1
        note(state, method, request, expected, outcome)
    elif failure not in LINK_FAILURES and phase == DETECTABLE:
        note(state, method, request, expected, outcome)
    return failure


def hash_seed(seed: int, phase: str) -> int:
    return int.from_bytes(hashlib.blake2b(f"{seed}:{phase}:faults".encode(), digest_size=8).digest(), "little")


def note(state: dict, method: str, request: bytes, expected: tuple, outcome: tuple, faults: str | None = None) -> None:
    if len(state["examples"]) < EXAMPLES:
        injected = f" (faults injected: {faults})" if faults is not None else ""
        state["examples"].append(f"{method} {request.hex(' ')}: meant {shown(expected)}, got {shown(outcome)}{injected}")


def shown(outcome: tuple[str, Any]) -> str:
    kind, value = outcome
    if kind == "value":
        return f"bytes [{value.hex(' ')}]" if isinstance(value, bytes) else str(value)
    return value if kind == "signal" else f"{kind} {value!r}"


def emit_json(state: dict) -> None:
    sys.stdout.write(json.dumps(state) + "\n")
    sys.stdout.flush()


# --------------------------------------------------------------------------
# The watchdog and the report


@dataclass
class PhaseResult:
    phase: str
    exchanges: int
    rate: int | None = None  # kbit/s on the paced wire; None: the instant bus
    state: dict = field(default_factory=dict)
    hangs: int = 0
    crashes: int = 0
    trouble: str = ""  # how the worker ended, when it did not end well
    seconds: float = 0.0

    def total(self, name: str) -> int:
        return sum(tally[name] for tally in self.state.get("counts", {}).values())

    def failures(self) -> Counter:
        total: Counter = Counter()
        for tally in self.state.get("counts", {}).values():
            total.update(tally["failures"])
        return total

    def correct_floor(self) -> int:
        """The fewest correct answers that the injected faults allow: every
        exchange without a fault that can spoil it, less the allowance for
        answers that a loaded machine makes late."""
        done = self.state.get("done", 0)
        return done - self.state.get("spoiled", 0) - int(LATE_ALLOWANCE * done)

    def problems(self) -> list[str]:
        """Why this phase fails; empty when it passes."""
        found = []
        if self.hangs:
            found.append("a worker hung")
        if self.crashes:
            found.append(f"the worker crashed: {self.trouble}")
        if self.state.get("done", 0) < self.exchanges:
            found.append(f"only {self.state.get('done', 0)} of {self.exchanges} exchanges done")
        if self.state.get("exceptions"):
            kinds = {kind: n for kind, n in self.failures().items() if kind.startswith(("ErrFatal ", "other "))}
            found.append(f"exceptions that no line fault can cause: {kinds}")
        if self.phase == DETECTABLE:
            if self.total("wrong"):
                found.append(f"{self.total('wrong')} wrong values")
            unexpected = {kind: n for kind, n in self.failures().items() if kind not in LINK_FAILURES}
            if unexpected:
                found.append(f"failures the link cannot have made of these faults: {unexpected}")
        if self.state.get("unexplained"):
            found.append(f"{self.state['unexplained']} failed answers that no injected fault explains")
        if self.state.get("unmatched"):
            found.append(f"{self.state['unmatched']} requests not on the bus as the link must have sent them")
        if "done" in self.state and self.total("correct") < self.correct_floor():
            found.append(
                f"{self.total('correct')} correct answers, fewer than the {self.correct_floor()}"
                " that the injected faults allow"
            )
        if self.state.get("bus_errors"):
            found.append(f"{self.state['bus_errors']} module handlers failed in the bus")
        if "fds_end" in self.state:
            if self.state["fds_end"] != self.state["fds_start"]:
                found.append(f"descriptors went from {self.state['fds_start']} to {self.state['fds_end']}")
            growth = self.state["rss_end"] - self.state["rss_start"]
            if growth > RSS_SLACK_KIB:
                found.append(f"resident memory grew by {growth} KiB")
        return found


def worker_command(phase: str, exchanges: int, seed: int, rate: int | None = None) -> list[str]:
    script = os.path.abspath(__file__)
    command = [sys.executable, script, "--worker", phase, "--exchanges", str(exchanges), "--seed", str(seed)]
    return command + (["--rate", str(rate)] if rate is not None else [])


def run_phase(
    phase: str,
    exchanges: int,
    seed: int,
    say: Callable[[str], None],
    *,
    rate: int | None = None,
    command: Sequence[str] | None = None,
    stall_s: float = STALL_S,
) -> PhaseResult:
    """Run one phase in a worker (``command`` replaces the usual one) and
    watch it: no news for ``stall_s`` seconds is a hang, death a crash."""
    result = PhaseResult(phase, exchanges, rate)
    command = list(command or worker_command(phase, exchanges, seed, rate))
    started = time.monotonic()
    worker = subprocess.Popen(command, stdout=subprocess.PIPE)
    assert worker.stdout is not None
    fd, pending, last_news = worker.stdout.fileno(), b"", started
    step = next_say = exchanges // 10  # progress shown about ten times
    killed_by_us = False
    while True:
        ready, _, _ = select.select([fd], [], [], min(1.0, stall_s))
        if ready:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                result.state = json.loads(line)
                last_news = time.monotonic()
            done = result.state.get("done", 0)
            if step and next_say <= done < exchanges:
                say(f"  phase {phase}: {done}/{exchanges} exchanges, {time.monotonic() - started:.0f} s")
                next_say = (done // step + 1) * step
        elif time.monotonic() - last_news > stall_s:
            # SIGABRT first: the worker's fault handler prints where it is stuck.
            killed_by_us = True
            result.hangs = 1
            worker.send_signal(signal.SIGABRT)
            try:
                worker.wait(5)
            except subprocess.TimeoutExpired:
                worker.kill()
            break
    status = worker.wait()
    result.seconds = time.monotonic() - started
    if not killed_by_us and (status != 0 or not result.state.get("final")):
        result.crashes = 1
        result.trouble = f"killed by {signal.Signals(-status).name}" if status < 0 else f"exit status {status}"
    return result


def format_phase(result: PhaseResult) -> list[str]:
    faults = ", ".join(
        f"{name} {value:g}" if not isinstance(value, bool) else f"{name}={value}"
        for name, value in PHASES[result.phase].items()
    )
    wire = f"paced at {RATE_BPS[result.rate]} bit/s" if result.rate else "instant, the device re-opened at each rate"
    lines = [f"Phase {result.phase}: {PHASE_TITLES[result.phase]}", f"  wire: {wire}", f"  bus faults: {faults}"]
    header = f"  {'method':<18} {'exchanges':>9} {'correct':>9} {'DSC':>6} {'EER':>6} {'other':>6} {'wrong':>6}"
    lines += [header, "  " + "-" * (len(header) - 2)]
    counts = result.state.get("counts", {})
    for method in METHODS + ("total",):
        if method == "total":
            row = {name: result.total(name) for name in ("done", "correct", "wrong")}
            failures = result.failures()
            lines.append("  " + "-" * (len(header) - 2))
        elif method in counts:
            row, failures = counts[method], Counter(counts[method]["failures"])
        else:
            continue
        other = sum(n for kind, n in failures.items() if kind not in LINK_FAILURES)
        lines.append(
            f"  {method:<18} {row['done']:>9} {row['correct']:>9} {failures['DSC']:>6} {failures['EER']:>6}"
            f" {other:>6} {row['wrong']:>6}"
        )
    other_kinds = {kind: n for kind, n in result.failures().items() if kind not in LINK_FAILURES}
    described = ", ".join(f"{kind} {n}" for kind, n in sorted(other_kinds.items(), key=lambda item: -item[1]))
    lines.append(f"  other failures: {described or 'none'} (DSC, EER and signals are ErrSignal messages)")
    s = result.state
    injected = ", ".join(f"{name} {n}" for name, n in sorted(s.get("injected", {}).items())) or "none"
    lines.append(f"  faults the bus injected: {injected} (noise must spoil nothing)")
    lines.append(
        f"  failed answers explained by them: {s.get('explained', 0)}, unexplained: {s.get('unexplained', 0)},"
        f" late (DSC with no fault): {s.get('late', 0)}"
    )
    done = max(1, s.get("done", 0))
    lines.append(
        f"  correct answers: {result.total('correct')} ({100 * result.total('correct') / done:.2f} %);"
        f" the faults allow no fewer than {result.correct_floor()} ({100 * result.correct_floor() / done:.2f} %,"
        f" with {LATE_ALLOWANCE:.0%} of exchanges allowed late)"
    )
    verdict = "must be 0" if result.phase == DETECTABLE else "passed the CRC by chance; not failed"
    lines.append(f"  wrong values returned: {result.total('wrong')} ({verdict})")
    lines.append(
        f"    of them header bytes taken for data (zeros in front): {result.total('shifted')},"
        f" the answer to an earlier request: {result.total('stale')}"
    )
    examples = result.state.get("examples", [])
    if examples:
        title = "the first wrong values and odd failures" if result.phase == DETECTABLE else "the first of them"
        lines.append(f"  {title}:")
        lines += [f"    {example}" for example in examples]
    trouble = f"  ({result.trouble})" if result.trouble else ""
    lines.append(f"  hangs: {result.hangs}   crashes: {result.crashes}{trouble}")
    if "fds_end" in result.state:
        s = result.state
        lines.append(f"  open descriptors: {s['fds_start']} at start, {s['fds_end']} at end (after a warm-up)")
        lines.append(
            f"  resident memory: {s['rss_start']} KiB at start, {s['rss_end']} KiB at end"
            f" ({s['rss_end'] - s['rss_start']:+d} KiB; slack {RSS_SLACK_KIB} KiB)"
        )
    lines.append(f"  time: {result.seconds:.1f} s")
    problems = result.problems()
    lines.append(f"  verdict: {'pass' if not problems else 'FAIL: ' + '; '.join(problems)}")
    return lines


def soak(
    exchanges: int,
    seed: int,
    phases: Sequence[str] = tuple(PHASES),
    say: Callable[[str], None] = print,
    rate: int | None = None,
) -> list[PhaseResult]:
    """Run the phases one after the other and print their reports; returns
    the results. ``rate``: run on the paced wire at this many kbit/s."""
    wire = f"the paced wire at {RATE_BPS[rate]} bit/s" if rate else "the instant bus"
    say(f"Soak: {exchanges} exchanges per phase over {len(METHODS)} methods on {wire}, seed {seed}")
    results = []
    for phase in phases:
        result = run_phase(phase, exchanges, seed, say, rate=rate)
        say("")
        for line in format_phase(result):
            say(line)
        results.append(result)
    return results


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exchanges", type=int, default=100_000, metavar="N", help="exchanges per phase")
    parser.add_argument("--seed", type=int, default=1, metavar="S", help="seed of requests, answers and faults")
    parser.add_argument("--phase", choices=sorted(PHASES), action="append", help="run only this phase")
    parser.add_argument(
        "--rate",
        type=int,
        choices=RATES,
        action="append",
        metavar="KBITS",
        help="run on the paced wire at this rate in kbit/s (115, 230, 460 or 921); give it again for"
        " more rates. Default: the instant bus, re-opening the device at each rate in turn",
    )
    parser.add_argument("--worker", choices=sorted(PHASES), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.exchanges < 1:
        parser.error("--exchanges must be positive")
    if args.worker:
        run_worker(args.worker, args.exchanges, args.seed, emit_json, args.rate[0] if args.rate else None)
        return 0
    failed = []
    for rate in args.rate or [None]:
        results = soak(
            args.exchanges, args.seed, args.phase or sorted(PHASES), lambda text: print(text, flush=True), rate
        )
        where = f" at {rate} kbit/s" if rate else ""
        failed += [f"{result.phase}{where}" for result in results if result.problems()]
        print()
    print(f"Soak {'FAILED in phase ' + ', '.join(failed) if failed else 'passed'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
