"""poll: counts, outcomes, round trips, the schedule, and Ctrl-C at any moment."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import time
from collections import Counter

import belvan
import pytest
from belvan_cli.common import SETTLE_LIMIT_S, SETTLE_WAIT_S, Interrupts
from belvan_cli.engine_bus import EngineBus
from belvan_cli.operations import OPERATIONS, Call
from belvan_cli.output import Output
from belvan_cli.poll import percentile, run_poll, rtt_summary
from belvan_sim import Module, Reply, VirtualBus
from belvan_sim.demo import demo_modules
from cli_support import BELVAN, ENDING_WAIT, belvan as run_belvan, clean_env

h = bytes.fromhex
WORD = h("00 00 34 12 d3 c0")
ASK_WORD = Call(OPERATIONS["ask-word"], (5, 0x10), h("05 10"))


@pytest.mark.parametrize(
    "values, share, expected",
    [
        (range(1, 101), 0.99, 99),  # 99 of the 100 values do not exceed the 99th
        (range(1, 102), 0.99, 100),
        (range(1, 201), 0.99, 198),
        (range(1, 151), 0.99, 149),  # 148.5 ranks: the next whole one
        ([7], 0.99, 7),
        ([1, 2], 0.99, 2),
        ([3, 1, 2], 0.5, 2),
    ],
)
def test_percentile_is_the_nearest_rank(values, share, expected):
    assert percentile(sorted(values), share) == expected


def test_round_trip_figures_in_milliseconds():
    assert rtt_summary([0.004, 0.001, 0.002, 0.003]) == {"min": 1.0, "median": 2.5, "p99": 4.0, "max": 4.0}
    assert rtt_summary([]) is None


def test_summary_counts_every_outcome_and_times_only_answers(scripted_bus):
    bus = scripted_bus(WORD, h("a5 c0"), None, WORD, h("87 c0"))
    result = run_belvan("poll", "--count", "5", "--interval", "0", "ask-word", "5", "0x10", "--device", bus.path)
    assert result.returncode == 1
    exchanges, lines = result.stdout.splitlines()[:5], result.stdout.splitlines()[5:]
    assert [line.split()[0] for line in exchanges] == ["1", "2", "3", "4", "5"]
    assert [line.split()[-1] for line in exchanges] == ["(0x1234)", "NOD", "DSC", "(0x1234)", "ACK"]
    assert lines[0].startswith(f"ask-word 0x05 0x10 on {bus.path}: 5 exchanges in ")
    assert lines[1] == "  outcomes: value 2, ACK 1, DSC 1, NOD 1"
    assert lines[2].startswith("  round trip of 4 answered: min ")
    assert len(lines) == 3 and result.stderr == ""
    assert bus.received() == [h("05 10 31 c0")] * 5


def test_json_gives_each_exchange_and_the_summary(scripted_bus):
    bus = scripted_bus(WORD, None, h("d2 c0"))
    result = run_belvan("poll", "--json", "--count", "3", "--interval", "0", "send-word", "5", "0x20", "7",
                        "--device", bus.path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(r["n"], r["outcome"], r.get("signal")) for r in records[:3]] == [(1, "EER", "EER"), (2, "DSC", "DSC"),
                                                                           (3, "BUSY", None)]
    assert records[1]["rtt_ms"] is None and records[2]["rtt_ms"] > 0
    summary = records[3]
    assert (summary["type"], summary["exchanges"], summary["answered"]) == ("summary", 3, 2)
    assert summary["outcomes"] == {"EER": 1, "DSC": 1, "BUSY": 1}
    rtt = summary["rtt_ms"]
    assert 0 < rtt["min"] <= rtt["median"] <= rtt["p99"] <= rtt["max"]
    assert result.returncode == 1


@pytest.mark.parametrize("count", [1, 3])
def test_exactly_count_exchanges_and_status_0_when_all_succeed(demo_bus, count):
    result = run_belvan("poll", "--count", str(count), "--interval", "0", "send", "5", "0x31", "--device", demo_bus.path)
    assert result.returncode == 0
    assert f": {count} exchange" in result.stdout and f"outcomes: DONE {count}" in result.stdout
    assert len(demo_bus.received()) == count


def test_the_interval_spaces_the_exchanges(demo_bus):
    # Lateness can only stretch a schedule: the run cannot end before it.
    started = time.monotonic()
    result = run_belvan("poll", "--json", "--count", "4", "--interval", "0.1", "ask-byte", "5", "2",
                        "--device", demo_bus.path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert records[-1]["seconds"] >= 0.3
    assert records[3]["time"] - records[0]["time"] >= 0.3 - 0.002  # the stamps are rounded to the microsecond
    assert time.monotonic() - started >= 0.3


def _on_a_terminal(argv: list[str]) -> tuple[int, str]:
    master, slave = os.openpty()
    try:
        proc = subprocess.run(argv, stdout=slave, stderr=subprocess.PIPE, env=clean_env(), timeout=ENDING_WAIT)
        os.close(slave)
        output = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: every byte read and the writer gone
                break
            if not chunk:
                break
            output += chunk
    finally:
        os.close(master)
    return proc.returncode, output.decode().replace("\r\n", "\n")


def _through_a_pipe(argv: list[str]) -> tuple[int, str]:
    proc = subprocess.run(argv, capture_output=True, text=True, env=clean_env(), timeout=ENDING_WAIT)
    return proc.returncode, proc.stdout


@pytest.mark.parametrize("run", [_on_a_terminal, _through_a_pipe], ids=["terminal", "pipe"])
def test_every_exchange_gets_its_line_on_a_terminal_or_not(demo_bus, run):
    status, output = run([BELVAN, "poll", "--count", "2", "--interval", "0", "ask-word", "5", "0x10",
                          "--device", demo_bus.path])
    lines = output.splitlines()
    assert status == 0
    assert len(lines) == 5
    assert lines[0].split()[0] == "1" and lines[0].endswith("4660 (0x1234)")
    assert lines[1].split()[0] == "2"
    assert lines[2].startswith("ask-word 0x05 0x10 on ")


def test_a_failing_line_ends_the_poll_with_its_summary_and_status_2(demo_bus):
    proc = subprocess.Popen([BELVAN, "poll", "--json", "--interval", "0.02", "ask-word", "5", "0x10",
                             "--device", demo_bus.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=clean_env())
    assert json.loads(proc.stdout.readline())["outcome"] == "value"
    path = demo_bus.path
    demo_bus.close()  # the line goes away
    out, err = proc.communicate(timeout=ENDING_WAIT)
    assert proc.returncode == 2
    summary, error = map(json.loads, out.splitlines()[-2:])
    assert summary["type"] == "summary"
    assert error == {"type": "error", "error": err.splitlines()[0].removeprefix("belvan: "),
                     "hint": "the line went away: was the adapter unplugged?"}
    message, hint = err.splitlines()
    assert message.startswith(f"belvan: {path}: ")
    assert hint == "belvan: hint: the line went away: was the adapter unplugged?"


# -- late answers ---------------------------------------------------------------------


def test_a_late_answer_is_never_the_next_exchanges_value():
    # The probe answers 25 ms after each request: never within the link's
    # 10 ms, but while the next request of a fast poll waits for its own.
    # Taken off the line after each silence, no late answer passes for a
    # value; each is counted as late.
    modules = demo_modules()
    modules[0].turnaround = 0.025
    with VirtualBus(modules) as path:
        result = run_belvan("poll", "--json", "--count", "6", "--interval", "0.001", "ask-word", "5", "0x10",
                            "--device", path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    summary = records[-1]
    assert [record["outcome"] for record in records[:-1]] == ["DSC"] * 6
    assert (summary["outcomes"], summary["late"]) == ({"DSC": 6}, 6)
    assert summary["settling_ms"] > 0
    message, hint = result.stderr.splitlines()
    assert message.startswith("belvan: answers came late: after 6 exchanges that met silence (DSC)")
    assert "latency timer" in hint
    assert result.returncode == 1


def test_after_damage_the_rest_of_the_answer_is_taken_off_as_after_silence(scripted_bus):
    # A damaged answer (EER), and 20 ms later a frame that would pass for an
    # answer: taken off the line before the next request goes, it is never
    # the next exchange's value.
    damaged = h("00 00 34 12 00 c0")  # its CRC is wrong
    stray = h("00 00 99 99 9a c0")  # a right answer of 0x9999
    bus = scripted_bus(Reply(damaged + stray, split=len(damaged), pause=0.02), WORD)
    result = run_belvan("poll", "--json", "--count", "2", "--interval", "0", "ask-word", "5", "0x10",
                        "--device", bus.path)
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(r["outcome"], r.get("value")) for r in records[:-1]] == [("EER", None), ("value", 0x1234)], records
    assert records[-1]["late"] == 1 and records[-1]["settling_ms"] > 0


def poll_on_the_engine(path: str, settle: str, count: int, call: Call = ASK_WORD) -> tuple[list[dict], dict]:
    """A poll as the toolkit runs it on a device: its records, and what the
    engine's adaptive rule did."""
    watch = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        bus = EngineBus(path, 115, watch, settle_wait=SETTLE_WAIT_S, settle_limit=SETTLE_LIMIT_S, settle=settle)
        out = io.StringIO()
        run_poll(bus, call, Output(json_mode=True, out=out), Interrupts(), device=path, interval=0, count=count)
        stats = bus.settle_stats()  # still there once the poll has closed the bus
    finally:
        os.close(watch)
    return [json.loads(line) for line in out.getvalue().splitlines()], stats


