"""What the gateway's benchmark (run.py) and its soak (soak.py) share: a
Mosquitto broker on loopback, the gateway run as its users run it, a
subscriber that times every message, the tap read by ``belvan monitor``,
and a virtual bus of 50 points whose modules write down every answer they
give, with the time of the request they answered.

The broker, the subscriber, the gateway's process and its configuration
file are those of the gateway's tests (tests/gateway/gwsupport.py), set
here as the bench needs them.

Nothing here calls the module: every exchange of the gateway runs in the
gateway's worker process, the virtual bus in a process of its own, and the
subscriber's network thread in this one, so that the measuring side never
waits behind an exchange.
"""

from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time
from bisect import bisect_left
from collections import defaultdict
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple, Optional

import paho.mqtt.client as paho
from paho.mqtt.enums import CallbackAPIVersion

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "gateway"))

import gwsupport  # noqa: E402
from belvan_sim import Module, Reply, Signal, crc8, encode_frame  # noqa: E402
from belvan_sim.demo import DemoProbe  # noqa: E402
from gwsupport import Received  # noqa: E402

WAIT = 30.0  # seconds to wait for something that must happen; a guard, not a speed limit
GATEWAY_ID = "bench"
BUS = "bus1"
RATE_BPS = {115: 115200, 921: 921600}


def eventually(check: Callable[[], Any], wait: float = WAIT, what: str = "") -> Any:
    """gwsupport.eventually, with the bench's longer guard."""
    return gwsupport.eventually(check, wait, what)


# -- processes ------------------------------------------------------------------------


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid: int, name: str) -> float:
    """User and system CPU time so far of a process's threads of this name."""
    spent = 0.0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
                spent += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except FileNotFoundError:
            continue  # a thread that has just ended
    return spent


def rss_kib(pid: int) -> int:
    """Resident memory of a process, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise ValueError(f"no VmRSS for {pid}")


def load_average() -> float:
    return os.getloadavg()[0]


class Broker(gwsupport.Broker):
    """The tests' broker (deep queues, so that it drops nothing a busy
    subscriber has yet to take), without Nagle's delay on its sends."""

    def __init__(self, folder: Path, port: Optional[int] = None) -> None:
        super().__init__(folder, "set_tcp_nodelay true\n", port)


class Subscriber(gwsupport.Subscriber):
    """The tests' subscriber as the bench needs it: every message with the
    wall time of its arrival, to set beside the times of reading and the
    modules' records; it reconnects within a tenth of a second; and it
    publishes without waiting for the broker, which the soak kills."""

    def __init__(self, port: int, topics: Iterable[str] = ("#",)) -> None:
        super().__init__(port, topics, clock=time.time, reconnect_delay=(0.05, 0.1), confirm=False)

    def count(self) -> int:
        with self.lock:
            return len(self.messages)

    def since(self, index: int) -> list[Received]:
        with self.lock:
            return self.messages[index:]


