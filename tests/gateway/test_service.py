"""The service as its users run it: SIGTERM and Ctrl-C end it cleanly,
systemd hears READY, WATCHDOG and STOPPING, the example configuration
runs, and without its libraries it says what to install."""

from __future__ import annotations

import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from belvan_gateway.supervisor import duration_text
from belvan_sim.demo import demo_modules
from gwsupport import WAIT, Gateway, Subscriber, eventually, gateway_config, read_ok

ROOT = Path(__file__).resolve().parents[2]
COUNTER = "belvan/gw/bus1/probe/counter"


def demo_config(tmp_path, port, period=0.05, **sections):
    return gateway_config(port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                          [{"name": "probe", "bus": "bus1", "address": 5}],
                          [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10,
                            "period": period}], **sections)


@pytest.mark.parametrize("stop, group, period", [
    (signal.SIGTERM, False, 0.05),  # systemd: SIGTERM to the supervisor alone (KillMode=mixed)
    (signal.SIGINT, True, 0),  # Ctrl-C on a terminal reaches every process, here while the bus is never idle
])
def test_a_stop_signal_ends_cleanly_with_the_last_states_published(
        tmp_path, broker, subscribe, start_bus, start_gateway, stop, group, period):
    bus = start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port, period))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(COUNTER, lambda m: len(live.on(COUNTER)) >= 5)
    assert gateway.stop(stop, group=group) == 0
    # Said so itself (a clean disconnect has no will): offline, retained for whoever comes next.
    later = subscribe(broker.port, ("belvan/#",))
    for topic in ("belvan/gw/status", "belvan/gw/bus1/status"):
        message = later.wait_for(topic)
        assert message.retain and message.payload == b"offline"
    # The last state stays: the value, or, where a busy machine made the last
    # read fail, that read's state, which carries no value.
    last = later.wait_for(COUNTER).json()
    assert last["value"] == 4660 if last["state"] == "ok" else "value" not in last, last
    assert not [r for r in Gateway.log(gateway) if r.get("level") == "error" or r.get("event") == "text"]
    # The bus is closed: free for the next owner.
    with open(bus.path, "rb") as device:
        fcntl.flock(device, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_the_log_says_what_starts_and_why_it_stopped_and_each_birth_goes_once(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    live = subscribe(broker.port, ("belvan/#",))  # before the gateway: every message it sends is seen
    start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port))
    live.wait_for(COUNTER, lambda m: len(live.on(COUNTER)) >= 3)
    assert gateway.stop(signal.SIGTERM) == 0
    for topic in ("belvan/gw/status", "belvan/gw/bus1/status"):
        live.wait_for(topic, lambda m: m.payload == b"offline")
        assert [m.payload for m in live.on(topic)] == [b"online", b"offline"], topic
    records = [r for r in gateway.log() if r.get("source") == "gateway"]
    start, stop = records[0], records[-1]
    assert start["event"] == "start" and stop["event"] == "stop"
    assert start["message"].startswith("belvan-gateway ") and f" from {gateway.path}: gateway gw, " in start["message"]
    assert f"buses bus1 ({tmp_path / 'bus'}), broker 127.0.0.1:{broker.port} (MQTT 5)" in start["message"]
    assert (start["config"], start["buses"], start["broker"]) == (str(gateway.path), ["bus1"], f"127.0.0.1:{broker.port}")
    assert stop["message"].startswith("stopped by SIGTERM after ") and stop["message"].endswith(", exit status 0")
    assert (stop["reason"], stop["status"]) == ("by SIGTERM", 0) and stop["seconds"] > 0


@pytest.mark.parametrize("seconds, text", [(0.04, "0.0 s"), (9.96, "10.0 s"), (10.0, "10 s"), (59.9, "59 s"),
                                           (60, "1 min 0 s"), (3599, "59 min 59 s"), (3600, "1 h 0 min"),
                                           (86399, "23 h 59 min"), (86400, "1 d 0 h"), (90061, "1 d 1 h")])