GARBAGE_THEN_WORD = h("55 aa 13") + WORD  # garbage in front of a whole answer: damaged (EER), yet answered


@pytest.mark.parametrize("settle", ["adaptive", "fixed"])
@pytest.mark.parametrize("answered_first", [16, 15])
def test_a_damaged_answer_that_came_whole_is_settled_by_the_gateways_rule(scripted_bus, settle, answered_first):
    # The engine trusts a module once it has answered in time 16 times: then
    # garbage in front of its whole answer is not settled after under the
    # adaptive rule; under the fixed one, and before that, the line is
    # listened to for settle_wait, which lateness can only lengthen.
    bus = scripted_bus(*[WORD] * answered_first, GARBAGE_THEN_WORD, WORD)
    records, stats = poll_on_the_engine(bus.path, settle, answered_first + 2)
    summary = records[-1]
    assert [r["outcome"] for r in records[:-1]] == ["value"] * answered_first + ["EER", "value"]
    assert {r.get("value") for r in records[:-1]} == {0x1234, None}
    short = settle == "adaptive" and answered_first == 16
    assert stats["short_settles"] == (1 if short else 0)
    if not short:
        assert summary["settling_ms"] >= SETTLE_WAIT_S * 1000
    assert summary["late"] == 0


@pytest.mark.parametrize("settle", ["adaptive", "fixed"])
def test_on_a_noisy_line_no_value_is_wrong_and_the_adaptive_rule_settles_less(settle):
    # Garbage after 30 % of the answers: it collides with the next request,
    # or arrives while it is on its way. Whatever the rule, every value is
    # the point's own; the adaptive rule settles short behind whole answers
    # and lets the garbage end before it talks.
    point = Module(0x21, ask_words={0x10: 0x1010, 0x11: 0x1111})  # each value names its point
    with VirtualBus([point], noise=0.3, seed=3) as path:
        records, stats = poll_on_the_engine(path, settle, 300, Call(OPERATIONS["ask-word"], (0x21, 0x10), h("21 10")))
    outcomes = Counter(r["outcome"] for r in records[:-1])
    assert {r["value"] for r in records[:-1] if r["outcome"] == "value"} == {0x1010}
    assert outcomes["value"] > 100
    if settle == "adaptive":
        # Which of the two the garbage meets depends on the pace: colliding
        # with the request, or arriving before it.
        assert stats["short_settles"] + stats["waited_before_talk"] > 0
    else:
        assert stats == {"short_settles": 0, "widened": 0, "waited_before_talk": 0}


