"""The shipped Grafana dashboard and alerting rules against a real
Prometheus (Debian's), which scrapes a gateway on two virtual buses: every
panel's query and every template variable, with the variables substituted as
Grafana does, returns series for both buses; every metric the dashboard or
the rules name is one the gateway serves; every rule evaluates without an
error, and on this gateway exactly the alerts that its faults call for are
active. Grafana itself is not needed: the dashboard is plain JSON, and what
Grafana sends to Prometheus is the query text with its variables replaced."""

from __future__ import annotations

import contextlib
import json
import math
import re
import shutil
import subprocess
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any, NamedTuple, Optional

import pytest
from belvan_gateway.health import BusHealth
from belvan_gateway.metrics import GatewayCollector
from belvan_gateway.shipped import FILES
from belvan_sim import VirtualBus
from belvan_sim.demo import DemoProbe
from gwsupport import Broker, Gateway, eventually, free_port, gateway_config

# Seconds for Prometheus to have scraped or evaluated what a test asks for:
# a guard, never a speed limit, and within the watchdog's 120 s per test.
WAIT = 40.0
BUSES = {"bus1", "bus2"}
# Grafana's own variables, as it would fill them in for a scrape interval of 1 s.
BUILT_IN = {"$__rate_interval": "10s", "$__interval": "2s", "$__range": "1h"}


class Prometheus:
    """Debian's Prometheus on 127.0.0.1 at a free port, its storage in
    ``folder``, scraping the gateway every second and evaluating ``rules``
    every second."""

    def __init__(self, folder: Path, target: str, rules: Path) -> None:
        binary = shutil.which("prometheus")
        assert binary, "prometheus is not installed (Debian: apt-get install prometheus); ./scripts/test installs it"
        self.port = free_port()
        config = folder / "prometheus.yml"
        config.write_text(json.dumps({  # JSON is YAML
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "rule_files": [str(rules)],
            "scrape_configs": [{"job_name": "belvan-gateway", "static_configs": [{"targets": [target]}]}],
        }))
        self.log = folder / "prometheus.log"
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [binary, f"--config.file={config}", f"--storage.tsdb.path={folder / 'data'}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"], stdout=log, stderr=log)
        eventually(self._ready, WAIT, "Prometheus ready")

    def _ready(self) -> bool:
        if self.process.poll() is not None:
            raise RuntimeError(f"prometheus ended: {self.log.read_text()[-2000:]}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    def api(self, path: str, **params: str) -> Any:
        query = urllib.parse.urlencode(params)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/v1/{path}?{query}", timeout=10) as answer:
            body = json.load(answer)
        assert body["status"] == "success", body
        return body["data"]

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)


class Watched(NamedTuple):
    prometheus: Prometheus
    gateway: Gateway
    instance: str


@pytest.fixture(scope="module")
def watched(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Watched]:
    """A gateway with two buses: bus1 healthy but for a module that never
    answers (ghost) and a point that its module refuses (nothing), bus2 with
    a point whose period is shorter than its read (the bus answers 4 ms
    late), so that the bus has no room for it."""
    folder = tmp_path_factory.mktemp("dashboard")
    with contextlib.ExitStack() as stack:
        broker = Broker(folder).start()
        stack.callback(broker.stop)
        for name, options in (("bus1", {}), ("bus2", {"turnaround": 0.004})):
            bus = VirtualBus([DemoProbe()], link=str(folder / name), **options)
            bus.start()
            stack.callback(bus.close)
        port = free_port()
        config = gateway_config(
            broker.port,
            [{"name": "bus1", "device": str(folder / "bus1")}, {"name": "bus2", "device": str(folder / "bus2")}],
            [{"name": "probe", "bus": "bus1", "address": 5}, {"name": "ghost", "bus": "bus1", "address": 0x7E},
             {"name": "meter", "bus": "bus2", "address": 5}, {"name": "relay", "bus": "bus1", "address": 6}],
            [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.2},
             {"module": "probe", "name": "temperature", "operation": "long", "command": 0x11, "period": 0.2,
              "scale": 0.001},
             {"module": "probe", "name": "label", "operation": "data", "command": 0x03, "period": 1.0},
             {"module": "probe", "name": "nothing", "operation": "word", "command": 0x7F, "period": 1.0},  # ACN
             {"module": "ghost", "name": "counter", "operation": "word", "command": 0x10, "period": 0.2},
             {"module": "meter", "name": "counter", "operation": "word", "command": 0x10, "period": 0.004},
             {"module": "meter", "name": "temperature", "operation": "long", "command": 0x11, "period": 1.0}],
            [{"module": "relay", "name": "trigger", "operation": "simple", "command": 0x30}],  # never sent
            prometheus={"port": port})
        gateway = Gateway(folder, config).start()
        stack.callback(gateway.kill)
        prometheus = Prometheus(folder, f"127.0.0.1:{port}", FILES["alerts"])
        stack.callback(prometheus.stop)
        yield Watched(prometheus, gateway, f"127.0.0.1:{port}")


