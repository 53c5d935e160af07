"""The soak under faults, short: a few thousand exchanges of each phase of
tools/soak.py, and its watchdog, which must tell a hang from a crash.

Only wrong values, odd failures, hangs, crashes and leaks fail here: how
many exchanges end in DSC depends on the machine's load, so it is counted,
never asserted.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

SOAK_PATH = Path(__file__).resolve().parents[2] / "tools" / "soak.py"
EXCHANGES = 3000


def load_soak():
    spec = importlib.util.spec_from_file_location("soak", SOAK_PATH)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["soak"] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


soak = load_soak()


@pytest.fixture(scope="module")
def phases() -> dict:
    results = soak.soak(EXCHANGES, seed=7, say=print)
    return {result.phase: result for result in results}


def test_faults_the_crc_detects_never_give_a_wrong_value(phases):
    result = phases["A"]
    assert result.problems() == []
    assert result.total("done") == EXCHANGES and result.total("wrong") == 0
    assert result.failures()["EER"] > 0  # the faults did strike
    assert result.state["fds_end"] == result.state["fds_start"]


def test_blind_faults_neither_hang_crash_nor_leak(phases):
    result = phases["B"]
    assert result.problems() == []
    assert result.hangs == 0 and result.crashes == 0
    assert result.total("wrong") > 0  # what these faults are for: wrong values do get through


# Workers that misbehave, as the watchdog must report them.
BAD_WORKERS = [
    ("dies by a signal", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)", "crashes", "SIGKILL"),
    ("exits with an error", "raise SystemExit(3)", "crashes", "exit status 3"),
    ("goes silent", "import time; time.sleep(60)", "hangs", ""),
]


@pytest.mark.parametrize("code, counter, trouble", [case[1:] for case in BAD_WORKERS], ids=[c[0] for c in BAD_WORKERS])
def test_watchdog_tells_hangs_from_crashes(code, counter, trouble):
    result = soak.run_phase("A", 10, 1, lambda _: None, command=[sys.executable, "-c", code], stall_s=0.5)
    assert (result.hangs, result.crashes) == ((1, 0) if counter == "hangs" else (0, 1))
    assert trouble in result.trouble
    assert result.problems()
