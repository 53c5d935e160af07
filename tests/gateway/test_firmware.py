"""The gateway's example configuration served by the example firmware on the
virtual bus (belvan-sim --firmware), as it is served by the Python probe:
every point's value, and commands with their read-backs."""

from __future__ import annotations

import signal
import subprocess
import sys

from gwsupport import ROOT, WAIT, Subscriber, read_ok

sys.path.insert(0, str(ROOT / "tests" / "device"))
from firmware import build_firmware  # noqa: E402

BASE = "belvan/demo/demo/probe"


def test_the_example_configuration_runs_on_the_firmware(tmp_path, broker):
    probe = build_firmware(None, tmp_path / "firmware")
    link = tmp_path / "belvan-demo"
    config = tmp_path / "gateway.toml"
    example = (ROOT / "examples" / "gateway.toml").read_text()
    config.write_text(example.replace("/tmp/belvan-demo", str(link)).replace("port = 1883", f"port = {broker.port}"))
    sim = subprocess.Popen([sys.executable, "-m", "belvan_sim", "--firmware", str(probe), "--link", str(link)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert sim.stdout is not None
    sim.stdout.readline()  # the bus serves
    gateway = subprocess.Popen([sys.executable, "-m", "belvan_gateway", "run", str(config)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        live = Subscriber(broker.port, ("belvan/#",))
        try:
            points = {"counter": 4660, "temperature": -12.345, "pressure": 101325, "status": 0,
                      "identity": "belvan demo probe fw1.2"}
            values = {name: live.wait_for(f"{BASE}/{name}", read_ok).json()["value"] for name in points}
            assert values == points
            live.wait_for("belvan/demo/demo/status", lambda m: m.payload == b"online")
            live.publish(f"{BASE}/trigger/set", "")
            trigger = live.wait_for(f"{BASE}/trigger/result").json()
            assert trigger["outcome"] == "DONE" and trigger["read_back"]["value"] == 4661
            live.publish(f"{BASE}/interval/set", "500")
            interval = live.wait_for(f"{BASE}/interval/result").json()
            assert interval["outcome"] == "DONE" and interval["attempts"] == 2  # BUSY first, as it warms up
            assert interval["read_back"]["value"] == 4  # configured
        finally:
            live.close()
    finally:
        gateway.send_signal(signal.SIGTERM)
        _, err = gateway.communicate(timeout=WAIT)
        sim.send_signal(signal.SIGTERM)
        sim.communicate(timeout=WAIT)
    assert gateway.returncode == 0, err