class Listener:
    """A subscriber in a process of its own at real-time priority, as the
    tap's reader has it, so that the time it takes for a message is the
    time the message came, not the time a busy machine let it look: every
    message (wall time, retain flag, topic, payload) to a file, read once
    it has stopped."""

    def __init__(self, port: int, folder: Path, topics: Iterable[str] = ("#",)) -> None:
        self.output = folder / f"listener-{port}.tsv"
        self.process = subprocess.Popen([sys.executable, __file__, "listen", str(port), str(self.output), *topics],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if line.strip() != "subscribed":
            raise RuntimeError(f"the listener did not subscribe: {line}{self.process.stderr.read() if self.process.stderr else ''}")
        self.messages: list[Received] = []

    def stop(self) -> list[Received]:
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate(timeout=10)
        for line in self.output.read_text().splitlines():
            at, retain, topic, payload = line.split("\t", 3)
            self.messages.append(Received(topic, payload.encode(), retain == "1", float(at)))
        return self.messages


def listen(port: int, output: str, topics: list[str]) -> None:
    """The listener's process: subscribe, write every message down, stop on SIGINT."""
    from belvan_wire.terminal import raise_priority

    raise_priority()
    subscribed = threading.Event()
    with open(output, "w", encoding="utf-8") as out:

        def message(client: paho.Client, userdata: Any, msg: paho.MQTTMessage) -> None:
            out.write(f"{time.time():.6f}\t{int(msg.retain)}\t{msg.topic}\t{msg.payload.decode()}\n")

        client = paho.Client(CallbackAPIVersion.VERSION2, protocol=paho.MQTTv5)
        client.on_connect = lambda c, *args: c.subscribe([(topic, 1) for topic in topics])
        client.on_subscribe = lambda *args: subscribed.set()
        client.on_message = message
        client.connect("127.0.0.1", port, keepalive=10)
        try:
            while True:
                client.loop(0.1)
                if subscribed.is_set():
                    print("subscribed", flush=True)
                    subscribed.clear()
        except KeyboardInterrupt:
            pass
        client.disconnect()


# -- the gateway ----------------------------------------------------------------------


class Gateway(gwsupport.Gateway):
    """The tests' gateway process. ``patch``: Python run at the start of the
    supervisor and of every worker (through a sitecustomize module), to
    break the gateway on purpose."""

    def __init__(self, folder: Path, config: dict[str, Any], *, name: str = "gateway",
                 patch: Optional[str] = None) -> None:
        env = {}
        if patch is not None:
            site = folder / f"{name}-patch"
            site.mkdir(exist_ok=True)
            (site / "sitecustomize.py").write_text(patch)
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))
        super().__init__(folder, config, env=env, name=name)

    def worker(self) -> Optional[int]:
        """The process id of the (one) worker, once it runs."""
        workers = self.workers()
        return workers[0] if workers else None


def gateway_config(broker_port: int, device: str, rate: int, plan: BusPlan, **sections: dict[str, Any]) -> dict[str, Any]:
    config: dict[str, Any] = {
        "gateway": {"id": GATEWAY_ID, "health_interval": 1.0},
        "broker": {"host": "127.0.0.1", "port": broker_port},
        "homeassistant": {"discovery": False},
        "buses": [{"name": BUS, "device": device, "rate": rate}],
        "modules": plan.modules_config(),
        "points": plan.points_config(),
    }
    if plan.commands:
        config["commands"] = plan.commands
    for name, values in sections.items():
        config.setdefault(name, {}).update(values)
    return config


def point_topic(module: str, point: str) -> str:
    return f"belvan/{GATEWAY_ID}/{BUS}/{module}/{point}"


# -- modules that write down what they answered ------------------------------------------


