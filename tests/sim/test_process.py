"""The bus process and the command line leave nothing behind, however they end."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import belvan_sim
import pytest
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from simhost import Host

h = bytes.fromhex

PACKAGE_PARENT = os.path.dirname(os.path.dirname(belvan_sim.__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [PACKAGE_PARENT, os.environ.get("PYTHONPATH")])))
ENDING_WAIT = 10.0  # how long a process may take to go; it is awaited, not timed


def gone(pid: int) -> bool:
    """Wait until ``pid`` has exited (a zombie counts: its parent may not reap it)."""
    deadline = time.monotonic() + ENDING_WAIT
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


def pty_descriptors() -> set[str]:
    """What this process's open descriptors refer to, among ptys. (Whether
    a pty's path still exists says nothing: other processes reuse numbers.)"""
    targets = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(("/dev/pts/", "/dev/ptmx")):
            targets.add(f"{fd} {target}")
    return targets


def test_close_leaves_nothing(tmp_path):
    link = tmp_path / "bus"
    bus = VirtualBus(demo_modules(), link=link)
    before = pty_descriptors()
    with bus as path:
        assert pty_descriptors() == before  # only the bus process holds the pty
        pid = bus.pid
        assert os.readlink(link) == path
        host = Host(str(link))
        assert host.exchange(h("05 10 31 C0")) == h("00 00 34 12 D3 C0")
        host.close()
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)  # reaped
    assert not os.path.lexists(link)
    assert pty_descriptors() == before
    bus.close()  # a second close does nothing


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_bus_process_stops_on_signals(tmp_path, signum):
    link = tmp_path / "bus"
    bus = VirtualBus(demo_modules(), link=link)
    bus.start()
    os.kill(bus.pid, signum)
    os.waitpid(bus.pid, 0)
    assert not os.path.lexists(link)
    with pytest.raises(RuntimeError):
        bus.received()
    bus.close()