def test_the_settling_rule_is_chosen_on_the_command_line(scripted_bus):
    # Through belvan itself: --settle fixed listens for settle_wait after the
    # damaged answer that the adaptive rule would not settle after.
    bus = scripted_bus(*[WORD] * 16, GARBAGE_THEN_WORD, WORD)
    result = run_belvan("poll", "--json", "--settle", "fixed", "--count", "18", "--interval", "0", "ask-word", "5",
                        "0x10", "--device", bus.path)
    summary = json.loads(result.stdout.splitlines()[-1])
    assert summary["outcomes"] == {"value": 17, "EER": 1}
    assert summary["settling_ms"] >= SETTLE_WAIT_S * 1000
    assert result.returncode == 1


@pytest.mark.parametrize("address, outcomes", [(5, "value 3"), (6, "DSC 3")], ids=["answers", "silent"])
def test_a_quiet_line_reports_no_late_answer(demo_bus, address, outcomes):
    text = run_belvan("poll", "--count", "3", "--interval", "0", "ask-word", str(address), "0x10",
                      "--device", demo_bus.path)
    assert text.stdout.splitlines()[4] == f"  outcomes: {outcomes}"
    assert "late" not in text.stdout and text.stderr == ""
    summary = json.loads(run_belvan("poll", "--json", "--count", "3", "--interval", "0", "ask-word", str(address),
                                    "0x10", "--device", demo_bus.path).stdout.splitlines()[-1])
    assert summary["late"] == 0
    if address == 5:  # settling is spent after silence only
        assert summary["settling_ms"] == 0


