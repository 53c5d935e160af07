"""The example firmware, built for the host, as a module of the virtual bus:
it answers the module, the toolkit and raw frames as the Python demo probe
does, streams as it does, and each broken variant shows its fault."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import belvan
import pytest
from belvan_sim import Firmware, VirtualBus
from belvan_sim.demo import demo_modules
from firmware import ROOT, build_firmware

sys.path.insert(0, str(ROOT / "tests" / "sim"))
from simhost import Host  # noqa: E402

WAIT = 20.0  # a guard for what must happen, never a speed limit

# Every command of the probe, in an order whose state changes show (the
# samples' NOD, the interval's first ACW, the counter after a trigger).
CALLS = [
    ("askData", 5, 0x01),
    ("askByte", 5, 0x02),
    ("askData", 5, 0x03),
    ("askWord", 5, 0x10),
    ("askLong", 5, 0x11),
    ("askLong", 5, 0x12),
    ("askData", 5, 0x18),
    ("askData", 5, 0x18),
    ("askByte", 5, 0x02),
    ("sendWordCommand", 5, 0x20, 500),
    ("sendWordCommand", 5, 0x20, 500),
    ("askByte", 5, 0x02),
    ("sendByteCommand", 5, 0x21, -64),
    ("sendSimpleCommand", 5, 0x30),
    ("askWord", 5, 0x10),
    ("askData", 5, 0x18),
    ("sendSimpleCommand", 5, 0x31),
    ("askRaw", bytes([5, 0x40, 32, 4])),
    ("askRaw", bytes([5, 0x40, 60, 5])),
    ("askRaw", bytes([5, 0x40, 0, 32])),
    ("askRaw", bytes([5, 0x40, 0])),
    ("sendData", 5, b"hello"),
    ("askData", 5, 0x03),
    ("sendData", 5, bytes(17)),
    ("sendData", 5, b""),
    ("askByte", 5, 0x77),
    ("askWord", 5, 0x02),
    ("sendWordCommand", 5, 0x22, 1001),
    ("askWord", 6, 0x10),
]


def outcomes(path: str, rate: int) -> list[object]:
    bus = belvan.RS485(path, rate)
    results: list[object] = []
    for name, *args in CALLS:
        try:
            results.append(getattr(bus, name)(*args))
        except belvan.ErrSignal as exc:
            results.append(f"ErrSignal {exc}")
    return results


@pytest.mark.parametrize("rate, pace", [(115, True), (921, True), (921, False)], ids=["115", "921", "instant"])
def test_the_firmware_answers_every_command_as_the_python_probe(probe_so, rate, pace):
    with VirtualBus(demo_modules(), pace=pace) as path:
        expected = outcomes(path, rate)
    with VirtualBus([Firmware(probe_so)], pace=pace) as path:
        assert outcomes(path, rate) == expected
    assert expected[:4] == [b"belvan demo probe fw1.2", 0, b"probe-1", 4660]  # the calls reached the probe


def test_the_firmware_answers_with_the_python_probes_bytes_on_the_wire(probe_so):
    frames = [bytes.fromhex(text) for text in ("05 10 31 c0", "05 20 f4 01 94 c0", "05 30 d1 c0", "05 77 03 c0")]
    answers = {}
    for name, modules in (("python", demo_modules()), ("firmware", [Firmware(probe_so)])):
        with VirtualBus(modules) as path:
            host = Host(path, 115200)
            try:
                answers[name] = [(host.send(frame), host.read_frame())[1] for frame in frames]
            finally:
                host.close()
    assert answers["firmware"] == answers["python"]
    assert answers["firmware"][0] == bytes.fromhex("00 00 34 12 d3 c0")  # 4660, header 00 00, CRC D3


def test_the_firmware_streams_as_the_python_probe(probe_so):
    """After STREAM 200 Hz its frames follow: header field 1 with the
    running sequence number, the triangle wave's values."""
    got = {}
    for name, modules in (("python", demo_modules()), ("firmware", [Firmware(probe_so)])):
        with VirtualBus(modules) as path:
            host = Host(path, 921600)
            try:
                host.send(bytes.fromhex("05 22 c8 00") + bytes((_crc(bytes.fromhex("05 22 c8 00")),)) + b"\xc0")
                frames = [host.read_frame(WAIT) for _ in range(7)]
                host.send(bytes.fromhex("05 22 00 00") + bytes((_crc(bytes.fromhex("05 22 00 00")),)) + b"\xc0")
            finally:
                host.close()
        got[name] = frames
    assert got["firmware"][0] == b"\x87\xc0"  # ACK
    assert [frame[0] for frame in got["firmware"][1:]] == [0x01, 0x21, 0x41, 0x61, 0x01, 0x21]
    assert got["firmware"] == got["python"]


