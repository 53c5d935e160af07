"""The tour in examples/ runs against the demo bus and shows real exchanges."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

TOUR = Path(__file__).resolve().parents[2] / "examples" / "tour.py"


def test_tour_runs_every_method_on_the_demo_bus() -> None:
    result = subprocess.run(
        [sys.executable, str(TOUR)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for method in (
        "askByte", "askWord", "askLong", "askData", "askRaw",
        "sendSimpleCommand", "sendByteCommand", "sendWordCommand", "sendData",
    ):
        assert f"call      {method}(" in out
    # A few exchanges, as the bus recorded and answered them.
    assert "sent      05 10 31 c0\n    answered  34 12\n    returned  4660 (0x1234)" in out
    assert "answered  ACW\n    returned  1 = RS485.BUSY" in out
    assert "raised    ErrSignal DSC (Module doesn't respond)" in out
    assert "sent      nothing\n    raised    ValueError: data block of 200 bytes" in out
    assert out.rstrip().endswith("19 calls: 15 returned, 4 raised.")


def test_tour_reports_a_device_it_cannot_open(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(TOUR), "--device", str(tmp_path / "ttyUSB9")],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 1
    assert "ErrFatal: No such file or directory" in result.stderr


def test_tour_watched_by_the_monitor_on_the_tap() -> None:
    result = subprocess.run(
        [sys.executable, str(TOUR), "--monitor"], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # What the monitor saw on the tap, then the tour's last line; the tour's
    # own report is left out.
    assert "call      " not in result.stdout
    assert re.fullmatch(r"19 calls: \d+ returned, \d+ raised\.", lines[-1])
    # The tap is a pseudo-terminal, which a loaded machine may hold up long
    # enough to part a request from its answer, and the link's own calls may
    # then end in DSC: how the exchanges pair is checked with chosen timing
    # in tests/cli/test_monitor.py. What no lateness changes: the monitor
    # saw every byte of the 18 exchanges, and its line for each exchange or
    # stray frame, and the statistics.
    summary = lines.index(next(line for line in lines if line.startswith("monitor ")))
    assert re.fullmatch(r"monitor /dev/pts/\d+: 187 bytes, \d+ frames, \d+ exchanges: .*", lines[summary])
    assert lines[summary + 1].startswith("  CRC failures ") and lines[summary + 2].startswith("  signals: ")
    shown = lines[:summary]
    assert shown and all(re.match(r"\d\d:\d\d:\d\d\.\d{3}  (-> |stray )", line) for line in shown)