# -- Ctrl-C -------------------------------------------------------------------------


def interrupt_after(args: list[str], lines: int) -> tuple[int, list[str], str]:
    proc = subprocess.Popen([BELVAN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=clean_env())
    assert proc.stdout is not None
    seen = [proc.stdout.readline() for _ in range(lines)]
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=ENDING_WAIT)
    return proc.returncode, seen + out.splitlines(keepends=True), err


@pytest.mark.parametrize("attempt", range(3))
def test_ctrl_c_while_the_link_waits_ends_with_the_summary(demo_bus, attempt):
    # A silent address: nearly all the time is spent in the link's 10 ms poll.
    status, lines, err = interrupt_after(["poll", "--json", "--interval", "0", "ask-word", "6", "0x10",
                                          "--device", demo_bus.path], 3 + attempt)
    summary = json.loads(lines[-1])
    assert summary["type"] == "summary" and summary["exchanges"] >= 3 + attempt
    assert summary["outcomes"] == {"DSC": summary["exchanges"]}
    assert (status, err) == (1, "")


@pytest.mark.parametrize("interval", ["30", "86400"])  # 86400: the longest interval, a day
def test_ctrl_c_while_waiting_for_the_next_exchange_ends_with_the_summary(demo_bus, interval):
    status, lines, err = interrupt_after(["poll", "--interval", interval, "--json", "ask-word", "5", "0x10",
                                          "--device", demo_bus.path], 1)
    assert [json.loads(line)["type"] for line in lines] == ["exchange", "summary"]
    assert (status, err) == (0, "")


class FakeBus:
    """Answers askWord with 4660 until the call that is cut short by ``cut``."""

    def __init__(self, cut, after: int = 2) -> None:
        self.calls = 0
        self.cut = cut
        self.after = after

    def askWord(self, address: int, command: int) -> int:
        self.calls += 1
        if self.calls > self.after:
            self.cut()
        return 4660


def eintr() -> None:
    raise belvan.ErrFatal("Interrupted system call")


def signal_then_eintr() -> None:
    os.kill(os.getpid(), signal.SIGINT)
    raise belvan.ErrFatal("Interrupted system call")


def eintr_then_signal() -> None:
    # The signal is held back until the error is on its way, so its
    # KeyboardInterrupt comes at a later bytecode, wherever that is.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)
    try:
        raise belvan.ErrFatal("Interrupted system call")
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def keyboard_interrupt() -> None:
    raise KeyboardInterrupt


@pytest.mark.parametrize("cut", [eintr, signal_then_eintr, eintr_then_signal, keyboard_interrupt])
def test_an_interrupt_in_either_order_ends_with_the_summary(cut):
    out = io.StringIO()
    interrupts = Interrupts()
    with interrupts.installed():
        status = run_poll(FakeBus(cut), ASK_WORD, Output(json_mode=True, out=out), interrupts, device="fake",
                          interval=0, count=None)
        # Whatever signal is still pending is spent inside: nothing escapes.
        for _ in range(1000):
            pass
    records = [json.loads(line) for line in out.getvalue().splitlines()]
    assert [r["type"] for r in records] == ["exchange", "exchange", "summary"]
    assert (status, interrupts.signum) == (0, signal.SIGINT)


class SignalOnWrite(io.StringIO):
    """Output that gets a Ctrl-C while the summary is being written."""

    def write(self, text: str) -> int:
        if '"summary"' in text:
            os.kill(os.getpid(), signal.SIGINT)
        return super().write(text)


def test_a_second_ctrl_c_during_the_summary_is_ignored():
    out = SignalOnWrite()
    interrupts = Interrupts()
    with interrupts.installed():
        status = run_poll(FakeBus(eintr), ASK_WORD, Output(json_mode=True, out=out), interrupts, device="fake",
                          interval=0, count=None)
        for _ in range(1000):
            pass
    assert status == 0
    assert json.loads(out.getvalue().splitlines()[-1])["type"] == "summary"