def test_a_running_time_reads_as_people_say_it(seconds, text):
    assert duration_text(seconds) == text


def receive_all(sock: socket.socket) -> list[str]:
    states = []
    while True:
        try:
            states.append(sock.recv(4096).decode())
        except BlockingIOError:
            return states


@pytest.mark.parametrize("abstract", [False, True])
def test_systemd_hears_ready_watchdog_and_stopping(tmp_path, broker, start_bus, start_gateway, abstract):
    start_bus(demo_modules())
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    address = f"\0belvan-test-{os.getpid()}-{time.monotonic_ns()}" if abstract else str(tmp_path / "notify")
    sock.bind(address)
    sock.setblocking(False)
    name = "@" + address[1:] if abstract else address
    gateway = start_gateway(demo_config(tmp_path, broker.port),
                            env={"NOTIFY_SOCKET": name, "WATCHDOG_USEC": "200000"})
    states: list[str] = []
    eventually(lambda: states.extend(receive_all(sock)) or states.count("WATCHDOG=1") >= 3, what="watchdog pings")
    assert states[0] == "READY=1"  # ready once the worker reported, before any ping
    assert gateway.stop() == 0
    states += receive_all(sock)
    assert states[-1] == "STOPPING=1" and states.count("READY=1") == 1
    sock.close()