class Recording:
    """A module mix-in: every request handled is written, one line, to
    ``records`` (opened in the bus's own process, appended, unbuffered):
    the wall time the request reached the module, the request, and the
    answer: ``data HEX``, ``signal HEX`` or ``none``. The time is taken
    after the request's last byte arrived, so it is later than any time
    the gateway took before it sent the request."""

    records: Optional[str] = None
    _records_fd: Optional[int] = None

    def handle(self, request: bytes) -> Any:
        answer = super().handle(request)  # type: ignore[misc]
        if self.records is not None:
            if self._records_fd is None:
                self._records_fd = os.open(self.records, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(self._records_fd, f"{time.time():.6f} {request.hex()} {answer_text(answer)}\n".encode())
        return answer


def answer_text(answer: Any) -> str:
    if isinstance(answer, Reply):
        return f"data {answer.data.hex()}" if isinstance(answer, SlowReply) else "reply"
    if isinstance(answer, (Signal, int)):
        return f"signal {int(answer):02x}"
    if isinstance(answer, (bytes, bytearray)):
        return f"data {bytes(answer).hex()}"
    return "none"


@dataclass(frozen=True)
class SlowReply(Reply):
    """A data answer sent late on purpose, with its data kept for the record."""

    data: bytes = b""


HELD_LOW_GAP = 0.002  # seconds from a damaged answer's END to the zero bytes after it
HELD_LOW_MOST = 3  # zero bytes after a damaged answer, at most


def held_low_reply(body: bytes, zeros: int) -> Reply:
    """A damaged answer followed by ``zeros`` zero bytes, as a driver that
    fails sends it: one bit of the frame flipped, which the CRC-8 always
    detects; then, HELD_LOW_GAP after the END, the line held low for a few
    byte times, which a UART reads as zero bytes. Zeros are what the CRC-8
    cannot see ahead of a frame (its initial value is 0): a host that asks
    again before they come takes them for the header of the next answer,
    and that answer's header for data."""
    content = bytearray(body + bytes((crc8(body),)))
    content[-1] ^= 0x01
    frame = encode_frame(bytes(content))
    return Reply(frame + bytes(zeros), split=len(frame), pause=HELD_LOW_GAP)


class RecordingProbe(Recording, DemoProbe):
    """The demo probe, writing down its answers."""


WIDTH = {"byte": 1, "word": 2, "long": 3}


@dataclass(frozen=True)
class PointPlan:
    module: str
    address: int
    name: str
    operation: str  # byte, word, long, data
    command: int
    index: int  # unique over the bus: it goes into the values


class TruthModule(Recording, Module):
    """A module whose values change with every request, so that a value
    that is stale, or belongs to another point, differs from the truth:

    - word: the point's index in the top 6 bits, a running count below;
    - long: the index in bits 16-22, the count below;
    - byte: the count plus the index;
    - data: the index, the count in 4 bytes, then 0 to 7 filler bytes.

    The count of each point starts at ``base``. ``slow``: the share of data
    answers sent 15 ms late, after the link has given up (a slow module, or
    an answer held back), which the next request must not take for its own.
    ``held_low``: the share of answers sent damaged and followed by zero
    bytes (see held_low_reply), which the next request must not take for
    the start of its own. ``slow_delay``: how late a late answer is;
    ``slow_after``: the module turns slow after so many answers, and every
    answer after them is late, for ever or, with ``slow_for``, for so many
    answers before it is fast again (and so on); ``burst``: late answers
    come in runs of so many.
    """

    SLOW_DELAY = 0.015

    def __init__(self, address: int, points: list[PointPlan], *, base: int = 0, slow: float = 0.0,
                 held_low: float = 0.0, seed: int = 0, records: Optional[str] = None,
                 slow_delay: float = SLOW_DELAY, slow_after: Optional[int] = None, slow_for: Optional[int] = None,
                 burst: int = 1, change_every: int = 1) -> None:
        self.counts = {plan.command: base for plan in points}
        self.change_every = change_every  # reads that give the same value
        self.slow = slow
        self.slow_delay = slow_delay
        self.slow_after = slow_after
        self.slow_for = slow_for
        self.burst = burst
        self.answered = 0
        self.late_left = 0  # late answers still to come in this burst
        self.held_low = held_low
        self.random_state = seed
        tables: dict[str, dict[int, Any]] = {"ask_bytes": {}, "ask_words": {}, "ask_longs": {}, "ask_blocks": {}}
        table_of = {"byte": "ask_bytes", "word": "ask_words", "long": "ask_longs", "data": "ask_blocks"}
        for plan in points:
            tables[table_of[plan.operation]][plan.command] = self._answer_for(plan)
        super().__init__(address, **tables, word_commands={COMMAND_ID: self._command})
        self.records = records

    def _answer_for(self, plan: PointPlan) -> Callable[[], Any]:
        return lambda: self._answer(plan)

    def _chance(self) -> float:
        # A small generator of our own, so that runs repeat with the seed.
        self.random_state = (self.random_state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return (self.random_state >> 11) / 2**53

    def _answer(self, plan: PointPlan) -> Any:
        count = self.counts[plan.command] = (self.counts[plan.command] + 1) & 0xFFFFFFFF
        value = truth_value(plan, count // self.change_every)
        self.answered += 1
        if self.slow_after is not None and self.answered > self.slow_after:
            slow = True
            if self.slow_for is not None and self.answered >= self.slow_after + self.slow_for:
                self.answered = 0  # fast again
        elif self.late_left:
            slow, self.late_left = True, self.late_left - 1
        else:
            slow = self.slow and self._chance() < self.slow
            if slow:
                self.late_left = self.burst - 1
        held_low = not slow and self.held_low and self._chance() < self.held_low
        if not (slow or held_low):
            return value
        data = value if isinstance(value, bytes) else value.to_bytes(WIDTH[plan.operation], "little", signed=value < 0)
        body = bytes(self.header) + data
        if held_low:
            return held_low_reply(body, 1 + int(self._chance() * HELD_LOW_MOST))
        return SlowReply(encode_frame(body + bytes((crc8(body),))), delay=self.slow_delay, data=data)

    @staticmethod
    def _command(argument: int) -> Any:
        return 0x87  # ACK


COMMAND_ID = 0x40  # a word command every truth module takes


def truth_value(plan: PointPlan, count: int) -> int | bytes:
    if plan.operation == "word":
        return plan.index << 10 | count & 0x3FF
    if plan.operation == "long":
        return plan.index << 16 | count & 0xFFFF
    if plan.operation == "byte":
        return (count + plan.index) & 0xFF
    return bytes((plan.index,)) + count.to_bytes(4, "little") + bytes(count % 8)


# -- the bus of the benchmark and the soak ---------------------------------------------

PROBE_POINTS = [  # the demo probe's: (name, operation, command)
    ("counter", "word", 0x10),
    ("temperature", "long", 0x11),
    ("pressure", "long", 0x12),
    ("status", "byte", 0x02),
    ("identity", "data", 0x01),
    ("label", "data", 0x03),
]
TRUTH_LAYOUT = [  # command ids and operations of every truth module's points
    (0x01, "word"), (0x02, "word"), (0x03, "word"), (0x04, "word"), (0x05, "word"),
    (0x06, "long"), (0x07, "long"), (0x08, "long"),
    (0x09, "byte"),
    (0x0A, "data"), (0x0B, "data"),
]
TRUTH_ADDRESSES = (0x21, 0x22, 0x23, 0x24)
DATA_LENGTHS = {"identity": (23, 23), "label": (1, 16)}  # the probe's (the bench never sends an empty label)
TRUTH_DATA_LENGTHS = (5, 12)  # see truth_value


@dataclass
class BusPlan:
    """The modules and points of a bus: by default the demo probe's 6
    points and 4 truth modules of 11 points each, 50 points in all.

    ``dead``: a configured module with points that nobody answers.
    ``period``: every point's period (0: as often as the bus allows).
    ``probe``: the demo probe's points too (its values change at every read).
    ``change_every``: the truth modules' values change every this many reads.
    ``on_change``: every point published on change (any change, or an hour)."""

    period: float = 0.0
    dead: bool = False
    slow_address: Optional[int] = None  # the truth module that answers late now and then
    late: dict[int, dict[str, Any]] = field(default_factory=dict)  # other truth modules' late ways (TruthModule)
    commands: list[dict[str, Any]] = field(default_factory=list)
    probe: bool = True
    change_every: int = 1
    on_change: bool = False

    def __post_init__(self) -> None:
        self.points: list[PointPlan] = [PointPlan("probe", 5, name, op, command, -1) for name, op, command in PROBE_POINTS
                                        if self.probe]
        index = 0
        for address in TRUTH_ADDRESSES:
            for command, op in TRUTH_LAYOUT:
                self.points.append(PointPlan(f"truth{address:02x}", address, f"p{index:02d}", op, command, index))
                index += 1
        if self.dead:
            self.points += [PointPlan("dead", 0x40, "p1", "word", 0x01, -1), PointPlan("dead", 0x40, "p2", "long", 0x02, -1)]

    @property
    def module_addresses(self) -> dict[str, int]:
        return {plan.module: plan.address for plan in self.points}

    def modules_config(self) -> list[dict[str, Any]]:
        return [{"name": name, "bus": BUS, "address": address} for name, address in self.module_addresses.items()]

    def points_config(self) -> list[dict[str, Any]]:
        points = []
        for p in self.points:
            point = {"module": p.module, "name": p.name, "operation": p.operation, "command": p.command,
                     "period": self.period}
            if p.operation == "data":
                # As a user who knows the modules configures them: without
                # the lengths, a frame of zeros would pass for an empty answer.
                point["min_length"], point["max_length"] = DATA_LENGTHS.get(p.name, TRUTH_DATA_LENGTHS)
            if self.on_change:
                point["max_interval"] = 3600.0
            points.append(point)
        return points

    def sim_modules(self, *, records: Optional[str] = None, base: int = 0, seed: int = 0, slow: float = 0.2,
                    held_low: float = 0.0, absent: Iterable[int] = ()) -> list[Module]:
        """The modules on the virtual bus (the dead one and those ``absent``
        left out); ``held_low``: see TruthModule, for every truth module."""
        modules: list[Module] = []
        if self.probe:
            probe = RecordingProbe()
            probe.records = records
            modules.append(probe)
        for address in TRUTH_ADDRESSES:
            if address in absent:
                continue
            plans = [p for p in self.points if p.address == address]
            late = {"slow": slow if address == self.slow_address else 0.0, **self.late.get(address, {})}
            modules.append(TruthModule(address, plans, base=base, seed=seed + address, records=records,
                                       held_low=held_low, change_every=self.change_every, **late))
        return modules


# -- the truth, and the check of what was published ------------------------------------------


class Record(NamedTuple):
    at: float
    kind: str  # data, signal, reply, none
    payload: bytes


class Truth:
    """Every answer the modules gave, by request, in time order."""

    def __init__(self, path: Path) -> None:
        by_request: dict[bytes, list[Record]] = defaultdict(list)
        if path.exists():
            for line in path.read_text().splitlines():
                parts = line.split()
                if len(parts) < 3:
                    continue  # a line cut short by a bus killed mid-write
                at, request, kind = float(parts[0]), bytes.fromhex(parts[1]), parts[2]
                by_request[request].append(Record(at, kind, bytes.fromhex(parts[3]) if len(parts) > 3 else b""))
        self.records = {request: sorted(records) for request, records in by_request.items()}
        self.times = {request: [r.at for r in records] for request, records in self.records.items()}

    def answer_after(self, request: bytes, when: float) -> Optional[Record]:
        """The first answer to ``request`` given at ``when`` or later."""
        times = self.times.get(request)
        if not times:
            return None
        i = bisect_left(times, when)
        return self.records[request][i] if i < len(times) else None

    def count(self, request: bytes, kind: Optional[str] = None) -> int:
        return sum(1 for r in self.records.get(request, ()) if kind is None or r.kind == kind)


def expected_value(plan: PointPlan, record: Optional[Record]) -> tuple[bool, Any]:
    """(whether a value may be published, the value) for a read answered with ``record``.
    The checker's own decoding: numbers little-endian, a long signed, data as hex."""
    if record is None or record.kind != "data":
        return False, None
    data = record.payload
    if plan.operation == "data":
        return (len(data) <= 31), data.hex()
    if len(data) != WIDTH[plan.operation]:
        return False, None
    return True, int.from_bytes(data, "little", signed=plan.operation == "long")


@dataclass
class Verdict:
    values: int = 0  # distinct values published (a republished one counts once)
    failures: dict[str, int] = field(default_factory=dict)  # distinct failed reads by state
    wrong: list[str] = field(default_factory=list)  # what was wrong, one line each

    def as_dict(self) -> dict[str, Any]:
        return {"values": self.values, "failures": dict(sorted(self.failures.items())), "wrong": len(self.wrong),
                "wrong_examples": self.wrong[:10]}


def check(messages: Iterable[Received], plan: BusPlan, truth: Truth) -> Verdict:
    """Check every point state published against the modules' answers: a
    value must be the answer to the first request for that point that the
    module got after the time of reading in the payload; a failed read must
    carry no value."""
    plans = {point_topic(p.module, p.name): p for p in plan.points}
    verdict = Verdict()
    seen: set[tuple[str, float, str]] = set()
    for message in messages:
        point = plans.get(message.topic)
        if point is None:
            continue
        try:
            state = json.loads(message.payload)
        except ValueError:
            verdict.wrong.append(f"{message.topic}: not JSON: {message.payload[:60]!r}")
            continue
        key = (message.topic, state.get("timestamp"), json.dumps(state.get("value")))
        if key in seen:
            continue  # the same state again: republished after a reconnect
        seen.add(key)
        if state.get("state") != "ok" or "value" not in state:
            if "value" in state:
                verdict.wrong.append(f"{message.topic}: a value with state {state.get('state')!r}: {state}")
            verdict.failures[state.get("state", "?")] = verdict.failures.get(state.get("state", "?"), 0) + 1
            continue
        verdict.values += 1
        request = bytes((point.address, point.command))
        # The payload's time is rounded to the microsecond; the request
        # reaches the module some 40 us or more after it.
        record = truth.answer_after(request, state["timestamp"] - 1e-6)
        allowed, value = expected_value(point, record)
        if not allowed or value != state["value"]:
            what = "no answer" if record is None else f"{record.kind} {record.payload.hex()} at {record.at:.6f}"
            verdict.wrong.append(f"{message.topic}: published {state['value']!r} read at {state['timestamp']:.6f}; "
                                 f"the module's answer: {what} (expected {value!r})")
    return verdict


# -- the tap, as belvan monitor reads it ------------------------------------------------


class TapFrame(NamedTuple):
    start: float  # wall time of the first byte
    end: float  # wall time of the last byte
    role: str
    wire: bytes


class Tap:
    """``belvan monitor --raw --json`` on the bus's tap, at real-time
    priority as the monitor asks for it: every frame with its time. Its
    lines go to a file, read once it has stopped, so that no thread of this
    process competes with the subscriber's."""

    def __init__(self, tap_path: str, rate: int, folder: Path) -> None:
        self.byte_time = 10 / RATE_BPS[rate]
        self.frames: list[TapFrame] = []
        self.output = folder / "tap.jsonl"
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen([sys.executable, "-m", "belvan_cli", "monitor", "--raw", "--json",
                                             "--device", tap_path, "--rate", str(rate)],
                                            stdout=out, stderr=subprocess.DEVNULL)

    def stop(self) -> None:
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        for line in self.output.read_text().splitlines():
            record = json.loads(line)
            if record.get("type") != "frame":
                continue
            wire = bytes.fromhex(record["wire"])
            start = record["time"]
            self.frames.append(TapFrame(start, start + (len(wire.lstrip(b"\xc0")) - 1) * self.byte_time,
                                        record["role"], wire))


def idle_gaps(frames: list[TapFrame], since: float, until: float) -> list[float]:
    """Seconds the bus sat idle between two exchanges: from the last byte
    of each answer to the first byte of the next request, for the frames
    between ``since`` and ``until`` (wall times)."""
    return [after.start - before.end for before, after in zip(frames, frames[1:])
            if before.role == "answer" and after.role == "request" and since <= before.start and after.end <= until]


def percentile(values: list[float], share: float) -> float:
    """Nearest-rank percentile: the smallest value that at least ``share`` of them do not exceed."""
    ordered = sorted(values)
    rank = max(1, math.ceil(share * len(ordered)))
    return ordered[rank - 1]


if __name__ == "__main__":
    if sys.argv[1:2] == ["listen"]:
        listen(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
