"""The broker goes away and comes back; the gateway or one of its workers
dies: reconnect, republish, the last wills, a bounded queue."""

from __future__ import annotations

import os
import signal
import time

from belvan_sim.demo import demo_modules
from gwsupport import Broker, eventually, gateway_config

COUNTER = "belvan/gw/bus1/probe/counter"
PRESSURE = "belvan/gw/bus1/probe/pressure"
POINTS = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05},
          # read once an hour: after the restart only the gateway's republishing can bring it back
          {"module": "probe", "name": "pressure", "operation": "long", "command": 0x12, "period": 3600}]


def demo_config(tmp_path, port, **sections):
    return gateway_config(port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
                          [{"name": "probe", "bus": "bus1", "address": 5}], POINTS, **sections)


def test_the_broker_killed_and_restarted_mid_poll_gets_everything_back(
        tmp_path, make_broker, subscribe, start_bus, start_gateway):
    broker = make_broker()
    bus = start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port, broker={"queue_size": 2}))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(COUNTER)
    live.wait_for(PRESSURE)
    broker.kill()  # its store goes with it: no retained message survives
    eventually(lambda: [r for r in gateway.events("broker") if r["source"] == "bus1" and "lost" in r["message"]],
               what="the worker noticed")
    # Reads while the broker is away, more than the queue of 2 holds: the
    # bus's record runs at most two exchanges ahead of what the worker has
    # handled and published, so 10 frames mean at least 8 counters queued.
    since = len(bus.received())
    eventually(lambda: len(bus.received()) >= since + 10, what="reads while the broker is away")
    restarted = Broker(tmp_path, port=broker.port).start()
    try:
        first = subscribe(restarted.port, ("belvan/#",))
        first.wait_for(PRESSURE)  # republished: its next read is an hour away
        first.wait_for(COUNTER)  # and values flow again
        first.wait_for("belvan/gw/status")  # the supervisor's connection is back too
        # A client that comes now finds everything in the broker's store again.
        fresh = subscribe(restarted.port, ("belvan/#",))
        for topic, payload in [("belvan/gw/status", b"online"), ("belvan/gw/bus1/status", b"online"),
                               ("belvan/gw/bus1/probe/availability", b"online")]:
            message = fresh.wait_for(topic)
            assert message.retain and message.payload == payload, (topic, message)
        pressure = fresh.wait_for(PRESSURE)
        assert pressure.retain and pressure.json()["value"] == 101325
        assert pressure.json() == live.last(PRESSURE).json()  # the very reading from before the restart
        # The health says what happened meanwhile: 2 queued at most, the rest dropped and counted.
        health = fresh.wait_for("belvan/gw/bus1/health", lambda m: m.json()["mqtt"]["reconnects"] >= 1).json()
        assert health["mqtt"]["connected"] and health["mqtt"]["dropped"] > 0 and health["mqtt"]["queued"] == 0
    finally:
        restarted.stop()


def test_the_last_wills_when_the_gateway_dies(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port))
    live = subscribe(broker.port, ("belvan/gw/status", "belvan/gw/bus1/status"))
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    live.wait_for("belvan/gw/status", lambda m: m.payload == b"online")
    gateway.kill()  # SIGKILL to the supervisor and the workers: no last words but the broker's
    live.wait_for("belvan/gw/status", lambda m: m.payload == b"offline")
    live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
    later = subscribe(broker.port, ("belvan/gw/#",))
    assert later.wait_for("belvan/gw/status").payload == b"offline"
    assert later.wait_for("belvan/gw/bus1/status").payload == b"offline"


def test_a_worker_that_dies_leaves_its_will_and_is_started_again(tmp_path, broker, subscribe, start_bus, start_gateway):
    start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port))
    live = subscribe(broker.port, ("belvan/gw/#",))
    first = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online")
    (worker,) = eventually(gateway.workers, what="the worker process")
    os.kill(worker, signal.SIGKILL)
    gone = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"offline")
    back = live.wait_for("belvan/gw/bus1/status", lambda m: m.payload == b"online" and m.at > gone.at)
    assert first.at < gone.at < back.at
    live.wait_for(COUNTER, lambda m: m.at > back.at)  # the new worker has the bus
    assert live.last("belvan/gw/status").payload == b"online"  # the supervisor stayed
    eventually(lambda: gateway.events("worker_restart"), what="the restart logged")
    assert eventually(gateway.workers, what="a new worker") != [worker]


def test_a_broker_that_stops_answering_is_noticed_by_keep_alive(
        tmp_path, make_broker, subscribe, start_bus, start_gateway):
    # A hung broker (or a connection a firewall dropped) closes nothing: only
    # the keep-alive's unanswered ping tells, within two keep-alive periods.
    broker = make_broker()
    start_bus(demo_modules())
    gateway = start_gateway(demo_config(tmp_path, broker.port, broker={"keepalive": 5}))
    live = subscribe(broker.port, ("belvan/#",))
    live.wait_for(COUNTER)
    assert broker.process is not None
    broker.process.send_signal(signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        lost = eventually(lambda: [r for r in gateway.events("broker") if r["source"] == "bus1"
                                   and "lost" in r["message"]], wait=30, what="the worker noticed")
        assert time.monotonic() - stopped >= 5  # not before the keep-alive was due
        assert lost
    finally:
        broker.process.send_signal(signal.SIGCONT)
    # Answering again, it gets the gateway back.
    again = subscribe(broker.port, ("belvan/#",))
    again.wait_for(COUNTER, lambda m: not m.retain)
