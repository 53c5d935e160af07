"""The adapter goes away and comes back; one owner per bus."""

from __future__ import annotations

import errno
import os
import select
import signal
import subprocess
import sys
from pathlib import Path

from belvan_sim.demo import demo_modules
from gwsupport import WAIT, eventually, gateway_config


class Sim:
    """``belvan-sim --demo --link PATH``, as a user runs it."""

    def __init__(self, link: Path) -> None:
        self.process = subprocess.Popen([sys.executable, "-m", "belvan_sim", "--demo", "--link", str(link)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        self.path = self.process.stdout.readline().strip() if ready else ""
        assert self.path.startswith("/dev/"), f"belvan-sim printed no device: {self.path!r}"

    def stop(self) -> None:
        """Gone, as an unplugged adapter goes: its link is removed with it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.communicate(timeout=WAIT)


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_the_adapter_lost_and_back_while_the_other_bus_goes_on(tmp_path, broker, subscribe, start_gateway):
    sims = {"a": Sim(tmp_path / "bus-a"), "b": Sim(tmp_path / "bus-b")}
    try:
        config = gateway_config(
            broker.port, [{"name": f"bus_{n}", "device": str(tmp_path / f"bus-{n}")} for n in "ab"],
            [{"name": "probe", "bus": "bus_a", "address": 5}, {"name": "probe_b", "bus": "bus_b", "address": 5}],
            [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.1},
             {"module": "probe_b", "name": "counter", "operation": "word", "command": 0x10, "period": 0.1}])
        gateway = start_gateway(config)
        live = subscribe(broker.port, ("belvan/gw/#",))
        live.wait_for("belvan/gw/bus_a/probe/counter")
        live.wait_for("belvan/gw/bus_b/probe_b/counter")

        sims["a"].stop()
        gone = live.wait_for("belvan/gw/bus_a/status", lambda m: m.payload == b"offline")
        # The log is the gateway's other side: waited for, not assumed written with the status.
        eventually(lambda: any("bus offline" in record["message"] for record in gateway.events("bus_offline")),
                   what="the bus offline logged")
        # The other bus is unaffected, and the lost one does not spin while it waits.
        workers = {record["source"] for record in gateway.log()}
        assert "bus_a" in workers
        pids = eventually(lambda: gateway.workers() if len(gateway.workers()) == 2 else None)
        before = {pid: cpu_seconds(pid) for pid in pids}
        live.wait_for("belvan/gw/bus_b/probe_b/counter", lambda m: m.at > gone.at + 1.0, wait=WAIT)
        spent = {pid: cpu_seconds(pid) - before[pid] for pid in pids}
        assert min(spent.values()) < 0.3, spent  # the waiting worker (the busy one polls 10 times a second)

        sims["a"] = Sim(tmp_path / "bus-a")  # a new pty, at the same link
        back = live.wait_for("belvan/gw/bus_a/status", lambda m: m.payload == b"online" and m.at > gone.at)
        value = live.wait_for("belvan/gw/bus_a/probe/counter", lambda m: m.at > back.at)
        assert value.json()["value"] == 4660
        health = live.wait_for("belvan/gw/bus_a/health", lambda m: m.json()["reopens"] >= 1).json()
        assert health["open"] is True
        eventually(lambda: gateway.events("bus_online"), what="the bus online logged")
        assert gateway.process is not None and gateway.process.poll() is None  # nothing crashed
        assert not gateway.events("worker_restart")
    finally:
        for sim in sims.values():
            sim.stop()


def test_an_idle_bus_sees_its_adapter_go_and_reads_everything_when_it_is_back(
        tmp_path, broker, subscribe, start_gateway):
    sim = Sim(tmp_path / "bus")
    try:
        config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                                [{"name": "probe", "bus": "bus1", "address": 5}],
                                [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
                                  "period": 3600}])  # one read an hour: the bus is idle
        start_gateway(config)
        live = subscribe(broker.port, ("belvan/gw/#",))
        first = live.wait_for("belvan/gw/bus1/probe/counter")
        sim.stop()  # no exchange is due: only the line's hang-up tells
        gone = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
        sim = Sim(tmp_path / "bus")
        back = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online" and m.at > gone.at)
        # Read again at once, not an hour after the last read.
        again = live.wait_for("belvan/gw/bus1/probe/counter", lambda m: m.at > back.at)
        assert again.json()["timestamp"] > first.json()["timestamp"]
    finally:
        sim.stop()


def test_a_command_while_the_bus_is_offline_is_refused(tmp_path, broker, subscribe, start_gateway):
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "nothing-here")}],
                            [{"name": "probe", "bus": "bus1", "address": 5}],
                            [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10}],
                            [{"module": "probe", "name": "trigger", "operation": "simple", "command": 0x30}])
    gateway = start_gateway(config)
    live = subscribe(broker.port, ("belvan/gw/#",))
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
    live.publish("belvan/gw/bus1/probe/trigger/set", "")
    result = live.wait_for("belvan/gw/bus1/probe/trigger/result").json()
    assert result["outcome"] == "refused" and result["error"] == "the bus is offline"
    (record,) = gateway.events("bus_offline")  # logged once, not at every retry
    assert "No such file or directory" in record["message"] and "plugged in" in record["message"]


def _open_as_nobody(path: str) -> int:
    """errno of opening ``path`` read-write as an unprivileged user, 0 when it opens.
    Root may open an exclusive terminal: drop to nobody first (as root), in a child."""
    code = ("import os, sys\n"
            "if os.getuid() == 0:\n"
            "    os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
            "try:\n"
            "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))\n"
            "except OSError as exc:\n"
            "    sys.exit(exc.errno)\n")
    return subprocess.run([sys.executable, "-c", code, path], timeout=WAIT).returncode


def test_one_owner_per_bus(tmp_path, broker, subscribe, start_bus, start_gateway):
    bus = start_bus(demo_modules())
    device = bus.path
    if os.getuid() == 0:
        os.chmod(device, 0o666)  # so that only exclusivity can refuse the unprivileged opener
    assert _open_as_nobody(device) == 0
    point = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.1}]
    module = [{"name": "probe", "bus": "bus1", "address": 5}]
    first = start_gateway(gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                                         module, point))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for("belvan/gw/bus1/probe/counter")
    # No other program can open it...
    assert _open_as_nobody(device) == errno.EBUSY
    # ...and a second gateway, which as root could, is refused by the lock, and stays off the broker.
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], module, point)
    config["gateway"]["id"] = "second"
    second = start_gateway(config)
    refused = eventually(lambda: second.events("bus_offline"), what="the second gateway refused")
    assert "another" in refused[0]["message"], refused
    count = len(live.on("belvan/gw/bus1/probe/counter"))
    live.wait_for("belvan/gw/bus1/probe/counter", lambda m: len(live.on(m.topic)) > count + 5)
    assert live.on("belvan/second/bus1/status") == [] and live.on("belvan/second/bus1/probe/counter") == []
    # Once the first gateway stops, the device is free again.
    second.kill()
    assert first.stop() == 0
    assert _open_as_nobody(device) == 0
