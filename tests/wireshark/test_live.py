"""Captures of the virtual bus's tap: the monitor's --pcapng beside its
--json in one run, read by tshark with the shipped dissector; and the
capture interface, installed, listed and capturing from a tap.

A pseudo-terminal hands bytes on when the kernel gets round to it, so the
monitors here get a window of a second, which no lateness of a loaded
machine reaches; the 10 ms rule itself is checked with chosen times.
"""

from __future__ import annotations

import contextlib
import json
import os
import queue
import signal
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path

import belvan as belvan_module
import pytest
from belvan_sim import Noise, Silence, VirtualBus
from belvan_sim.demo import demo_modules
from tshark_support import BELVAN, WAIT, environment, exchanges, one, packets, record_key

ROOT = Path(__file__).resolve().parents[2]
WIDE = "1000"  # ms
h = bytes.fromhex


def wait_for_speed(tap: str, speed: int, process: subprocess.Popen) -> None:
    """Until whoever reads the tap has set it to its rate."""
    line = os.open(tap, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        deadline = time.monotonic() + WAIT
        while termios.tcgetattr(line)[4] != speed:
            assert time.monotonic() < deadline and process.poll() is None, "the reader did not start"
            time.sleep(0.01)
    finally:
        os.close(line)


class Monitor:
    """`belvan monitor --json --pcapng FILE` on a tap, its lines read as they come."""

    def __init__(self, tap: str, capture: Path) -> None:
        self.proc = subprocess.Popen([BELVAN, "monitor", "--device", tap, "--json", "--window", WIDE,
                                      "--pcapng", str(capture)], env=environment(capture.parent),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for_speed(tap, termios.B115200, self.proc)

    def _read(self) -> None:
        for line in self.proc.stdout:  # type: ignore[union-attr]
            self.lines.put(line)
        self.lines.put(None)

    def records(self, count: int) -> list[dict]:
        taken = []
        for _ in range(count):
            line = self.lines.get(timeout=WAIT)
            assert line is not None, self.proc.stderr.read()  # type: ignore[union-attr]
            taken.append(json.loads(line))
        return taken

    def stop(self) -> list[dict]:
        self.proc.send_signal(signal.SIGINT)
        assert self.proc.wait(timeout=WAIT) == 0, self.proc.stderr.read()  # type: ignore[union-attr]
        rest = []
        while (line := self.lines.get(timeout=WAIT)) is not None:
            rest.append(json.loads(line))
        return rest


def decided(records: list[dict]) -> list[tuple]:
    return [record_key(record) for record in records if record["type"] in ("exchange", "stray")]


def test_the_tour_captured_reads_in_tshark_as_the_monitor_reported_it(tmp_path):
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import tour
    finally:
        sys.path.remove(str(ROOT / "examples"))
    steps = tour.tour_steps(5)
    bus = VirtualBus(demo_modules(), tap=True)
    with bus as path:
        monitor = Monitor(bus.tap_path, tmp_path / "tour.pcapng")
        link = belvan_module.RS485(path, 115)
        with open(os.devnull, "w") as quiet:
            tour.run_tour(link, tour.WireRecord(), steps, quiet)
        records = monitor.records(len(steps) - 1)  # the last call is refused before it sends
        records += monitor.stop()
        del link
    assert records[-1]["type"] == "summary" and records[-1]["exchanges"] == len(steps) - 1
    found = packets(tmp_path / "tour.pcapng", tmp_path)
    assert exchanges(found) == decided(records)
    assert [one(packet, "belvan.address") for packet in found if one(packet, "belvan.role") == "request"] == [
        "5"] * (len(steps) - 2) + ["126"]


# What a misbehaving bus answers each ask with: corruption, babble and
# silence, among answers that are whole.
MISBEHAVING = [
    h("00 00 34 12 d3 c0"),
    h("00 00 34 13 d3 c0"),  # a flipped bit
    Silence(),
    b"\xc0" * 200,  # END bytes without end
    h("87 c0"),
    bytes([0x55]) * 150 + h("c0"),  # an over-long babble
    h("00 00 34 12 d3 c0"), Noise(h("55 aa")),  # noise after an answer: it joins the next request
    h("a5 c0"),
]
EXPERTS = ["CRC failure", "no answer within 10 ms (DSC)", "128 END bytes and no answer", "a device babbles",
           "over-long answer (128 bytes without END)"]


def test_a_misbehaving_bus_captured_reads_as_the_monitor_reported_it_with_expert_info(tmp_path):
    bus = VirtualBus(script=MISBEHAVING, tap=True)
    asks = sum(1 for item in MISBEHAVING if not isinstance(item, Noise))
    with bus as path:
        monitor = Monitor(bus.tap_path, tmp_path / "bad.pcapng")
        link = belvan_module.RS485(path, 115)
        records = []
        for _ in range(asks):
            with contextlib.suppress(belvan_module.ErrSignal):
                link.askWord(5, 0x10)
            bus.settle()
            records += monitor.records(1)
        records += monitor.stop()
        del link
    found = packets(tmp_path / "bad.pcapng", tmp_path)
    assert exchanges(found) == decided(records)
    verdicts = [record.get("data", record.get("signal")) for record in records if record["type"] == "exchange"]
    assert verdicts[:5] == ["3412", "EER", "DSC", "EER", "ACK"]  # the bus did as scripted
    messages = " | ".join(message for packet in found for message in packet.get("_ws.expert.message", []))
    for text in EXPERTS:
        assert text in messages, text


def install(home: Path) -> dict:
    result = subprocess.run([BELVAN, "wireshark", "--install", "--json"], env=environment(home),
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_the_capture_interface_is_listed_once_installed(tmp_path):
    listed = subprocess.run(["tshark", "-D"], env=environment(tmp_path), capture_output=True, text=True, timeout=WAIT)
    assert "belvan" not in listed.stdout
    installed = install(tmp_path)
    assert installed["extcap"] == str(tmp_path / ".config" / "wireshark" / "extcap" / "belvan")
    assert installed["dissector"] == str(tmp_path / ".local" / "lib" / "wireshark" / "plugins" / "belvan.lua")
    listed = subprocess.run(["tshark", "-D"], env=environment(tmp_path), capture_output=True, text=True, timeout=WAIT)
    assert "belvan (belvan RS-485 bus (a tap or a listen-only adapter))" in listed.stdout
    assert "Lua" not in listed.stderr, listed.stderr  # the installed dissector loads without -X


def test_tshark_captures_from_a_tap_through_the_interface(tmp_path):
    install(tmp_path)
    capture = tmp_path / "live.pcapng"
    bus = VirtualBus(demo_modules(), tap=True)
    with bus as path:
        # Four packets, or a minute: tshark then stops the interface with SIGTERM.
        tshark = subprocess.Popen(["tshark", "-i", "belvan", "-o", f"extcap.belvan.device:{bus.tap_path}",
                                   "-c", "4", "-a", "duration:60", "-w", str(capture)],
                                  env=environment(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_speed(bus.tap_path, termios.B115200, tshark)
        link = belvan_module.RS485(path, 115)
        assert link.askWord(5, 0x10) == 0x1234
        assert link.askData(5, 0x18) == b""  # NOD: not ready at power-up
        _, stderr = tshark.communicate(timeout=WAIT)
        del link
    assert tshark.returncode == 0, stderr
    assert "4 packets captured" in stderr and "Traceback" not in stderr, stderr
    found = packets(capture, tmp_path / "reader")
    assert exchanges(found) == [("exchange", "0510", "data", "3412", ()), ("exchange", "0518", "signal", "NOD", ())]


@pytest.mark.parametrize("argv, expected", [
    (["--extcap-interfaces"], "interface {value=belvan}"),
    (["--extcap-interface", "belvan", "--extcap-dlts"], "dlt {number=252}{name=WIRESHARK_UPPER_PDU}"),
    (["--extcap-interface", "belvan", "--extcap-config"], "arg {number=0}{call=--device}"),
])
def test_the_interface_speaks_the_extcap_protocol(argv, expected):
    result = subprocess.run([sys.executable, "-m", "belvan_cli.wireshark.extcap", *argv], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 0 and expected in result.stdout, result


@pytest.mark.parametrize("argv, message", [
    (["--capture", "--extcap-interface", "belvan", "--fifo", "/dev/null"], "no device"),
    (["--capture", "--extcap-interface", "belvan", "--fifo", "/dev/null", "--device", "/nonexistent/tap"],
     "No such file or directory"),
    (["--extcap-interface", "other", "--extcap-dlts"], "no such interface: other"),
    # A fifo that cannot be opened: a missing folder, a directory.
    (["--capture", "--extcap-interface", "belvan", "--fifo", "/nonexistent/fifo", "--device", "/dev/null"],
     "belvan: /nonexistent/fifo: No such file or directory"),
    (["--capture", "--extcap-interface", "belvan", "--fifo", "/", "--device", "/dev/null"],
     "belvan: /: Is a directory"),
])
def test_the_interface_says_what_is_wrong(argv, message):
    result = subprocess.run([sys.executable, "-m", "belvan_cli.wireshark.extcap", *argv], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 2 and message in result.stderr and result.stdout == "", result
    assert "Traceback" not in result.stderr, result.stderr


def test_the_interface_ends_cleanly_on_sigterm(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    bus = VirtualBus(demo_modules(), tap=True)
    with bus:
        extcap = subprocess.Popen([sys.executable, "-m", "belvan_cli.wireshark.extcap", "--capture",
                                   "--extcap-interface", "belvan", "--fifo", str(fifo), "--device", bus.tap_path],
                                  stderr=subprocess.PIPE, text=True)
        with fifo.open("rb") as reader:
            header = reader.read(4)
            wait_for_speed(bus.tap_path, termios.B115200, extcap)
            extcap.send_signal(signal.SIGTERM)
            rest = reader.read()
        assert extcap.wait(timeout=WAIT) == 0
    assert header == b"\x0a\x0d\x0d\x0a" and len(rest) > 0 and extcap.stderr.read() == ""  # type: ignore[union-attr]
