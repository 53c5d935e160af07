"""Running the examples of the documentation.

Python blocks run in order in one namespace per page, as one session; a
device path /dev/ttyUSB0 in them stands for a demo bus started for the
page. Console blocks run in bash on a pseudo-terminal, as a reader's do,
against a demo bus started for the block as `belvan-sim --demo --link
/tmp/bus`, where /tmp/ is a fresh directory, and, for a block that uses
MQTT, a Mosquitto broker of its own at a free port, which the page calls
1883; in a block that runs `belvan rs485` the bus's pseudo-terminal plays a
native UART's RS-485 mode, through the tests' preloaded shim; what the terminal shows is compared with what the page shows, with
only what must vary evened out (see `normalise`).
"""

from __future__ import annotations

import contextlib
import difflib
import doctest
import os
import pty
import re
import select
import shlex
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path
from typing import Any

from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules

from pages import ROOT, Block

DEVICE = "/dev/ttyUSB0"  # in Python examples, the page's demo bus
SESSION_TMP = "/tmp/"  # in console sessions, the session's own directory
FAKE_TREE = "/tmp/fake"  # in console sessions, the faked sysfs tree
BROKER_PORT = "1883"  # in console sessions that use MQTT, the port of the session's broker
USES_BROKER = re.compile(r"\bmosquitto_(?:sub|pub|rr)\b|\bbelvan-gateway run\b")
USES_RS485 = re.compile(r"\bbelvan rs485\b")  # the bus's pty then plays a native UART (see Scene.play_uart)
ENDING_WAIT = 120.0  # how long a session may take; awaited, never timed
BIN = Path(sys.executable).parent


class PythonSessions:
    """One namespace per page, and the page's demo bus once an example names
    the device."""

    def __init__(self) -> None:
        self.namespaces: dict[Path, dict[str, Any]] = {}
        self.buses: dict[Path, VirtualBus] = {}

    def namespace(self, page: Path) -> dict[str, Any]:
        return self.namespaces.setdefault(page, {"__name__": "__main__"})

    def source(self, block: Block) -> str:
        if DEVICE not in block.text:
            return block.text
        if block.page not in self.buses:
            bus = VirtualBus(demo_modules())
            bus.start()
            self.buses[block.page] = bus
        return block.text.replace(DEVICE, self.buses[block.page].path)

    def run_python(self, block: Block) -> None:
        # Blank lines in front, so that a traceback names the page's own line.
        code = compile("\n" * block.line + self.source(block), str(block.page), "exec")
        exec(code, self.namespace(block.page))

    def run_pycon(self, block: Block) -> None:
        parser = doctest.DocTestParser()
        test = parser.get_doctest(self.source(block), {}, block.where, str(block.page), block.line)
        test.globs = self.namespace(block.page)  # shared with the page's other blocks
        report: list[str] = []
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        result = runner.run(test, out=report.append, clear_globs=False)
        assert result.failed == 0, "".join(report)

    def close(self) -> None:
        for namespace in self.namespaces.values():
            namespace.clear()  # drops the devices before their buses go
        for bus in self.buses.values():
            bus.close()