def _crc(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def test_the_firmware_hears_requests_for_others_and_noise_between_them(probe_so):
    """A Python module at 6 beside the firmware: the firmware hears 6's
    requests and answers, and garbage, and still answers its own."""
    from belvan_sim import Module

    other = Module(6, ask_words={0x10: 0xC0DB})
    with VirtualBus([Firmware(probe_so), other]) as path:
        bus = belvan.RS485(path, 115)
        for _ in range(3):
            assert bus.askWord(6, 0x10) == 0xC0DB
            assert bus.askWord(5, 0x10) == 4660
        host = Host(path, 115200)
        try:
            host.send(bytes.fromhex("12 05 05 db 41 c0"))  # garbage with a broken escape
            assert host.read_frame(0.05) == b""
        finally:
            host.close()
        assert bus.askWord(5, 0x10) == 4660


def test_a_flood_of_garbage_leaves_the_firmware_answering(probe_so):
    import random

    flood = bytes(random.Random(5).choice(range(0xC1, 0x100)) for _ in range(4096))  # no END in it
    with VirtualBus([Firmware(probe_so)]) as path:
        host = Host(path, 921600)
        try:
            host.send(flood + b"\x05\x10\x31\xc0")  # a good request's bytes, but inside the garbage's frame
            assert host.read_frame(0.1) == b""
            host.send(bytes.fromhex("05 10 31 c0"))
            assert host.read_frame(WAIT) == bytes.fromhex("00 00 34 12 d3 c0")
        finally:
            host.close()


def test_requests_damaged_by_collisions_get_no_wrong_answer(probe_so):
    """A babbling device's ENDs collide with requests on the paced wire:
    the firmware hears the damaged bytes and answers only good frames."""
    seen = set()
    with VirtualBus([Firmware(probe_so)], babble=0.0005, seed=1) as path:
        bus = belvan.RS485(path, 115)
        for _ in range(200):
            try:
                seen.add(bus.askWord(5, 0x10))
            except belvan.ErrSignal as exc:
                seen.add(str(exc))
    assert seen <= {4660, "DSC", "EER"} and 4660 in seen


def test_the_toolkit_asks_the_firmware_through_belvan_sim(probe_so, tmp_path):
    link = tmp_path / "bus"
    sim = subprocess.Popen([sys.executable, "-m", "belvan_sim", "--firmware", str(probe_so), "--link", str(link)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert sim.stdout is not None
        sim.stdout.readline()  # the device path: the bus serves
        toolkit = [sys.executable, "-m", "belvan_cli", "--device", str(link)]
        word = subprocess.run([*toolkit, "ask-word", "5", "0x10"], capture_output=True, text=True, timeout=WAIT)
        assert (word.returncode, word.stdout.strip()) == (0, "4660 (0x1234)"), word.stderr
        data = subprocess.run([*toolkit, "--json", "ask-data", "5", "0x01"], capture_output=True, text=True,
                              timeout=WAIT)
        assert data.returncode == 0 and "belvan demo probe fw1.2" in data.stdout, data.stderr
    finally:
        sim.send_signal(signal.SIGTERM)
        _, err = sim.communicate(timeout=WAIT)
    assert sim.returncode == 0, err


def test_the_trace_shows_the_firmwares_exchanges_as_the_python_probes(probe_so, tmp_path):
    traced = []
    for modules in (demo_modules(), [Firmware(probe_so)]):
        trace = tmp_path / "trace.txt"
        with open(trace, "w") as out, VirtualBus(modules, trace=out) as path:
            bus = belvan.RS485(path, 115)
            assert bus.askWord(5, 0x10) == 4660
            assert bus.sendSimpleCommand(5, 0x30) == belvan.RS485.DONE
            with pytest.raises(belvan.ErrSignal, match="DSC"):
                bus.askWord(7, 0x10)  # nobody there
            assert bus.askByte(5, 0x02) == 0
        traced.append(trace.read_text())
    assert traced[1] == traced[0]
    assert traced[1].count("\n") == 4


def test_the_tour_runs_on_the_firmware_as_on_the_python_probe(probe_so, tmp_path):
    shown = []
    for source in (["--demo"], ["--firmware", str(probe_so)]):
        link = tmp_path / "bus"
        sim = subprocess.Popen([sys.executable, "-m", "belvan_sim", *source, "--link", str(link)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert sim.stdout is not None
            sim.stdout.readline()
            tour = subprocess.run([sys.executable, str(ROOT / "examples" / "tour.py"), "--device", str(link), "--rate",
                                   "115", "--address", "5"], capture_output=True, text=True, timeout=120)
            assert tour.returncode == 0, tour.stdout + tour.stderr
            shown.append(tour.stdout)
        finally:
            sim.send_signal(signal.SIGTERM)
            sim.communicate(timeout=WAIT)
    assert shown[1] == shown[0]
    assert "belvan demo probe fw1.2" in shown[1]


@pytest.mark.parametrize(
    "argument, message",
    [
        ("/nonexistent/probe.so", "cannot load it"),
        (str(ROOT / "README.md"), "cannot load it"),
    ],
)
def test_belvan_sim_refuses_what_is_no_firmware(argument, message):
    result = subprocess.run([sys.executable, "-m", "belvan_sim", "--firmware", argument], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 2 and message in result.stderr, result.stderr


def test_belvan_sim_refuses_a_shared_object_without_the_interface(tmp_path):
    source = tmp_path / "other.c"
    source.write_text("int other(void) { return 1; }\n")
    library = tmp_path / "other.so"
    subprocess.run(["cc", "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    result = subprocess.run([sys.executable, "-m", "belvan_sim", "--firmware", str(library)], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 2 and "no belvan_fw_abi" in result.stderr, result.stderr


def test_belvan_sim_refuses_another_interface_version(tmp_path):
    source = tmp_path / "future.c"
    source.write_text("unsigned belvan_fw_abi(void) { return 2; }\n")
    library = tmp_path / "future.so"
    subprocess.run(["cc", "-shared", "-fPIC", str(source), "-o", str(library)], check=True)
    result = subprocess.run([sys.executable, "-m", "belvan_sim", "--firmware", str(library)], capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 2 and "interface version 2, this bus takes 1" in result.stderr, result.stderr


SPINNING = """
#include "belvan_host.h"
static void init(void *app, bv_device *dev, const bv_port *port) { bv_init(dev, 9, 0, port, app); }
static uint32_t run(void *app, bv_device *dev, uint32_t now) { (void)app; (void)dev; (void)now; return 0; }
const bv_firmware bv_host_firmware = {1, init, run};
"""


def test_a_firmware_whose_main_loop_never_rests_does_not_stall_the_bus(tmp_path):
    from belvan_sim import Module
    from firmware import build_host_module

    source = tmp_path / "spin.c"
    source.write_text(SPINNING)
    spinning = Firmware(build_host_module("spin", (source,), [], tmp_path))
    with VirtualBus([spinning, Module(6, ask_words={0x10: 7})]) as path:
        bus = belvan.RS485(path, 921)
        for _ in range(20):
            assert bus.askWord(6, 0x10) == 7


def test_two_modules_at_one_address_are_refused(probe_so):
    with pytest.raises(ValueError, match="two modules have the address 5"):
        VirtualBus([Firmware(probe_so), *demo_modules()])


def test_each_start_of_the_bus_is_a_power_up(probe_so):
    firmware = Firmware(probe_so)
    for _ in range(2):
        with VirtualBus([firmware]) as path:
            bus = belvan.RS485(path, 115)
            assert bus.askWord(5, 0x10) == 4660
            assert bus.sendSimpleCommand(5, 0x30) == belvan.RS485.DONE
            assert bus.askWord(5, 0x10) == 4661


def test_faults_of_the_bus_strike_the_firmwares_answers(probe_so):
    with VirtualBus([Firmware(probe_so)], corrupt=1.0, corrupt_signals=False, seed=3) as path:
        bus = belvan.RS485(path, 115)
        with pytest.raises(belvan.ErrSignal, match="EER"):
            bus.askWord(5, 0x10)
    paused = VirtualBus([Firmware(probe_so)], pause=0.03, pause_at=2)
    with paused as path:
        bus = belvan.RS485(path, 115)
        with pytest.raises(belvan.ErrSignal, match="DSC"):  # the answer stops for 30 ms after 2 bytes
            bus.askWord(5, 0x10)
        paused.settle()  # until its end is out the module hears nothing
        assert bus.sendSimpleCommand(5, 0x30) == belvan.RS485.DONE  # a signal's 2 bytes never stop
    with VirtualBus([Firmware(probe_so)], drop=1.0) as path:
        bus = belvan.RS485(path, 115)
        with pytest.raises(belvan.ErrSignal, match="DSC"):
            bus.askWord(5, 0x10)


# -- the broken variants, each with the fault it is built to show -----------


def test_the_late_variant_answers_past_the_links_10_ms(firmware_dir):
    with VirtualBus([Firmware(build_firmware("late", firmware_dir))]) as path:
        host = Host(path, 921600)
        try:
            sent = host.send(bytes.fromhex("05 10 31 c0"))
            assert host.read_frame(WAIT) == bytes.fromhex("00 00 34 12 d3 c0")
            assert host.last_byte_at - sent >= 0.012  # late, as built: never early
        finally:
            host.close()


def test_the_crc_variant_spoils_data_answers_only(firmware_dir):
    with VirtualBus([Firmware(build_firmware("crc", firmware_dir))]) as path:
        bus = belvan.RS485(path, 115)
        with pytest.raises(belvan.ErrSignal, match="EER"):
            bus.askWord(5, 0x10)
        assert bus.sendSimpleCommand(5, 0x30) == belvan.RS485.DONE


def test_the_escape_variant_sends_c0_unescaped(firmware_dir, probe_so):
    # Memory bytes 14 to 17 make an answer whose CRC is C0.
    request = bytes([5, 0x40, 14, 4])
    with VirtualBus([Firmware(probe_so)]) as path:
        host = Host(path, 115200)
        try:
            host.send(request + bytes((_crc(request),)) + b"\xc0")
            good = host.read_frame()
        finally:
            host.close()
    assert good.endswith(b"\xdb\xdc\xc0")
    with VirtualBus([Firmware(build_firmware("escape", firmware_dir))]) as path:
        host = Host(path, 115200)
        try:
            host.send(request + bytes((_crc(request),)) + b"\xc0")
            assert host.read_frame() == good[:-3] + b"\xc0"
        finally:
            host.close()


def test_the_address_variant_answers_the_next_address_too(firmware_dir, probe_so):
    for so, answered in ((probe_so, False), (build_firmware("address", firmware_dir), True)):
        with VirtualBus([Firmware(so)]) as path:
            bus = belvan.RS485(path, 115)
            assert bus.askWord(5, 0x10) == 4660
            if answered:
                assert bus.askWord(6, 0x10) == 4660
            else:
                with pytest.raises(belvan.ErrSignal, match="DSC"):
                    bus.askWord(6, 0x10)


def test_the_badcrc_variant_answers_a_broken_frame_with_data(firmware_dir, probe_so):
    broken = bytes.fromhex("05 10 32 c0")  # the CRC is 31
    for so, answer in ((probe_so, b""), (build_firmware("badcrc_data", firmware_dir), bytes.fromhex("00 00 34 12 d3 c0"))):
        with VirtualBus([Firmware(so)]) as path:
            host = Host(path, 115200)
            try:
                host.send(broken)
                assert host.read_frame(0.1 if not answer else WAIT) == answer
            finally:
                host.close()


def test_the_build_helper_works_from_another_folder(tmp_path):
    script = f"import sys; sys.path.insert(0, {str(ROOT / 'tests' / 'device')!r}); " \
             f"from firmware import build_firmware; from pathlib import Path; " \
             f"print(build_firmware('crc', Path('out')))"
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    built = Path(tmp_path, result.stdout.strip())
    assert built.exists() and os.path.getsize(built) > 0
    with pytest.raises(ValueError, match="no variant"):
        build_firmware("slow", tmp_path)
