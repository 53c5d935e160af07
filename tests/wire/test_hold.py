"""Who holds a device, by name: a program is named by what it runs (the
script an interpreter runs, its -m module), whatever the length of the path
it was started by, and its command line is shortened in the middle, never
before its name."""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from belvan_wire.hold import COMMAND_SHOWN, COMMAND_TAIL, describe_process, held, process_name, program_name, shorten

WAIT = 30.0  # a guard for what must happen, not a speed limit


@pytest.mark.parametrize("argv, name", [
    (["/usr/bin/python3.10", "/opt/venv/bin/belvan-sim", "--demo"], "belvan-sim"),  # a console script's wrapper
    (["python3", "-u", "-W", "ignore", "tools/soak.py"], "soak.py"),  # options before the script, one with a value
    (["python3.10", "-m", "belvan_gateway", "run", "x.toml"], "python3.10 -m belvan_gateway"),
    (["/usr/bin/python3", "-c", "import time"], "python3 -c"),
    (["/bin/sh", "-c", "sleep 9"], "sh -c"),
    (["bash", "--", "run.sh"], "run.sh"),
    (["/usr/bin/python3"], "python3"),
    (["/usr/sbin/mosquitto", "-c", "m.conf"], "mosquitto"),  # no interpreter: -c is its own option
    (["/opt/bin/belvan-sim"], "belvan-sim"),
    (["belvan-gateway: worker bus1"], "belvan-gateway: worker bus1"),  # a title of its own
    ([], "comm"),  # a kernel thread, a zombie: its comm
])
def test_a_program_is_named_by_what_it_runs(argv, name):
    assert program_name(argv, "comm") == name


@pytest.mark.parametrize("length, keep, shortened", [
    (COMMAND_SHOWN, 10, False),  # at the limit: whole
    (COMMAND_SHOWN + 1, 10, True),  # one past it
    (300, 10, True),
    (300, 200, True),  # the name alone is longer than the limit: kept whole, the end still shown
    (200 + 1 + COMMAND_TAIL, 200, False),  # nothing to leave out between the name and the end
])
def test_a_long_command_line_is_shortened_in_the_middle_never_before_the_name(length, keep, shortened):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    shown = shorten(text, keep)
    assert (shown != text) == shortened
    if shortened:
        head, tail = shown.split("…")
        assert text.startswith(head) and text.endswith(tail) and len(tail) >= COMMAND_TAIL
        assert len(head) >= keep
        assert len(shown) <= max(COMMAND_SHOWN, keep + 1 + COMMAND_TAIL)


@pytest.fixture
def long_folder(tmp_path: Path) -> Path:
    """A folder whose path is 150 characters long, with this interpreter in it."""
    folder = tmp_path / "h"
    folder = Path(str(folder) + "x" * (150 - len(str(folder))))
    folder.mkdir()
    (folder / "python3").symlink_to(sys.executable)
    return folder


HOLDER = """\
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""


@pytest.fixture
def hold(long_folder: Path, tmp_path: Path) -> Iterator[tuple[Path, subprocess.Popen[str], list[str]]]:
    """A file that a script of the long folder locks, started by the interpreter there."""
    script = long_folder / "lock-holder.py"
    script.write_text(HOLDER)
    device = tmp_path / "device"
    device.write_text("")
    argv = [str(long_folder / "python3"), "-u", str(script), str(device), "a" * 100]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None and process.stdout.readline() == "held\n"
        yield device, process, argv
    finally:
        process.kill()
        process.wait()


def test_a_program_started_by_a_long_path_is_named_by_its_script(hold):
    device, process, argv = hold
    assert len(argv[0]) > 150
    holder = held(str(device))
    assert holder is not None and holder.pid == process.pid and not holder.gateway
    assert holder.name == "lock-holder.py" == process_name(process.pid)
    said = holder.describe()
    # The interpreter and the script whole, the end of the line too, the middle left out.
    assert said.startswith(f"{argv[0]} -u {argv[2]}") and said.endswith(f"aaaa (pid {process.pid})")
    assert "…" in said and len(said) < len(" ".join(argv))


def test_a_process_that_names_itself_with_control_characters_prints_none(tmp_path):
    process = subprocess.Popen([sys.executable, "-c", "import time; print(flush=True); time.sleep(60)",
                                "\x1b]0;owned\x07\x1b[2J"], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None and process.stdout.readline() == "\n"  # running: its command line is set
        holder = describe_process(process.pid)
        assert holder.command is not None and "\x1b" not in holder.command and "\x07" not in holder.command
        assert holder.name == f"{Path(sys.executable).name} -c"
    finally:
        process.kill()
        process.wait()


def test_a_process_that_is_gone_is_nobody(tmp_path):
    process = subprocess.Popen([sys.executable, "-c", ""])
    process.wait()
    assert process_name(process.pid) is None
    assert describe_process(process.pid).describe() == f"a process (pid {process.pid})"



def fake_process(proc: Path, pid: int, comm: str, argv: list[str], parent: int, cgroup: str = "0::/user.slice\n") -> None:
    folder = proc / str(pid)
    folder.mkdir(parents=True)
    (folder / "comm").write_text(comm + "\n")
    (folder / "cmdline").write_bytes(b"".join(word.encode() + b"\0" for word in argv))
    (folder / "status").write_text(f"Name:\t{comm}\nPPid:\t{parent}\n")
    (folder / "cgroup").write_text(cgroup)


@pytest.mark.parametrize("supervisor, cgroup, said", [
    (["/opt/belvan/bin/python3", "/opt/belvan/bin/belvan-gateway", "run", "/etc/belvan/lab.toml"],
     "0::/system.slice/system-belvan\\x2dgateway.slice/belvan-gateway@lab.service\n",
     "belvan-gateway (pid 100, unit belvan-gateway@lab.service)"),
    (["python3.10", "-m", "belvan_gateway", "run", "lab.toml"], "0::/user.slice/user-0.slice/session-3.scope\n",
     "belvan-gateway (pid 100)"),
])
def test_a_gateways_worker_is_named_by_its_supervisor_and_unit(tmp_path, monkeypatch, supervisor, cgroup, said):
    monkeypatch.setattr("belvan_wire.hold.PROC", str(tmp_path))
    fake_process(tmp_path, 100, "python3", supervisor, 1, cgroup)
    fake_process(tmp_path, 101, "belvan-gateway", ["belvan-gateway: worker bus1"], 100, cgroup)
    holder = describe_process(101)
    assert (holder.pid, holder.gateway, holder.describe()) == (100, True, said)


def test_a_worker_whose_supervisor_is_gone_is_named_itself(tmp_path, monkeypatch):
    monkeypatch.setattr("belvan_wire.hold.PROC", str(tmp_path))
    fake_process(tmp_path, 101, "belvan-gateway", ["belvan-gateway: worker bus1"], 1)
    fake_process(tmp_path, 1, "systemd", ["/sbin/init"], 0)
    assert describe_process(101).describe() == "belvan-gateway (pid 101)"
