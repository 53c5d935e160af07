"""Benchmark of one askWord exchange against a responder that answers at once.

Arms, run interleaved in rounds (each arm makes the same number of exchanges
in every round, ratios are taken within a round, then the median over the
rounds), so that the noise of a shared machine hits every arm alike:

- belvan: askWord from Python;
- minimal extension: a bare CPython function making the same system calls
  with a precomputed frame, the least any extension can cost;
- pure Python: the same exchange over pyserial, CRC-8 and SLIP in Python,
  written for speed; and the read_until version most users write first;
- floor: the same system calls from a C++ program;
- core: the link core's askWord in a C++ loop (no Python), to show what the
  binding adds.

Then user-space instructions per exchange under callgrind: each arm runs M
and 2M exchanges, and the difference over M removes start-up.

Everything runs on one CPU. On a virtual machine a wake-up across CPUs costs
tens of microseconds, and the scheduler places each process differently, so
unpinned the arms measure where they happened to land rather than what they
cost. Pinned, every arm pays the same context switches (and the other core
stays free for other work).

Prints one Markdown table and the verdict on each target; exits with 1 when
a target is missed or could not be measured.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator

import arms

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# Targets for belvan.
MAX_TIME_VS_MINIMAL = 1.10
MIN_SPEED_VS_PURE = 2.5
MAX_INSTRUCTIONS = 5000

# Above this load average per CPU the run is reported as made on a busy machine.
BUSY_LOAD_PER_CPU = 0.75

BELVAN = arms.BelvanArm.name
MINIMAL = arms.MinimalExtensionArm.name
PURE = arms.PurePythonArm.name
READ_UNTIL = arms.PurePythonReadUntilArm.name
FLOOR = "floor (C++ system calls)"
CORE = "core (C++ askWord loop)"


class ExchangeFailed(Exception):
    """An exchange of a C++ arm failed; the program goes on serving."""


class ProgramArm:
    """A C++ arm in its own process, kept warm for the whole run: it is sent
    a count on standard input and answers with the nanoseconds it took."""

    def __init__(self, name: str, program: Path, device: str) -> None:
        self.name = name
        self.proc = subprocess.Popen(
            [str(program), device], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.run(1)  # the program checks the answer and stops on a wrong one

    def run(self, count: int) -> float:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(f"{count}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name} stopped with exit status {self.proc.wait()}")
        if line.startswith("error:"):
            raise ExchangeFailed(line[len("error:"):].strip())
        return int(line) / 1e9

    def close(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@dataclass
class Result:
    seconds: list[float] = field(default_factory=list)
    time_vs_minimal: list[float] = field(default_factory=list)
    speed_vs_pure: list[float] = field(default_factory=list)
    instructions: float | None = None


def start_responder(build: Path) -> tuple[subprocess.Popen[str], str]:
    proc = subprocess.Popen([str(build / "responder")], stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    device = proc.stdout.readline().strip()
    if not device:
        raise RuntimeError(f"the responder did not start (exit status {proc.wait()})")
    return proc, device


def open_arms(build: Path, device: str) -> tuple[dict[str, arms.Arm | ProgramArm], str | None]:
    opened: dict[str, arms.Arm | ProgramArm] = {}
    belvan_missing = None
    try:
        opened[BELVAN] = arms.BelvanArm(device)
    except ImportError as e:
        belvan_missing = f"belvan is not importable ({e})"
    opened[MINIMAL] = arms.MinimalExtensionArm(device)
    opened[PURE] = arms.PurePythonArm(device)
    opened[READ_UNTIL] = arms.PurePythonReadUntilArm(device)
    opened[FLOOR] = ProgramArm(FLOOR, build / "floor", device)
    opened[CORE] = ProgramArm(CORE, build / "core_loop", device)
    return opened, belvan_missing


def run_rounds(
    opened: dict[str, arms.Arm | ProgramArm], rounds: int, count: int
) -> tuple[dict[str, Result], list[str]]:
    """Returns the results and the reasons of the rounds thrown away: on a
    shared machine a stall can outlast the link's 10 ms now and then, and a
    round with a lost answer says nothing about the arms."""
    results = {name: Result() for name in opened}
    discarded: list[str] = []
    recorded = -1  # the first round warms up and is not recorded
    while recorded < rounds:
        try:
            spent = {name: arm.run(count) for name, arm in opened.items()}
        except Exception as e:  # whatever error kind each arm has for a lost answer
            discarded.append(f"{type(e).__name__}: {e}")
            if len(discarded) > max(3, rounds // 3):
                raise RuntimeError(f"too many failed rounds, the last: {discarded[-1]}") from e
            continue
        recorded += 1
        if recorded == 0:
            continue
        for name, seconds in spent.items():
            result = results[name]
            result.seconds.append(seconds)
            result.time_vs_minimal.append(seconds / spent[MINIMAL])
            result.speed_vs_pure.append(spent[PURE] / seconds)
    return results, discarded


def total_instructions(command: list[str], env: dict[str, str], attempts: int = 3) -> int:
    """A run that loses an answer to a stall of the machine is repeated."""
    for _ in range(attempts):
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp) / "callgrind.out"
            run = subprocess.run(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
            )
            if run.returncode == 0:
                for line in out.read_text().splitlines():
                    if line.startswith(("totals:", "summary:")):
                        return int(line.split()[1])
                raise RuntimeError(f"no instruction total in the callgrind output of {command}")
    raise RuntimeError(f"{' '.join(command)} failed under callgrind:\n{run.stderr[-2000:]}")


def instructions_per_exchange(command_for: Callable[[int], list[str]], m: int, env: dict[str, str]) -> float:
    once = total_instructions(command_for(m), env)
    twice = total_instructions(command_for(2 * m), env)
    return (twice - once) / m


def count_instructions(results: dict[str, Result], build: Path, device: str, m: int) -> None:
    env = dict(os.environ, PYTHONHASHSEED="0", BELVAN_BENCH_BUILD=str(build))
    python_arm = lambda arm: lambda n: [sys.executable, str(HERE / "arms.py"), arm, device, str(n)]
    program = lambda name: lambda n: [str(build / name), device, str(n)]
    commands = {
        BELVAN: (python_arm("belvan"), m),
        MINIMAL: (python_arm("minext"), m),
        # The slowest under callgrind by far, and slowed down so much that the
        # whole answer is always waiting at its first read: its count is only
        # for scale. The read_until arm is left out: slowed down fifty times,
        # reading an answer byte by byte outlasts the 10 ms read_until allows.
        PURE: (python_arm("pure"), max(50, m // 5)),
        FLOOR: (program("floor"), m),
        CORE: (program("core_loop"), m),
    }
    for name, (command_for, n) in commands.items():
        if name in results:
            results[name].instructions = instructions_per_exchange(command_for, n, env)


def idlest_cpu(allowed: set[int], sample_s: float = 0.3) -> int:
    """The allowed CPU that was busy least over a short sample of /proc/stat."""

    def busy_and_total() -> dict[int, tuple[int, int]]:
        counts = {}
        for line in Path("/proc/stat").read_text().splitlines():
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                ticks = [int(f) for f in fields]
                idle = ticks[3] + ticks[4]  # idle, iowait
                counts[int(name[3:])] = (sum(ticks) - idle, sum(ticks))
        return counts

    before = busy_and_total()
    time.sleep(sample_s)
    after = busy_and_total()

    def load(cpu: int) -> float:
        busy = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return busy / total if total else 0.0

    return min(sorted(allowed), key=load)


@contextlib.contextmanager
def cpus_kept_awake() -> Iterator[bool]:
    """Holds the kernel's CPU wake-up latency request at 0 for the run.

    On a virtual machine an idle CPU halts, and waking it for the other side
    of an exchange costs far more than the exchange itself (here 150 µs an
    exchange instead of 15), which then swamps every arm alike. A latency
    request of 0 keeps idle CPUs polling. It lasts while the file is open.
    Yields whether the request was granted.
    """
    try:
        fd = os.open("/dev/cpu_dma_latency", os.O_WRONLY)
    except OSError:
        yield False
        return
    try:
        os.write(fd, struct.pack("i", 0))
        yield True
    finally:
        os.close(fd)


def quartiles(values: list[float]) -> tuple[float, float]:
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def print_table(results: dict[str, Result], rounds: int, count: int) -> None:
    print("| arm | exchanges/s | µs/exchange (quartiles) | time vs minimal ext. "
          "| speed vs pure Python | instructions/exchange |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, r in results.items():
        per_exchange = [s / count * 1e6 for s in r.seconds]
        low, high = quartiles(per_exchange)
        median_us = statistics.median(per_exchange)
        instr = f"{r.instructions:,.0f}" if r.instructions is not None else "–"
        print(
            f"| {name} | {1e6 / median_us:,.0f} | {median_us:.1f} ({low:.1f}–{high:.1f}) "
            f"| {statistics.median(r.time_vs_minimal):.3f} "
            f"| {statistics.median(r.speed_vs_pure):.2f} | {instr} |"
        )
    print()
    print(f"{rounds} rounds of {count} exchanges per arm; each ratio is the median over the rounds "
          "of the ratio within a round.")


def verdicts(results: dict[str, Result], belvan_missing: str | None) -> bool:
    print()
    if belvan_missing is not None:
        print(f"FAIL  {belvan_missing}: no target could be checked")
        return False
    r = results[BELVAN]

    def ratio(label: str, values: list[float], target: str, ok: Callable[[float], bool]) -> bool:
        median = statistics.median(values)
        low, high = quartiles(values)
        print(f"{'PASS' if ok(median) else 'FAIL'}  {label}: {median:.3f} "
              f"(quartiles {low:.3f}–{high:.3f}; target {target})")
        return ok(median)

    # The rate target is set against the code a user writes first, with
    # pyserial's read_until; the version tuned for speed is shown beside it,
    # with the floor, which bounds what any extension can gain over it.
    vs_read_until = [
        belvan / slow for belvan, slow in zip(r.speed_vs_pure, results[READ_UNTIL].speed_vs_pure)
    ]
    passed = [
        ratio("belvan time / minimal extension time", r.time_vs_minimal,
              f"<= {MAX_TIME_VS_MINIMAL:.2f}", lambda x: x <= MAX_TIME_VS_MINIMAL),
        ratio("belvan rate / pure Python rate (read_until version)", vs_read_until,
              f">= {MIN_SPEED_VS_PURE:.1f}", lambda x: x >= MIN_SPEED_VS_PURE),
    ]
    label = "belvan user-space instructions per exchange"
    if r.instructions is None:
        print(f"FAIL  {label}: not counted (target <= {MAX_INSTRUCTIONS:,})")
        passed.append(False)
    else:
        ok = r.instructions <= MAX_INSTRUCTIONS
        print(f"{'PASS' if ok else 'FAIL'}  {label}: {r.instructions:,.0f} (target <= {MAX_INSTRUCTIONS:,})")
        passed.append(ok)
    tuned = statistics.median(r.speed_vs_pure)
    floor = statistics.median(results[FLOOR].speed_vs_pure)
    print(f"      belvan rate / rate of the pure Python version tuned for speed: {tuned:.3f}")
    print(f"      the floor's own rate / that tuned version's rate: {floor:.3f}, the ceiling for any extension")
    return all(passed)


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench" / "bench",
                        help="folder with responder, floor, core_loop and minext (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=61, help="interleaved rounds (default: %(default)s)")
    parser.add_argument("--count", type=int, default=200,
                        help="exchanges per arm and round (default: %(default)s)")
    parser.add_argument("--cpu", type=int, default=None,
                        help="the CPU for every process of the run (default: the idlest one at the start)")
    parser.add_argument("--no-pin", action="store_true", help="let the scheduler place the processes")
    parser.add_argument("--callgrind", type=int, default=1000, metavar="M",
                        help="exchanges M for the instruction counts, 0 to skip them (default: %(default)s)")
    args = parser.parse_args()

    build = args.build.resolve()
    load_at_start = os.getloadavg()[0]
    if not args.no_pin:
        if args.cpu is None:
            args.cpu = idlest_cpu(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {args.cpu})  # the responder and the C++ arms inherit it
    sys.path.insert(0, str(build))  # minext
    awake = contextlib.ExitStack()
    kept_awake = awake.enter_context(cpus_kept_awake())
    responder, device = start_responder(build)
    try:
        opened, belvan_missing = open_arms(build, device)
        try:
            results, discarded = run_rounds(opened, args.rounds, args.count)
        finally:
            for arm in opened.values():
                arm.close()
        if args.callgrind > 0:
            if shutil.which("valgrind") is None:
                raise RuntimeError("valgrind is not installed")
            count_instructions(results, build, device, args.callgrind)
    finally:
        responder.terminate()
        responder.wait(timeout=10)
        awake.close()

    placement = "not pinned" if args.no_pin else f"all on CPU {args.cpu}"
    placement += ", idle CPUs kept polling" if kept_awake else ", idle CPUs may halt (no access to /dev/cpu_dma_latency)"
    print(f"Python {platform.python_version()}, {os.cpu_count()} CPUs ({placement}), "
          f"load average {load_at_start:.2f} at the start, responder on {device}")
    print()
    print_table(results, args.rounds, args.count)
    if discarded:
        print(f"{len(discarded)} round(s) thrown away for a lost answer: {'; '.join(sorted(set(discarded)))}")
    if load_at_start > BUSY_LOAD_PER_CPU * (os.cpu_count() or 1):
        print(f"Note: the machine was busy (load {load_at_start:.1f} at the start). Other work "
              "takes the CPU from the arms that use it longest, so the ratios against pure "
              "Python come out higher than on a quiet machine.")
    return 0 if verdicts(results, belvan_missing) else 1


if __name__ == "__main__":
    sys.exit(main())
