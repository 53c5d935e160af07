"""conform's captures, one per case, read by tshark with the shipped dissector."""

from __future__ import annotations

import subprocess
from pathlib import Path

from belvan_sim import VirtualBus
from belvan_sim.demo import demo_modules
from tshark_support import BELVAN, WAIT, environment, hex_of, one, packets

DESCRIPTION = Path(__file__).parents[2] / "examples" / "demo-probe.json"

# For some cases, the packets' roles, kinds and outcomes in order, and what
# the dissector makes of the requests that conform broke on purpose.
EXPECTED = {
    "bad-crc": [("request", "broken", "DSC"), ("request", "request", "value"), ("answer", "data answer", "value")],
    "truncated": [("request", "broken", "DSC"), ("request", "request", "value"), ("answer", "data answer", "value")],
    "unknown-id": [("request", "request", "ACN"), ("answer", "signal", "ACN")],
    "leading-end": [("request", "request", "value"), ("answer", "data answer", "value")],
}


def test_every_case_has_a_capture_that_the_dissector_reads(tmp_path: Path) -> None:
    folder = tmp_path / "captures"
    with VirtualBus(demo_modules()) as device:
        result = subprocess.run([BELVAN, "conform", "--device", device, "--address", "5", "--commands",
                                 str(DESCRIPTION), "--count", "5", "--pcapng", str(folder)],
                                env=environment(tmp_path), capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 0, result.stdout + result.stderr
    captures = {path.stem.split("-", 1)[1]: path for path in sorted(folder.iterdir())}
    assert len(captures) == 16
    for name, path in captures.items():
        found = packets(path, tmp_path)  # fails on a Lua error or a packet the dissector did not decode
        if name == "quiet-line":
            assert found == []
            continue
        assert found and one(found[0], "belvan.role") == "request", name
        if name in EXPECTED:
            roles = [(one(packet, "belvan.role"), one(packet, "belvan.kind"), one(packet, "belvan.outcome"))
                     for packet in found]
            assert roles == EXPECTED[name], (name, roles)
    bad = packets(captures["bad-crc"], tmp_path)[0]
    assert one(bad, "belvan.crc.status") == "0" and hex_of(one(bad, "belvan.raw")) == "0501b9c0"
    padded = packets(captures["leading-end"], tmp_path)[0]
    assert hex_of(one(padded, "belvan.raw")).startswith("c0c0c00501")
    escaped = [packet for packet in packets(captures["answer-escapes"], tmp_path)
               if one(packet, "belvan.role") == "answer" and one(packet, "belvan.data")]
    assert any("c0db" in hex_of(one(packet, "belvan.data")) for packet in escaped)
