"""tshark, run on the monitor's captures with the shipped dissector.

Every run fails on a Lua error: tshark exits 0 when the dissector does not
load (it says so on stderr) and reports a dissector's runtime error as
expert info "Lua Error". HOME points at a folder of the test's own, so that
no personal plugin of the machine is loaded beside it; tshark loads a
script given with -X lua_script: even as root, which CI runs as.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

from belvan_cli.wireshark import DISSECTOR

BIN = Path(sys.executable).parent
BELVAN = str(BIN / "belvan")
WAIT = 60.0  # how long a tshark run may take; awaited, never timed

FIELDS = [
    "frame.number", "frame.comment", "belvan.role", "belvan.kind", "belvan.direction", "belvan.raw",
    "belvan.padding", "belvan.unescaped", "belvan.address", "belvan.command", "belvan.arguments", "belvan.header",
    "belvan.data", "belvan.length", "belvan.crc", "belvan.crc.status", "belvan.signal", "belvan.signal.meaning",
    "belvan.outcome", "belvan.damage", "belvan.time", "belvan.request_in", "belvan.response_in", "belvan.late_for",
    "_ws.expert.message", "_ws.lua.error",
]


def environment(home: Path, **extra: str) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if not key.startswith(("BELVAN_", "XDG_", "WIRESHARK_"))}
    env.update(HOME=str(home), PATH=f"{BIN}{os.pathsep}{env.get('PATH', '')}")
    env.update(extra)
    return env


def tshark(args: list[str], home: Path, dissector: Path | None = DISSECTOR) -> subprocess.CompletedProcess:
    """tshark with the dissector; fails on any sign of a Lua error."""
    script = ["-X", f"lua_script:{dissector}"] if dissector is not None else []
    result = subprocess.run(["tshark", *script, *args], env=environment(home), capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert "Lua" not in result.stderr, result.stderr  # a script that did not load
    assert "Lua Error" not in result.stdout, result.stdout  # a runtime error in the dissector
    return result


def packets(capture: Path, home: Path, dissector: Path = DISSECTOR) -> list[dict[str, list[str]]]:
    """Every packet of the capture, two passes, as {field: [values]}."""
    fields = [arg for name in FIELDS for arg in ("-e", name)]
    result = tshark(["-2", "-r", str(capture), "-T", "json", *fields], home, dissector)
    found = [packet["_source"]["layers"] for packet in json.loads(result.stdout)]
    assert all("_ws.lua.error" not in packet for packet in found), found
    assert all("belvan.role" in packet for packet in found), "a packet the dissector did not decode"
    return found


def one(packet: dict[str, list[str]], name: str) -> str | None:
    values = packet.get(name)
    return values[0] if values else None


def hex_of(value: str | None) -> str:
    """A bytes field as tshark prints it in JSON, as plain hex."""
    return (value or "").replace(":", "")


def exchanges(found: list[dict[str, list[str]]]) -> list[tuple]:
    """The exchanges and stray frames of the dissected packets, in the form
    that `belvan monitor --json` reports them (see record_key)."""
    keys: list[tuple] = []
    by_number = {int(one(packet, "frame.number")): packet for packet in found}
    for packet in found:
        role = one(packet, "belvan.role")
        if role == "stray":
            keys.append(("stray", hex_of(one(packet, "belvan.raw")), (one(packet, "frame.comment") or "")[7:]))
            continue
        if role != "request":
            continue
        request = hex_of(one(packet, "belvan.unescaped"))[:-2]
        outcome = one(packet, "belvan.outcome")
        answer_number = one(packet, "belvan.response_in")
        answer = by_number[int(answer_number)] if answer_number else None
        damage = tuple(packet.get("belvan.damage", []))
        if answer is None:
            kind, result = "silence", "DSC"
        elif outcome == "value":
            kind, result = "data", hex_of(one(answer, "belvan.data"))
        elif answer.get("belvan.signal") and outcome == one(answer, "belvan.signal"):
            kind, result = "signal", outcome
        else:
            kind, result = "damaged", outcome
        keys.append(("exchange", request, kind, result, damage))
    return keys


def record_key(record: dict) -> tuple:
    """A JSON object of `belvan monitor --json` as ``exchanges`` gives it."""
    if record["type"] == "stray":
        return ("stray", record["wire"], record["reason"])
    answer = record["data"] if "data" in record else record["signal"]
    return ("exchange", record["request"], record["answer"], answer, tuple(record["damage"]))
