"""Benchmarks of the ``belvan`` command line.

- monitor: a generator writes a line that is busy all the time at 921,600
  bit/s (92,160 bytes/s of back-to-back exchanges) into a pseudo-terminal;
  ``belvan monitor`` reads it. Every exchange must come out as it went in,
  none lost or misjoined; its CPU time is given in percent of one core,
  start-up taken off.
- scan: ``belvan scan`` of 256 addresses with the demo probe alone on the
  virtual bus, against the 2.56 s that 255 silent addresses cost at 10 ms.
- poll: ``belvan poll``'s own cost per exchange, against a bare loop of the
  same call, interleaved in rounds against the C++ responder of the
  exchange benchmark, on one CPU: on the module's own calls, and on the
  exchange engine, which ``belvan poll`` runs on a device so that the line
  is settled by the gateway's rule (its thread and the hand-over cost).
- poll on a noisy line: ``belvan poll`` of one word point on the paced
  virtual bus at 115,200 bit/s with garbage after 30 % of the answers,
  under each settling rule: good values per second, and wrong ones (a
  value other than the point's own).

Prints Markdown tables; exits with 1 when the monitor lost, misjoined or
fell behind, or a poll on the noisy line read a wrong value.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import importlib.util
import io
import json
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import belvan
from belvan_cli.common import SETTLE_LIMIT_S, SETTLE_WAIT_S, Interrupts
from belvan_cli.engine_bus import EngineBus
from belvan_cli.operations import OPERATIONS, Call
from belvan_cli.output import Output
from belvan_cli.poll import run_poll
from belvan_sim import Module, VirtualBus, data_frame, request_frame, signal_frame
from belvan_sim.demo import demo_modules
from belvan_wire.terminal import make_raw, raise_priority

HERE = Path(__file__).resolve().parent
BELVAN = str(Path(sys.executable).with_name("belvan"))
LINE_RATE = 921_600
BYTES_PER_S = LINE_RATE // 10  # 8 data bits, a start and a stop bit
SCAN_FLOOR_S = 2.56
SILENCE_MS = 10  # the monitor's window: a pause this long ends an exchange
MONITOR_ATTEMPTS = 3  # runs of each mode, while the line itself paused
NOISY_RUNS, NOISY_COUNT = 5, 1000  # runs of each rule on the noisy line, exchanges each


def _load_exchange_bench():
    spec = importlib.util.spec_from_file_location("exchange_bench", HERE.parent / "run.py")
    assert spec is not None and spec.loader is not None
    sys.path.insert(0, str(HERE.parent))  # for its own import of arms
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


# -- monitor -----------------------------------------------------------------------


def traffic(count: int, seed: int) -> tuple[bytes, list[tuple]]:
    """``count`` exchanges back to back: the wire bytes and what the monitor
    must report for each (request, answer kind, data or signal)."""
    rng = random.Random(seed)
    wire = bytearray()
    expected = []
    for _ in range(count):
        address, command = rng.randrange(256), rng.randrange(256)
        request = bytes((address, command)) + rng.randbytes(rng.choice((0, 0, 1, 2)))
        kind = rng.random()
        if kind < 0.6:
            data = rng.randbytes(rng.choice((1, 2, 3, 8, 23, 31)))  # escapes come with random bytes
            answer, outcome = data_frame(data), ("data", data.hex())
        else:
            code = rng.choice((0x87, 0xA5, 0xB4, 0xC3, 0xD2, 0x96))
            name = {0x87: "ACK", 0xA5: "NOD", 0xB4: "ACN", 0xC3: "ACY", 0xD2: "ACW", 0x96: "NAK"}[code]
            answer, outcome = signal_frame(code), ("signal", name)
        wire += request_frame(request) + answer
        expected.append((request.hex(), *outcome))
    return bytes(wire), expected


@dataclass
class MonitorRun:
    exchanges: int
    seconds: float
    cpu_percent: float
    exact: bool
    behind_bytes: int  # most bytes that waited for the monitor
    detail: str
    held_ms: float  # the generator's longest hold-up: as long a pause may have opened on the line

    @property
    def void(self) -> bool:
        """A miss the line itself may have caused: the generator was held up
        (a virtual machine's CPU taken away, say) as long as the monitor's
        window, so that a real pause can have opened in the traffic."""
        return not self.exact and self.held_ms >= SILENCE_MS


def _cooked(fd: int) -> None:
    attrs = termios.tcgetattr(fd)
    attrs[3] |= termios.ICANON
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def _start_monitor(path: str, slave: int, output, *args: str) -> subprocess.Popen:
    _cooked(slave)
    proc = subprocess.Popen([BELVAN, "monitor", "--device", path, "--rate", "921", *args], stdout=output,
                            stderr=subprocess.PIPE, text=True)
    while termios.tcgetattr(slave)[3] & termios.ICANON:  # it makes the line raw once it listens
        if proc.poll() is not None:
            raise RuntimeError(f"the monitor stopped: {proc.stderr.read()}")
        time.sleep(0.01)
    return proc


def _stop(proc: subprocess.Popen) -> float:
    """Ctrl-C; the CPU seconds the monitor used."""
    proc.send_signal(signal.SIGINT)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"the monitor ended with {proc.returncode}: {proc.stderr.read()}")
    return usage.ru_utime + usage.ru_stime


@contextlib.contextmanager
def _on_time() -> Iterator[None]:
    """Real-time scheduling for the generator while it writes, as the virtual
    bus has: a loaded machine would otherwise open pauses in the traffic
    that the monitor rightly reports. Normal scheduling afterwards, for the
    other benchmarks."""
    policy, param = os.sched_getscheduler(0), os.sched_getparam(0)
    raise_priority()
    try:
        yield
    finally:
        try:
            os.sched_setscheduler(0, policy, param)
        except OSError:
            pass
        if policy == os.SCHED_OTHER:
            try:
                os.setpriority(os.PRIO_PROCESS, 0, 0)  # a nice value raised instead is given back
            except OSError:
                pass


def _unread(fd: int) -> int:
    """Bytes written into the pty that nobody has read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def monitor_run(seconds: float, json_mode: bool, seed: int) -> MonitorRun:
    # As many exchanges as fill the time at the line rate.
    wire, expected = traffic(int(seconds * BYTES_PER_S / 20), seed)
    while len(wire) < seconds * BYTES_PER_S:
        more, more_expected = traffic(1000, seed + len(expected))
        wire, expected = wire + more, expected + more_expected
    master, slave = os.openpty()
    make_raw(slave)
    path = os.ttyname(slave)
    args = ["--json"] if json_mode else []
    with tempfile.TemporaryFile("w+") as output:
        try:
            # Start-up alone, to take it off the busy run's CPU time.
            idle = _stop(_start_monitor(path, slave, output, *args))
            output.seek(0)
            output.truncate()
            proc = _start_monitor(path, slave, output, *args)
            os.set_blocking(master, False)
            written = behind = 0
            held = 0.0
            with _on_time():
                started = last = time.monotonic()
                while written < len(wire):
                    now = time.monotonic()
                    held, last = max(held, now - last), now
                    due = min(len(wire), int((time.monotonic() - started) * BYTES_PER_S))
                    if due > written:
                        try:
                            written += os.write(master, wire[written:due])
                        except BlockingIOError:
                            pass  # the pty is full: the monitor has fallen behind, which shows below
                    behind = max(behind, _unread(slave) + due - written)
                    time.sleep(0.001)
                elapsed = time.monotonic() - started
            while _unread(slave):  # let it read the last bytes
                time.sleep(0.01)
            time.sleep(0.05)
            busy = _stop(proc)
        finally:
            os.close(master)
            os.close(slave)
        output.seek(0)
        text = output.read()
    lines = text.splitlines()
    if json_mode:
        records = [json.loads(line) for line in lines]
        got = [(r["request"], r["answer"], r.get("data", r.get("signal"))) for r in records if r["type"] == "exchange"]
        others = [r for r in records if r["type"] not in ("exchange", "summary")]
        exact = got == expected and not others and all(not r.get("damage") for r in records if r["type"] == "exchange")
        detail = f"{len(got)} exchanges out, {len(others)} stray"
    else:
        summary = next(line for line in lines if line.startswith("monitor "))
        n = len(expected)
        exact = (summary.endswith(f" {2 * n} frames, {n} exchanges: {n} answered, 0 silent, 0 broken off")
                 and "  CRC failures 0, over-long 0, stray 0" in lines and len(lines) == n + 3)
        detail = summary
    return MonitorRun(len(expected), elapsed, 100 * (busy - idle) / elapsed, exact, behind, detail, held * 1000)


# -- scan ----------------------------------------------------------------------------


def scan_runs(rounds: int) -> list[tuple[float, float]]:
    """(seconds the scan took by its own account, seconds of the whole command)."""
    runs = []
    with VirtualBus(demo_modules()) as path:
        for _ in range(rounds):
            started = time.monotonic()
            result = subprocess.run([BELVAN, "scan", "--json", "0x02", "--device", path], capture_output=True,
                                    text=True, check=True)
            whole = time.monotonic() - started
            records = [json.loads(line) for line in result.stdout.splitlines()]
            assert [r["address"] for r in records if r["type"] == "answer"] == [5], result.stdout
            runs.append((records[-1]["seconds"], whole))
    return runs


# -- poll ----------------------------------------------------------------------------


def poll_rounds(device: str, rounds: int, count: int) -> dict[str, list[float]]:
    """Seconds per exchange of each arm, round by round."""
    bus = belvan.RS485(device, 115)
    call = Call(OPERATIONS["ask-word"], (5, 0x10), bytes((5, 0x10)))

    def bare() -> None:
        ask = bus.askWord
        for _ in range(count):
            ask(5, 0x10)

    def poll(json_mode: bool, engine: bool = False) -> None:
        out = Output(json_mode=json_mode, out=open(os.devnull, "w"))
        link: object = bus
        watch = -1
        if engine:
            watch = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            link = EngineBus(device, 115, watch, settle_wait=SETTLE_WAIT_S, settle_limit=SETTLE_LIMIT_S)
        status = run_poll(link, call, out, Interrupts(), device=device, interval=0, count=count)
        assert status == 0
        out.out.close()
        if engine:
            os.close(watch)

    arms = {"bare loop": bare, "poll": lambda: poll(False), "poll --json": lambda: poll(True),
            "poll on the engine": lambda: poll(False, engine=True)}
    spent: dict[str, list[float]] = {name: [] for name in arms}
    for round_number in range(rounds + 1):
        for name, arm in arms.items():
            started = time.perf_counter()
            arm()
            if round_number:  # the first round warms up
                spent[name].append((time.perf_counter() - started) / count)
    return spent


NOISY_VALUE = 0x1010  # the point's own value: any other is wrong


def noisy_poll(settle: str, count: int, seed: int) -> tuple[float, int, int]:
    """Seconds, good values and wrong values of ``count`` exchanges."""
    with VirtualBus([Module(0x21, ask_words={0x10: NOISY_VALUE})], noise=0.3, seed=seed) as device:
        watch = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            bus = EngineBus(device, 115, watch, settle_wait=SETTLE_WAIT_S, settle_limit=SETTLE_LIMIT_S, settle=settle)
            out = io.StringIO()
            started = time.perf_counter()
            run_poll(bus, Call(OPERATIONS["ask-word"], (0x21, 0x10), bytes((0x21, 0x10))),
                     Output(json_mode=True, out=out, err=io.StringIO()), Interrupts(), device=device, interval=0,
                     count=count)
            seconds = time.perf_counter() - started
        finally:
            os.close(watch)
    values = [record["value"] for record in map(json.loads, out.getvalue().splitlines())
              if record.get("outcome") == "value"]
    good = sum(value == NOISY_VALUE for value in values)
    return seconds, good, len(values) - good


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, required=True, help="the exchange benchmark's build (its responder)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each monitor run (default 10)")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of the poll arms (default 21)")
    parser.add_argument("--count", type=int, default=2000, help="exchanges per arm and round (default 2000)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    ok = True
    print(f"| monitor at {LINE_RATE:,} bit/s, busy all the time | exchanges | seconds | monitor CPU, % of one core "
          "| most bytes waiting | generator's longest hold-up, ms | exact |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for json_mode in (False, True):
        label = "`--json`" if json_mode else "text"
        for attempt in range(MONITOR_ATTEMPTS):
            run = monitor_run(args.seconds, json_mode, args.seed)
            if run.void and attempt + 1 < MONITOR_ATTEMPTS:
                print(f"| {label}: run void, the line paused | {run.exchanges:,} | {run.seconds:.1f} | "
                      f"{run.cpu_percent:.1f} | {run.behind_bytes:,} | {run.held_ms:.1f} | {run.detail} |")
                continue
            break
        ok &= run.exact and run.behind_bytes < 4096
        print(f"| {label} | {run.exchanges:,} | {run.seconds:.1f} | {run.cpu_percent:.1f} | {run.behind_bytes:,} "
              f"| {run.held_ms:.1f} | {'yes' if run.exact else 'NO: ' + run.detail} |")
    print()

    scans = scan_runs(3)
    own = statistics.median(s for s, _ in scans)
    whole = statistics.median(w for _, w in scans)
    print("| scan of 256 addresses, one module | median of 3 |")
    print("|---|---:|")
    print(f"| the scan itself | {own:.2f} s ({own / SCAN_FLOOR_S:.3f} × the 2.56 s of the 10 ms rule) |")
    print(f"| the whole command, start-up included | {whole:.2f} s |")
    print()

    bench = _load_exchange_bench()
    cpu = bench.idlest_cpu(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})  # the responder inherits it
    proc, device = bench.start_responder(args.build)
    try:
        with bench.cpus_kept_awake():
            spent = poll_rounds(device, args.rounds, args.count)
    finally:
        proc.terminate()
        proc.wait()
    bare = statistics.median(spent["bare loop"])
    print(f"| poll, ask-word against a responder that answers at once | µs/exchange (median of {args.rounds} rounds) "
          "| poll's own cost, µs/exchange |")
    print("|---|---:|---:|")
    for name, values in spent.items():
        per = statistics.median(values)
        own_cost = statistics.median(p - b for p, b in zip(values, spent["bare loop"]))
        print(f"| {name} | {per * 1e6:.1f} | {'–' if name == 'bare loop' else f'{own_cost * 1e6:.1f}'} |")
    print()

    print("| poll on a noisy line (garbage after 30 % of the answers), 115,200 bit/s | good values/s "
          f"(median of {NOISY_RUNS}) | wrong values |")
    print("|---|---:|---:|")
    for settle in ("adaptive", "fixed"):
        runs = [noisy_poll(settle, NOISY_COUNT, args.seed + run) for run in range(NOISY_RUNS)]
        wrong = sum(w for _, _, w in runs)
        ok &= wrong == 0
        print(f"| `--settle {settle}` | {statistics.median(g / s for s, g, _ in runs):.0f} | {wrong} |")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
