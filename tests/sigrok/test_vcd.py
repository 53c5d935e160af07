"""The monitor's --vcd: the line's logic level, read back by sigrok's UART
decoder (Debian's sigrok-cli, a reader that is not ours)."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import belvan as belvan_module
from belvan_cli.sigrok import VcdWriter
from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules

BELVAN = str(Path(sys.executable).with_name("belvan"))
WAIT = 60.0  # how long a command may take; awaited, never timed
h = bytes.fromhex

# One frame, 87 c0, at 115,200 bit/s (a bit is 86.8 steps of 100 ns), its
# last byte at 1 s: it starts two bytes (1736.1 steps) before, after one
# byte of idle line. 0x87 goes out low bit first: start 0, 1 1 1 0 0 0 0 1,
# stop 1; 0xc0: start 0, 0 0 0 0 0 0 1 1, stop 1.
VECTOR = """\
$version belvan test $end
$comment /dev/pts/7 at 115200 bit/s, 8N1 $end
$timescale 100 ns $end
$scope module belvan $end
$var wire 1 ! line $end
$upscope $end
$enddefinitions $end
#0
1!
#868
0!
#955
1!
#1215
0!
#1562
1!
#1736
0!
#2344
1!
#2604
"""


def test_a_frame_is_drawn_bit_by_bit_at_the_line_rate():
    stream = io.BytesIO()
    writer = VcdWriter(stream, 115200, version="belvan test", comment="/dev/pts/7 at 115200 bit/s, 8N1")
    writer.frame(h("87 c0"), 1.0)
    writer.flush()
    assert stream.getvalue().decode() == VECTOR


def uart_bytes(vcd: Path, rate: int) -> bytes:
    result = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", str(vcd), "-P", f"uart:baudrate={rate}:rx=line",
                             "-A", "uart=rx-data"], capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return bytes(int(line.split(": ")[1], 16) for line in result.stdout.splitlines())


def test_a_device_path_that_holds_vcd_commands_cannot_end_the_header(tmp_path):
    # A folder named "$end $var wire 1 # x $end" is a legal path: in the
    # header's comment it would end the comment and declare a signal.
    path = tmp_path / "line.vcd"
    with path.open("wb") as stream:
        writer = VcdWriter(stream, 115200, version="belvan test",
                           comment="/tmp/$end $var wire 1 # x $end\n#0\n0#/bus at 115200 bit/s, 8N1")
        writer.frame(h("87 c0"), 1.0)
        writer.flush()
    header = path.read_text().split("$enddefinitions")[0]
    assert header.count("$end") == 6 and header.count("$var") == 1, header
    assert "/tmp/?end ?var wire 1 # x ?end?#0?0#/bus at 115200 bit/s" in header
    assert uart_bytes(path, 115200) == h("87 c0")


def raw_wire(stdout: str) -> bytes:
    return b"".join(h(record["wire"]) for line in stdout.splitlines()
                    if (record := json.loads(line))["type"] == "frame")


def test_sigroks_uart_decoder_reads_every_byte_of_a_capture_file_back(tmp_path):
    data = h("c0 05 10 31 c0 00 00 34 12 d3 c0 05 01 46 c0 00 00 db dc db dd e2 c0 06 10 0e c0 87 c0 ff 00 c0")
    (tmp_path / "capture.bin").write_bytes(data)
    result = subprocess.run([BELVAN, "monitor", "--device", str(tmp_path / "capture.bin"), "--rate", "921",
                             "--vcd", str(tmp_path / "line.vcd"), "--raw", "--json", "--no-priority"],
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert raw_wire(result.stdout) == data
    assert uart_bytes(tmp_path / "line.vcd", 921600) == data


def test_the_tap_of_the_virtual_bus_drawn_and_read_back(tmp_path):
    bus = VirtualBus(demo_modules(), tap=True)
    with bus as path:
        monitor = subprocess.Popen([BELVAN, "monitor", "--device", bus.tap_path, "--rate", "230", "--window", "1000",
                                    "--vcd", str(tmp_path / "line.vcd"), "--raw", "--json"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = os.open(bus.tap_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + WAIT
            while termios.tcgetattr(line)[4] != termios.B230400:
                assert time.monotonic() < deadline and monitor.poll() is None, "the monitor did not start"
                time.sleep(0.01)
        finally:
            os.close(line)
        link = belvan_module.RS485(path, 230)
        assert link.askData(5, 0x01) == b"belvan demo probe fw1.2"
        assert link.askLong(5, 0x11) == -12345
        bus.settle()
        del link
        time.sleep(0.05)  # the monitor reads what the tap handed over; a late read shows in the summary below
        monitor.send_signal(signal.SIGINT)
        stdout, stderr = monitor.communicate(timeout=WAIT)
    assert monitor.returncode == 0, stderr
    assert json.loads(stdout.splitlines()[-1])["frames"] == 4
    assert uart_bytes(tmp_path / "line.vcd", 230400) == raw_wire(stdout)