def dashboard() -> dict[str, Any]:
    return json.loads(FILES["dashboard"].read_text(encoding="utf-8"))


def panels(board: dict[str, Any]) -> Iterator[dict[str, Any]]:
    for panel in board["panels"]:
        yield panel
        yield from panel.get("panels", [])  # a collapsed row holds its panels


def queries(board: dict[str, Any]) -> list[tuple[str, str]]:
    """(panel title and refId, expression) of every panel's query."""
    return [(f"{panel['title']} {target['refId']}", target["expr"])
            for panel in panels(board) for target in panel.get("targets", [])]


def variables(board: dict[str, Any]) -> list[dict[str, Any]]:
    return [v for v in board["templating"]["list"] if v["type"] == "query"]


def regex_of(values: list[str]) -> str:
    """A multi-value variable set to All, as Grafana writes it into a
    Prometheus query: its values escaped, as alternatives."""
    return "(" + "|".join(re.escape(value).replace("\\", "\\\\") for value in values) + ")"


def substitute(expr: str, values: dict[str, list[str]]) -> str:
    for name, replacement in BUILT_IN.items():
        expr = expr.replace(name, replacement)
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace(f"${{{name}}}", regex_of(values[name])).replace(f"${name}", regex_of(values[name]))
    assert "$" not in expr, f"a variable the dashboard does not define: {expr}"
    return expr


def label_values(prometheus: Prometheus, query: str, known: dict[str, list[str]]) -> list[str]:
    """What Grafana's label_values(selector, label) lists."""
    match = re.fullmatch(r"label_values\((.+), (\w+)\)", query)
    assert match, f"a variable query Grafana's Prometheus source does not take: {query}"
    selector, label = substitute(match.group(1), known), match.group(2)
    return list(prometheus.api(f"label/{label}/values", **{"match[]": selector}))


def served_names() -> set[str]:
    """Every sample name the gateway's page can serve, as a query names it."""
    health = BusHealth("bus1", ["probe"], [("probe", "counter", True, 1.0)])
    snapshot = health.snapshot({"connected": True, "reconnects": 0, "dropped": 0, "queued": 0})
    collector = GatewayCollector("gw", lambda: {"bus1": {"alive": True, "reported": True, "snapshot": snapshot}})
    suffixes = {"counter": ("_total",), "histogram": ("_bucket", "_sum", "_count"), "gauge": ("",)}
    return {family.name + suffix for family in collector.collect() for suffix in suffixes[family.type]}


def finite_buses(result: list[dict[str, Any]]) -> set[str]:
    return {series["metric"].get("bus", "") for series in result if math.isfinite(float(series["value"][1]))}


