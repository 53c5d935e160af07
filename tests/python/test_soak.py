"""The soak under faults, short: a few thousand exchanges of each phase of
tools/soak.py on the instant bus and on the paced wire, its accounting of
every failure against the faults the bus injected, and its watchdog, which
must tell a hang from a crash.

Only wrong values, failures that no injected fault explains, exceptions,
hangs, crashes and leaks fail here: DSC without a fault (an answer that a
loaded machine made late) is counted within a small allowance.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
EXCHANGES = {None: 3000, 115: 2000, 921: 2000}  # per phase, by wire: instant or paced at kbit/s


def load_soak():
    spec = importlib.util.spec_from_file_location("soak", TOOLS / "soak.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["soak"] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


soak = load_soak()


@pytest.fixture(scope="module", params=list(EXCHANGES), ids=["instant", "paced 115200", "paced 921600"])
def phases(request) -> dict:
    results = soak.soak(EXCHANGES[request.param], seed=7, say=print, rate=request.param)
    return {result.phase: result for result in results}


def test_faults_the_crc_detects_never_give_a_wrong_value(phases):
    result = phases["A"]
    assert result.problems() == []
    assert result.total("done") == result.exchanges and result.total("wrong") == 0
    # The faults did strike, and every failure is put down to one of them.
    assert result.failures()["EER"] > 0 and result.state["injected"]["noise"] > 0
    assert result.state["explained"] == sum(result.failures().values()) - result.state["late"]
    assert result.state["fds_end"] == result.state["fds_start"]


def test_blind_faults_neither_hang_crash_nor_leak(phases):
    result = phases["B"]
    assert result.problems() == []
    assert result.hangs == 0 and result.crashes == 0
    assert result.total("wrong") > 0  # what these faults are for: wrong values do get through


def worker(phase: str, exchanges: int, patch: str) -> list[str]:
    """A worker command that runs ``patch`` (Python) before the soak's own worker."""
    code = f"import sys\nsys.path.insert(0, {str(TOOLS)!r})\nimport soak\n{patch}\n"
    code += f"soak.main(['--worker', {phase!r}, '--exchanges', '{exchanges}', '--seed', '3'])\n"
    return [sys.executable, "-c", code]


# A bus that damages more answers than it reports: phase A must notice.
LYING_BUS = """
from belvan_sim import server
honest = server.Server._damaged
def _damaged(self, content, injected):
    wire = honest(self, content, injected)
    if not injected and len(content) > 3 and self.rng.random() < 0.03:
        wire = server.encode_frame(server.corrupt_content(content, self.rng))  # and says nothing
    return wire
server.Server._damaged = _damaged
"""

# A bus that drops more answers than it reports: more late answers than allowed.
SILENT_BUS = """
from belvan_sim import server
honest = server.Server._answer
def _answer(self, content, injected):
    out = honest(self, content, injected)
    return None if self.rng.random() < 0.05 else out  # and says nothing
server.Server._answer = _answer
"""

# A call path that passes a str where an address is due now and then.
TYPE_ERROR = """
real_call = soak.call
calls = []
def call(belvan, device, method, args):
    calls.append(method)
    if len(calls) % 50 == 0:
        args = ("5",) + args[1:]
    return real_call(belvan, device, method, args)
soak.call = call
"""

# A call path that sends other bytes than the soak meant: the bus must not
# have received what the link should have sent.
OTHER_BYTES = """
real_call = soak.call
def call(belvan, device, method, args):
    if method == "sendWordCommand":
        args = args[:2] + (args[2] ^ 0x100,)
    return real_call(belvan, device, method, args)
soak.call = call
"""

BROKEN = [
    ("bus corrupts more than it says", "A", LYING_BUS, "failed answers that no injected fault explains"),
    ("bus drops more than it says", "A", SILENT_BUS, "that the injected faults allow"),
    ("TypeError in the call path", "B", TYPE_ERROR, "exceptions that no line fault can cause"),
    ("other bytes on the wire", "B", OTHER_BYTES, "requests not on the bus as the link must have sent them"),
]


@pytest.mark.parametrize(
    "phase, patch, problem", [case[1:] for case in BROKEN], ids=[f"{case[0]}, phase {case[1]}" for case in BROKEN]
)
def test_the_soak_fails_on_what_no_fault_explains(phase, patch, problem):
    result = soak.run_phase(phase, 600, 3, lambda _: None, command=worker(phase, 600, patch))
    assert result.hangs == 0 and result.crashes == 0, result.trouble
    problems = result.problems()
    assert any(problem in found for found in problems), problems
    if "TypeError" in patch:
        assert "TypeError" in "; ".join(problems)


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
