"""The Prometheus page: built at each scrape from the workers' latest
health snapshots, which the supervisor collects."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Callable

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily, Metric
from prometheus_client.registry import Collector

from .health import SETTLE_COUNTS

PREFIX = "belvan_gateway"


class GatewayCollector(Collector):
    def __init__(self, gateway: str, state: Callable[[], dict[str, dict[str, Any]]]) -> None:
        """``state()`` gives, per bus: {"alive": bool, "reported": bool, "restarts": int, "snapshot": dict
        or None}; ``reported``: the worker running now has sent the snapshot, not a worker that died."""
        self.gateway = gateway
        self.state = state

    def collect(self) -> Iterator[Metric]:
        buses = self.state()
        info = GaugeMetricFamily(f"{PREFIX}_info", "The gateway: 1, with its id", labels=["gateway"])
        info.add_metric([self.gateway], 1)
        yield info
        up = GaugeMetricFamily(f"{PREFIX}_bus_up", "Whether the bus is open and its worker runs (1) or not (0)",
                               labels=["bus"])
        restarts = CounterMetricFamily(f"{PREFIX}_worker_restarts", "Times the bus's worker was started again",
                                       labels=["bus"])
        duty = GaugeMetricFamily(f"{PREFIX}_duty_cycle", "Share of the last 10 s the bus was taken by exchanges",
                                 labels=["bus"])
        command_share = GaugeMetricFamily(f"{PREFIX}_command_share",
                                          "Share of the bus time in the last 10 s that commands took", labels=["bus"])
        demand = GaugeMetricFamily(f"{PREFIX}_poll_demand",
                                   "Share of the bus time the points' periods ask for (over 1: no room for them)",
                                   labels=["bus"])
        reopens = CounterMetricFamily(f"{PREFIX}_bus_reopens", "Times the device was opened again after it failed",
                                      labels=["bus"])
        late = CounterMetricFamily(f"{PREFIX}_late_bytes", "Bytes taken off the line after silence or a damaged answer",
                                   labels=["bus"])
        settle = CounterMetricFamily(f"{PREFIX}_settle", "What the adaptive settling did: short_settles (damaged "
                                     "answers settled short, the answer having come whole), widened (late answers "
                                     "that widened a module's settling back to settle_wait), waited_before_talk "
                                     "(requests held while bytes were arriving)", labels=["bus", "event"])
        connected = GaugeMetricFamily(f"{PREFIX}_mqtt_connected", "Whether the bus's MQTT connection is up",
                                      labels=["bus"])
        reconnects = CounterMetricFamily(f"{PREFIX}_mqtt_reconnects", "MQTT connections made after the first",
                                         labels=["bus"])
        dropped = CounterMetricFamily(f"{PREFIX}_mqtt_dropped", "Messages dropped while the broker was away",
                                      labels=["bus"])
        refused = CounterMetricFamily(f"{PREFIX}_mqtt_refused", "Messages dropped because the broker refused them",
                                      labels=["bus"])
        queued = GaugeMetricFamily(f"{PREFIX}_mqtt_queued", "Messages waiting for the broker", labels=["bus"])
        commands = CounterMetricFamily(f"{PREFIX}_commands", "Commands by outcome (refused: not sent)",
                                       labels=["bus", "outcome"])
        module_up = GaugeMetricFamily(f"{PREFIX}_module_up", "Whether the module answers (1) or is offline (0)",
                                      labels=["bus", "module"])
        exchanges = CounterMetricFamily(f"{PREFIX}_exchanges", "Exchanges by outcome: value, DONE, BUSY or the signal",
                                        labels=["bus", "module", "outcome"])
        rtt = HistogramMetricFamily(f"{PREFIX}_round_trip_seconds", "Round trip of the exchanges that got an answer",
                                    labels=["bus", "module"])
        value = GaugeMetricFamily(f"{PREFIX}_point_value", "The last good value of a numeric point",
                                  labels=["bus", "module", "point"])
        success = GaugeMetricFamily(f"{PREFIX}_point_last_success_timestamp_seconds",
                                    "When the point's last good value was read (Unix time)",
                                    labels=["bus", "module", "point"])
        period = GaugeMetricFamily(f"{PREFIX}_point_period_seconds", "The point's configured period (0: read whenever "
                                   "the bus is free)", labels=["bus", "module", "point"])
        for bus, entry in sorted(buses.items()):
            snapshot = entry.get("snapshot")
            restarts.add_metric([bus], entry.get("restarts", 0))
            current = bool(entry.get("alive") and entry.get("reported"))
            up.add_metric([bus], 1 if current and snapshot and snapshot["open"] else 0)
            if not snapshot:
                continue
            duty.add_metric([bus], snapshot["duty_cycle"])
            command_share.add_metric([bus], snapshot["command_share"])
            demand.add_metric([bus], snapshot["poll_demand"])
            reopens.add_metric([bus], snapshot["reopens"])
            late.add_metric([bus], snapshot["late_bytes"])
            for event in SETTLE_COUNTS:
                settle.add_metric([bus, event], snapshot.get("settle", {}).get(event, 0))
            mqtt = snapshot["mqtt"]
            connected.add_metric([bus], 1 if mqtt["connected"] and current else 0)
            reconnects.add_metric([bus], mqtt["reconnects"])
            dropped.add_metric([bus], mqtt["dropped"])
            refused.add_metric([bus], mqtt.get("refused", 0))
            queued.add_metric([bus], mqtt["queued"])
            for outcome, count in sorted(snapshot["commands"].items()):
                commands.add_metric([bus, outcome], count)
            for name, module in sorted(snapshot["modules"].items()):
                if module["online"] is not None:  # unknown until it answered or failed enough: no alarm yet
                    module_up.add_metric([bus, name], 1 if module["online"] else 0)
                for outcome, count in sorted(module["outcomes"].items()):
                    exchanges.add_metric([bus, name, outcome], count)
                hist = module["rtt"]
                buckets = [(repr(float(le)), count) for le, count in zip(hist["buckets"], hist["cumulative"])]
                buckets.append(("+Inf", hist["count"]))
                rtt.add_metric([bus, name], buckets, hist["sum"])
                for point, state in sorted(module["points"].items()):
                    period.add_metric([bus, name, point], state["period"])
                    if state["last_success"] is None:
                        continue
                    success.add_metric([bus, name, point], state["last_success"])
                    if state["numeric"]:
                        value.add_metric([bus, name, point], float(state["value"]))
        yield from (up, restarts, duty, command_share, demand, reopens, late, settle, connected, reconnects, dropped,
                    refused, queued, commands, module_up, exchanges, rtt, period, value, success)
