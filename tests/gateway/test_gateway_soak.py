"""The gateway's soak under faults, short (bench/gateway/soak.py): every
value published through broker restarts, adapter losses, a dead module, a
module that answers late, a missing module, line faults, damaged answers
with the line held low after them, and bursts of END bytes is the module's
answer at the time it was read; and the soak's
checker, shown the gateway broken on purpose in each way it looks for,
reports wrong values."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "gateway"


def load_soak():
    spec = importlib.util.spec_from_file_location("gateway_soak", BENCH / "soak.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["gateway_soak"] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


soak = load_soak()


def test_no_wrong_value_through_every_fault():
    result = soak.soak(24, rate=115, seed=3)
    print(result.table())
    assert result.problems() == []
    assert result.verdict["wrong"] == 0
    # The faults did strike, and the gateway came through each of them.
    assert result.verdict["values"] > 1000
    assert result.verdict["failures"].get("DSC", 0) > 0 and result.verdict["failures"].get("EER", 0) > 0
    assert result.late_bytes > 0  # late answers were taken off the line
    assert result.broker_restarts == 2 and len(result.reconnect_s) == 2
    assert result.adapter_losses == 3 and len(result.reopen_s) == 3
    assert result.availability.get("offline", 0) > 0 and result.availability.get("online", 0) > 0
    assert result.commands.get("DONE", 0) > 0 and result.bursts > 0 and result.held_low > 0


# A bus with faults that end in silence or a damaged answer, and bursts.
# 15 % of the truth modules' answers are damaged and followed, 2 ms later,
# by 1 to 3 zero bytes. A gateway that does not settle after a damaged
# answer publishes a wrong value when the next read is a data point with
# room for the zeros and its request goes out before they come: in the
# cycle of reads, the reads after a truth module's byte point and after its
# first data point, 2 of its 11, and the request beats the zeros about half
# the time. A 7 s run has some 200 such answers, so about 18 wrong values
# (14 to 18 in trial runs); none at all, with chances that independent,
# about one run in a million. failure_threshold 10 keeps the modules online
# through the damage: at 3 they went offline and took half the chances.
FAULTY = soak.Generation("faulty", 1.0, dict(corrupt=0.03, drop=0.01), held_low=0.15, bursts=True)
SETTINGS = {"failure_threshold": 10}


@pytest.mark.parametrize("breakage", list(soak.BROKEN))
def test_the_checker_sees_a_gateway_broken_on_purpose(breakage):
    result = soak.soak(7, rate=115, seed=5, patch=soak.BROKEN[breakage], generations=(FAULTY,), settings=SETTINGS,
                       say=lambda _: None)
    print(breakage, result.verdict)
    assert result.verdict["values"] > 0
    assert result.verdict["wrong"] > 0, breakage
    assert any("wrong values" in problem for problem in result.problems())