def test_a_hung_worker_is_replaced(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    # The shortest watchdog a bus allows: a report's interval and a command with its read-back, settled briefly.
    config = demo_config(tmp_path, broker.port, gateway={"worker_timeout": 4.0})
    config["buses"][0].update(settle_wait=0.01, settle_limit=0.01)
    gateway = start_gateway(config)
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(COUNTER)
    (worker,) = eventually(gateway.workers, what="the worker")
    os.kill(worker, signal.SIGSTOP)
    restart = eventually(lambda: gateway.events("worker_restart"), what="the hung worker replaced")
    assert "sent no report for 4 s" in restart[0]["message"]
    after = time.monotonic()
    live.wait_for(COUNTER, lambda m: m.at > after)


def test_the_example_configuration_runs(tmp_path, broker, subscribe):
    example = (ROOT / "examples" / "gateway.toml").read_text()
    assert 'device = "/tmp/belvan-demo"' in example and "port = 1883" in example
    link = tmp_path / "belvan-demo"
    config = tmp_path / "gateway.toml"
    config.write_text(example.replace("/tmp/belvan-demo", str(link)).replace("port = 1883", f"port = {broker.port}"))
    sim = subprocess.Popen([sys.executable, "-m", "belvan_sim", "--demo", "--link", str(link)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    gateway = subprocess.Popen([sys.executable, "-m", "belvan_gateway", "run", str(config)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        live_topics = ("belvan/demo/demo/probe/counter", "belvan/demo/demo/probe/temperature",
                       "belvan/demo/demo/probe/identity")
        live = Subscriber(broker.port, ("belvan/#",))
        try:
            values = [live.wait_for(topic, read_ok).json()["value"] for topic in live_topics]
        finally:
            live.close()
        assert values == [4660, -12.345, "belvan demo probe fw1.2"]
    finally:
        gateway.send_signal(signal.SIGTERM)
        _, err = gateway.communicate(timeout=WAIT)
        sim.send_signal(signal.SIGTERM)
        sim.communicate(timeout=WAIT)
    assert gateway.returncode == 0, err


BLOCK_PAHO = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "paho" or name.startswith("paho."):
            raise ModuleNotFoundError(f"No module named {name!r}")
sys.meta_path.insert(0, Block())
from belvan_gateway.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


def test_without_its_libraries_it_says_in_one_line_what_to_install(tmp_path):
    result = subprocess.run([sys.executable, "-c", BLOCK_PAHO, "check", str(ROOT / "examples" / "gateway.toml")],
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "belvan[gateway]" in result.stderr and "Traceback" not in result.stderr


def test_check_says_valid_or_lists_every_error(tmp_path):
    ok = subprocess.run([sys.executable, "-m", "belvan_gateway", "check", str(ROOT / "examples" / "gateway.toml")],
                        capture_output=True, text=True, timeout=WAIT)
    assert ok.returncode == 0 and "valid (1 bus, 1 module, 5 points, 3 commands)" in ok.stdout
    bad = tmp_path / "bad.toml"
    bad.write_text('[gateway]\nid = "x y"\n[[buses]]\nname = "b"\ndevice = "/dev/x"\nrate = 7\n')
    result = subprocess.run([sys.executable, "-m", "belvan_gateway", "check", "--json", str(bad)],
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 2
    assert json.loads(result.stdout) == {"valid": False, "errors": [
        "gateway.id: must be a name of 1 to 64 letters, digits, '_' or '-'",
        "buses[0] (b).rate: must be a rate in kbit/s the link takes: 115, 230, 460 or 921"]}



def test_a_worker_stops_on_its_own_signal_even_while_its_bus_is_never_idle(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port, period=0))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(COUNTER, lambda m: len(live.on(COUNTER)) >= 20)
    (worker,) = eventually(gateway.workers, what="the worker")
    os.kill(worker, signal.SIGINT)
    # It left cleanly (its bus status said so, no will needed), and the supervisor, not asked to stop, starts it again.
    restart = eventually(lambda: gateway.events("worker_restart"), what="the worker ended")
    assert "exit status 0" in restart[0]["message"]
    assert live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")


@pytest.mark.parametrize("trouble, status", [
    ("port taken", 1),  # another program may give the port back: systemd is to start it again
    ("CA of text", 2),  # the file is wrong until someone mends it: systemd leaves it stopped
])
def test_runs_exit_status_says_whether_to_start_it_again(tmp_path, start_gateway, trouble, status):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        config = demo_config(tmp_path, 1, prometheus={"port": holder.getsockname()[1]})
        if trouble == "CA of text":
            (tmp_path / "ca.crt").write_text("not a certificate\n")
            config["broker"]["tls"] = {"ca_file": str(tmp_path / "ca.crt")}
        gateway = start_gateway(config)
        assert gateway.process is not None and gateway.process.wait(WAIT) == status
    if status == 1:
        (event,) = gateway.events("prometheus")
        assert "exiting with status 1, to be started again" in event["message"]
        (stop,) = gateway.events("stop")
        assert stop["message"].startswith("stopped as the Prometheus port could not be served after ")
        assert stop["status"] == 1
    else:
        assert "broker.tls.ca_file:" in gateway.log_text() and "Traceback" not in gateway.log_text()


def test_a_worker_shows_as_what_it_is_and_the_holder_named_is_its_gateway(tmp_path, broker, start_bus, start_gateway):
    start_bus(demo_modules())
    config = demo_config(tmp_path, broker.port)
    config["buses"][0]["share"] = False  # the toolkit is refused and names the holder
    gateway = start_gateway(config)
    (worker,) = eventually(gateway.workers, what="the worker")
    title = "belvan-gateway: worker bus1"
    eventually(lambda: Path(f"/proc/{worker}/cmdline").read_bytes() == title.encode() + b"\0", what="its title")
    shown = subprocess.run(["ps", "-o", "args=", "-p", str(worker)], capture_output=True, text=True, timeout=WAIT)
    assert shown.stdout.strip() == title
    assert Path(f"/proc/{worker}/comm").read_text() == "belvan-gateway\n"
    # Killing the worker only starts it again: the holder named is the gateway itself.
    belvan = str(Path(sys.executable).with_name("belvan"))

    def refused() -> str:
        result = subprocess.run([belvan, "ask-byte", "5", "0x02", "--device", str(tmp_path / "bus")],
                                capture_output=True, text=True, timeout=WAIT)
        return result.stderr if result.returncode == 2 else ""

    assert f"held by belvan-gateway (pid {gateway.process.pid});" in eventually(refused, what="the bus held")