def test_bus_processes_stop_when_their_parent_exits(tmp_path):
    # A child of ours starts two buses and exits without closing them.
    read_end, write_end = os.pipe()
    helper = os.fork()
    if helper == 0:
        try:
            os.close(read_end)
            buses = [VirtualBus(demo_modules(), link=tmp_path / f"bus{n}") for n in range(2)]
            for bus in buses:
                bus.start()
            os.write(write_end, " ".join(str(bus.pid) for bus in buses).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        pids = [int(pid) for pid in pipe.read().split()]
    os.waitpid(helper, 0)
    assert len(pids) == 2
    assert all(gone(pid) for pid in pids)
    assert not any(os.path.lexists(tmp_path / f"bus{n}") for n in range(2))


def start_cli(*args: str) -> tuple[subprocess.Popen, str]:
    process = subprocess.Popen([sys.executable, "-m", "belvan_sim", *args], stdout=subprocess.PIPE, env=ENV, text=True)
    return process, process.stdout.readline().strip()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_cli_serves_traces_and_stops_cleanly(tmp_path, signum):
    link = tmp_path / "bus"
    process, path = start_cli("--demo", "--trace", "--link", str(link))
    try:
        assert path.startswith("/dev/") and os.readlink(link) == path
        host = Host(str(link))
        assert host.exchange(h("01 02 1B C0"), 0.05) == b""  # no module at address 1
        assert host.exchange(h("05 10 31 C0")) == h("00 00 34 12 D3 C0")
        host.close()
        assert process.stdout.readline() == "-> 01 02 <- \n"
        assert process.stdout.readline() == "-> 05 10 <- 34 12 \n"
    finally:
        process.send_signal(signum)
        process.communicate(timeout=ENDING_WAIT)
    assert process.returncode == 0
    assert not os.path.lexists(link)


def test_cli_stops_when_its_parent_dies(tmp_path):
    link = tmp_path / "bus"
    parent_code = textwrap.dedent(
        f"""
        import subprocess, sys, time
        sim = subprocess.Popen([sys.executable, "-m", "belvan_sim", "--link", {str(link)!r}], stdout=subprocess.PIPE)
        sim.stdout.readline()
        print(sim.pid, flush=True)
        time.sleep(60)
        """
    )
    parent = subprocess.Popen([sys.executable, "-c", parent_code], stdout=subprocess.PIPE, env=ENV, text=True)
    try:
        sim_pid = int(parent.stdout.readline())
        assert os.path.islink(link)
    finally:
        parent.kill()
        parent.wait()
    assert gone(sim_pid)
    assert not os.path.lexists(link)


def test_cli_refuses_bad_options():
    result = subprocess.run(
        [sys.executable, "-m", "belvan_sim", "--corrupt", "1.5"], capture_output=True, env=ENV, text=True
    )
    assert result.returncode == 2 and result.stdout == ""
    assert "corrupt" in result.stderr


COUNTER = (h("05 10 31 C0"), h("00 00 34 12 D3 C0"))
HELD = 0.5  # what the options below hold back; the checks look for 0.3 s


def quiet_then(host: Host, request: bytes, answer: bytes) -> bool:
    """Nothing for 0.3 s after the request, then the answer."""
    host.send(request)
    return host.read_for(0.3) == b"" and host.read_frame() == answer


# Each option of the command line reaches the bus.
WIRE_OPTIONS = [
    (["--double-end"], lambda host: host.exchange(COUNTER[0]) == b"\xc0" + COUNTER[1]),
    (["--echo"], lambda host: host.exchange(COUNTER[0]) == COUNTER[0] and host.read_frame() == COUNTER[1]),
    (["--latency-timer", str(HELD)], lambda host: quiet_then(host, *COUNTER)),
    (["--turnaround", str(HELD)], lambda host: quiet_then(host, *COUNTER)),
    (["--slow", f"5:{HELD}"], lambda host: quiet_then(host, *COUNTER)),
    (
        ["--pause", str(HELD), "--pause-at", "2"],
        lambda host: host.send(COUNTER[0]) and host.read_for(0.3) == COUNTER[1][:2] and host.read_frame() == h("34 12 D3 C0"),
    ),
    (["--babble", "0.005"], lambda host: host.read_bytes(3) == h("C0 C0 C0")),
    # At 300 bit/s the answer would take 0.2 s on a paced wire.
    (["--instant"], lambda host: host.send(COUNTER[0]) and host.read_bytes(6, wait=0.15) == COUNTER[1]),
]


@pytest.mark.parametrize("options, check", WIRE_OPTIONS, ids=[" ".join(case[0]) for case in WIRE_OPTIONS])
def test_cli_wire_options(options, check):
    process, path = start_cli("--demo", *options)
    try:
        host = Host(path, 300 if "--instant" in options else 921600)
        try:
            assert check(host)
        finally:
            host.close()
    finally:
        process.terminate()
        process.communicate(timeout=ENDING_WAIT)


def test_cli_tap_is_the_second_line():
    process, path = start_cli("--demo", "--tap")
    try:
        tap_path = process.stdout.readline().strip()
        assert tap_path.startswith("/dev/") and tap_path != path
        tap, host = Host(tap_path, read_only=True), Host(path, 921600)
        try:
            assert host.exchange(COUNTER[0]) == COUNTER[1]
            assert tap.read_bytes(10) == COUNTER[0] + COUNTER[1]
        finally:
            host.close()
            tap.close()
    finally:
        process.terminate()
        process.communicate(timeout=ENDING_WAIT)


@pytest.mark.parametrize(
    "options, complaint",
    [
        (["--slow", "9:0.1"], "no module at address"),
        (["--slow", "5:soon"], "ADDRESS:SECONDS"),
        (["--turnaround", "-1"], "turnaround must be 0 or more seconds, not -1.0"),
        # NaN passes a plain comparison and infinity breaks the clock's arithmetic.
        (["--slow", "5:nan"], "turnaround must be 0 or more seconds, not nan"),
        (["--slow", "5:inf"], "turnaround must be 0 or more seconds, not inf"),
        (["--latency", "nan"], "latency must be 0 or more seconds, not nan"),
        (["--latency", "inf"], "latency must be 0 or more seconds, not inf"),
        (["--turnaround", "nan"], "turnaround must be 0 or more seconds, not nan"),
        (["--latency-timer", "inf"], "latency_timer must be 0 or more seconds, not inf"),
        (["--pause", "nan"], "pause must be 0 or more seconds, not nan"),
        (["--babble", "-0.1"], "babble must be 0 or more seconds, not -0.1"),
    ],
)
def test_cli_refuses_bad_wire_options(options, complaint):
    result = subprocess.run([sys.executable, "-m", "belvan_sim", "--demo", *options], capture_output=True, env=ENV, text=True)
    assert result.returncode == 2 and result.stdout == ""
    assert complaint in result.stderr