# What varies from run to run, and so is evened out on both sides, in order.
NORMALISE = [
    (re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"), "YYYY-MM-DDTHH:MM:SS.mmmZ"),  # the gateway's times
    (re.compile(r'("timestamp":)\d+(?:\.\d+)?'), r"\1<t>"),  # and its Unix times
    (re.compile(r"\b\d\d:\d\d:\d\d\.\d{3}\b"), "HH:MM:SS.mmm"),  # time of day
    (re.compile(r'("(?:time|seconds|rtt_ms|min|median|p99|max)": )-?\d+(?:\.\d+)?'), r"\1<n>"),  # --json
    (re.compile(r" +\d+\.\d{3}\b"), " <t>"),  # measured times in ms, whatever the padding before them
    (re.compile(r"\b\d+\.\d\d s\b"), "<t> s"),  # measured durations in s
    (re.compile(r"/dev/pts/\d+"), "/dev/pts/N"),
    (re.compile(r"\bpid \d+"), "pid <pid>"),
    (re.compile(r"character device \d+:\d+"), "character device <major>:<minor>"),
    (re.compile(r"\((c[-rwxsStT]{9}) [^ :()]+:[^ :()]+\)"), r"(\1 <owner>:<group>)"),
]


def screen(raw: bytes) -> str:
    """What a terminal shows for this output: a carriage return goes back
    to the start of the line and ESC [ K erases the rest of it."""
    lines: list[str] = []
    line, at = "", 0
    for piece in re.split(r"(\r|\n|\x1b\[K)", raw.decode(errors="replace")):
        if piece == "\n":
            lines.append(line)
            line, at = "", 0
        elif piece == "\r":
            at = 0
        elif piece == "\x1b[K":
            line = line[:at]
        else:
            line = line[:at] + piece + line[at + len(piece) :]
            at += len(piece)
    return "\n".join(lines + ([line] if line else []))


def on_terminal(argv: list[str], env: dict[str, str]) -> str:
    """Runs a command with a pseudo-terminal for its output; gives what the
    terminal shows once it has ended."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(argv, env=env, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    raw = bytearray()
    deadline = time.monotonic() + ENDING_WAIT
    try:
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 1.0)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has gone
                break
            if not chunk:
                break
            raw += chunk
        else:
            raise AssertionError(f"still running after {ENDING_WAIT} s:\n{screen(bytes(raw))}")
    finally:
        os.close(master)
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    return screen(bytes(raw))


def normalise(lines: list[str]) -> list[str]:
    out = []
    for line in lines:
        for pattern, replacement in NORMALISE:
            line = pattern.sub(replacement, line)
        out.append(line.rstrip())
    return out


def commands(block: Block) -> list[tuple[str, list[str]]]:
    """The block's commands, each with the lines the page shows below it."""
    session: list[tuple[str, list[str]]] = []
    for line in block.text.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            assert not line.endswith("\\"), f"{block.where}: a command continued on the next line"
            session.append((line[2:], []))
        else:
            assert session, f"{block.where}: output before the first command"
            session[-1][1].append(line)
    return session


def is_server(block: Block) -> bool:
    """A session that starts the bus itself: belvan-sim serves until Ctrl-C."""
    session = commands(block)
    return shlex.split(session[0][0])[0] == "belvan-sim"


def compare(block: Block, command: str, expected: list[str], actual: list[str]) -> str | None:
    want, got = normalise(expected), normalise(actual)
    if want == got:
        return None
    diff = "\n".join(difflib.unified_diff(want, got, "the page", "the run", lineterm=""))
    return f"{block.where}: $ {command}\n{diff}"


class Scene:
    """A fresh /tmp/ and, unless the session brings its own, a demo bus
    linked at /tmp/bus."""

    def __init__(self, tmp: Path) -> None:
        self.tmp = tmp
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("BELVAN_")}
        self.env["PATH"] = f"{BIN}{os.pathsep}{self.env.get('PATH', '')}"
        self.env["PYTHONUNBUFFERED"] = "1"  # stdout and stderr in the order a terminal shows them
        self.processes: list[subprocess.Popen[str]] = []
        self.broker: Any = None

    def here(self, text: str) -> str:
        text = text.replace(SESSION_TMP, f"{self.tmp}/")
        if self.broker is not None:
            text = re.sub(rf"\b{BROKER_PORT}\b", str(self.broker.port), text)
        return text

    def back(self, text: str) -> str:
        if self.broker is not None:
            text = re.sub(rf"\b{self.broker.port}\b", BROKER_PORT, text)
        return text.replace(f"{self.tmp}/", SESSION_TMP)

    def start_broker(self) -> None:
        """A Mosquitto broker on 127.0.0.1 at a free port, which the page calls 1883."""
        from gwsupport import Broker

        self.broker = Broker(self.tmp).start()

    def start_bus(self, command: str) -> tuple[subprocess.Popen[str], str]:
        """Starts a belvan-sim command line; returns once it serves, with
        what it printed so far: the device's path, and the tap's."""
        bus = subprocess.Popen(shlex.split(self.here(command)), env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, cwd=ROOT)
        self.processes.append(bus)
        assert bus.stdout is not None
        paths = [bus.stdout.readline() for _ in range(2 if "--tap" in command.split() else 1)]
        assert all(path.startswith("/dev/pts/") for path in paths), f"$ {command}\n{''.join(paths)}"
        return bus, "".join(paths)

    def fake_tree(self, device: str) -> None:
        """The faked sysfs tree of the command line's tests, presenting the
        device as a USB adapter with a 16 ms latency timer."""
        import fakesys

        fakesys.build(Path(self.here(FAKE_TREE)), usb_dev=fakesys.dev_number(device))  # a session names it itself

    def play_uart(self, device: str) -> None:
        """The RS-485 shim of the tests (tests/rs485_shim) loaded into the
        session, playing on the device a native UART whose driver has every
        RS-485 flag of old and both delays."""
        from shim_support import Shim, build

        from belvan_wire import rs485

        shim = Shim(build(self.tmp), self.tmp / "rs485-shim")
        shim.port(device, rs485.ENABLED | rs485.RTS_ON_SEND | rs485.RTS_AFTER_SEND | rs485.RX_DURING_TX
                  | rs485.TERMINATE_BUS)
        self.env = shim.env(self.env)

    def run(self, block: Block) -> list[str]:
        """Runs the block's commands in one bash; returns the mismatches."""
        session = commands(block)
        mark = f"--- {uuid.uuid4().hex} ---"
        script = []
        for command, _ in session:
            # The mark ends each command's output; $? stays the command's own.
            script += [self.here(command), f'__rc=$?; printf "%s\\n" "{mark}"; (exit $__rc)']
        shown = on_terminal(["bash", "-c", "\n".join(script)], self.env)
        outputs: list[list[str]] = [[]]
        for line in shown.split("\n"):
            if line == mark:
                outputs.append([])
            else:
                outputs[-1].append(self.back(line))
        assert len(outputs) == len(session) + 1, f"{block.where}: the session stopped early:\n{shown}"
        return [problem for (command, expected), output in zip(session, outputs)
                if (problem := compare(block, command, expected, output)) is not None]

    def stop(self, bus: subprocess.Popen[str]) -> str:
        """Ctrl-C for a bus; everything it printed after its paths."""
        bus.send_signal(signal.SIGINT)
        rest, _ = bus.communicate(timeout=ENDING_WAIT)
        return rest

    def close(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.communicate(timeout=ENDING_WAIT)
            if process.poll() is None:
                process.kill()
                process.wait()
        if self.broker is not None:
            self.broker.stop()


def run_console(block: Block, second: Block | None, tmp: Path) -> None:
    """A console session against a fresh demo bus; or, for a session that
    starts belvan-sim itself, that bus while `second` talks to it."""
    scene = Scene(tmp)
    problems: list[str] = []
    try:
        if any(USES_BROKER.search(b.text) for b in (block, second) if b is not None):
            scene.start_broker()
        if second is None:
            scene.start_bus(f"belvan-sim --demo --link {SESSION_TMP}bus")
            if FAKE_TREE in block.text:
                scene.fake_tree(os.path.realpath(scene.here(f"{SESSION_TMP}bus")))
            if USES_RS485.search(block.text):
                scene.play_uart(os.path.realpath(scene.here(f"{SESSION_TMP}bus")))
            problems += scene.run(block)
        else:
            (command, expected), *others = commands(block)
            assert not others, f"{block.where}: the session that starts the bus runs nothing else"
            bus, paths = scene.start_bus(command)
            if FAKE_TREE in second.text:
                scene.fake_tree(paths.split("\n")[0])
            if USES_RS485.search(second.text):
                scene.play_uart(paths.split("\n")[0])
            problems += scene.run(second)
            printed = paths + scene.stop(bus)
            shown = expected[:-1] if expected and expected[-1] == "^C" else expected
            problem = compare(block, command, shown, scene.back(printed).splitlines())
            if problem is not None:
                problems.append(problem)
    finally:
        scene.close()
    assert not problems, "\n\n".join(problems)