def test_the_dashboard_imports_as_it_is():
    board = dashboard()
    assert "__inputs" not in board and board.get("id") is None  # nothing to fill in, no id of another Grafana
    (source,) = [v for v in board["templating"]["list"] if v["type"] == "datasource"]
    assert source["query"] == "prometheus"
    reference = {"type": "prometheus", "uid": f"${{{source['name']}}}"}

    def sources(node: Any) -> Iterator[Any]:
        if isinstance(node, dict):
            if "datasource" in node:
                yield node["datasource"]
            for value in node.values():
                yield from sources(value)
        elif isinstance(node, list):
            for value in node:
                yield from sources(value)

    assert [s for s in sources(board) if s != reference] == []
    for panel in panels(board):
        if panel["type"] != "row":
            assert panel.get("datasource") == reference and panel["targets"], panel["title"]
    for variable in variables(board):  # every bus, module and point unless chosen otherwise
        assert variable["multi"] and variable["includeAll"] and variable["current"]["value"] == ["$__all"]
    ids = [panel["id"] for panel in panels(board)]
    assert len(ids) == len(set(ids))


def test_every_metric_named_is_served():
    names = set()
    for _, expr in queries(dashboard()):
        names |= set(re.findall(r"\bbelvan_gateway_\w+", expr))
    for variable in variables(dashboard()):
        names |= set(re.findall(r"\bbelvan_gateway_\w+", variable["query"]))
    in_rules = set(re.findall(r"\bbelvan_gateway_\w+", FILES["alerts"].read_text()))
    served = served_names()
    assert names - served == set(), "the dashboard names metrics the gateway does not serve"
    assert in_rules - served == set(), "the rules name metrics the gateway does not serve"


def test_every_variable_and_panel_gives_series_for_every_bus(watched):
    board = dashboard()
    expected = {"instance": [watched.instance], "bus": sorted(BUSES), "module": ["ghost", "meter", "probe"],
                "point": ["counter", "label", "nothing", "temperature"]}
    known: dict[str, list[str]] = {}

    def listed() -> bool:
        known.clear()
        for variable in variables(board):  # in order: each may use the ones before it
            known[variable["name"]] = sorted(label_values(watched.prometheus, variable["query"], known))
        return known == expected

    with contextlib.suppress(TimeoutError):
        eventually(listed, WAIT, "the variables' values")
    assert known == expected
    waiting = {title: substitute(expr, known) for title, expr in queries(board)}
    last: dict[str, list[dict[str, Any]]] = {}

    def every_bus() -> bool:
        # One deadline for all: Prometheus has scraped for long enough when
        # the slowest query (the widest window) has its series.
        for title, query in list(waiting.items()):
            last[title] = watched.prometheus.api("query", query=query)["result"]
            if finite_buses(last[title]) == BUSES:
                del waiting[title]
        return not waiting

    with contextlib.suppress(TimeoutError):
        eventually(every_bus, WAIT, "every panel's series")
    assert not waiting, "panels without a series for every bus:\n" + "\n".join(
        f"{title}: {query}\n  gives {last[title]}" for title, query in waiting.items())


def test_the_rules_evaluate_and_only_the_gateways_faults_raise_alerts(watched):
    prometheus = watched.prometheus
    names = set(re.findall(r"^\s*- alert: (\w+)$", FILES["alerts"].read_text(), re.M))

    def evaluated() -> Optional[list[dict[str, Any]]]:
        rules = [rule for group in prometheus.api("rules")["groups"] for rule in group["rules"]]
        return rules if all(rule["health"] != "unknown" for rule in rules) else None

    rules = eventually(evaluated, WAIT, "every rule evaluated")
    assert {rule["name"] for rule in rules} == names
    assert [(rule["name"], rule.get("lastError")) for rule in rules if rule["health"] != "ok"] == []

    def active() -> set[tuple[str, ...]]:
        return {tuple(alert["labels"].get(key, "") for key in ("alertname", "bus", "module", "point"))
                for alert in prometheus.api("alerts")["alerts"]}

    # The ghost never answers; probe answers "nothing" with ACN; bus2's
    # periods ask for more than the bus has. Their `for` keeps them pending:
    # active, not yet firing. The relay, never asked, is no alarm.
    expected = {("BelvanModuleOffline", "bus1", "ghost", ""), ("BelvanValueMissing", "bus1", "probe", "nothing"),
                ("BelvanBusNoRoom", "bus2", "", "")}
    try:
        eventually(lambda: active() == expected, WAIT, "the alerts of the gateway's faults, and no other")
    except TimeoutError:
        pytest.fail(f"active alerts: {sorted(active())}, expected {sorted(expected)}")
