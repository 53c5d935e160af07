"""The shipped alerting rules, as installed, under Debian's promtool: valid,
and unit-tested (series in, alerts out: tests/gateway/prometheus/alerts_test.yml)
with every alert seen firing and quiet. A rule changed by one line (a
threshold, a `for`, a window, a suppression) fails those tests."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from belvan_gateway.shipped import FILES

UNIT_TESTS = Path(__file__).with_name("prometheus") / "alerts_test.yml"


def promtool() -> str:
    path = shutil.which("promtool")
    assert path, "promtool is not installed (Debian: apt-get install prometheus); ./scripts/test installs it"
    return path


def run_unit_tests(folder: Path, rules: str) -> subprocess.CompletedProcess[str]:
    (folder / "alerts.yml").write_text(rules)
    shutil.copy(UNIT_TESTS, folder / "alerts_test.yml")
    return subprocess.run([promtool(), "test", "rules", "alerts_test.yml"], cwd=folder, capture_output=True,
                          text=True, timeout=120)


def alert_names(rules: str) -> list[str]:
    return re.findall(r"^\s*- alert: (\w+)$", rules, re.M)


def test_promtool_finds_the_rules_valid():
    done = subprocess.run([promtool(), "check", "rules", "--lint=all", "--lint-fatal", str(FILES["alerts"])],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    rules = FILES["alerts"].read_text()
    assert f"SUCCESS: {len(alert_names(rules))} rules found" in done.stdout


def test_the_rules_pass_their_unit_tests(tmp_path):
    done = run_unit_tests(tmp_path, FILES["alerts"].read_text())
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_alert_is_seen_firing_and_quiet():
    expected: dict[str, set[str]] = {}
    text = UNIT_TESTS.read_text()
    for name, alerts in re.findall(r"alertname: (\w+)\n\s+exp_alerts:(.*)", text):
        expected.setdefault(name, set()).add("quiet" if alerts.strip() == "[]" else "firing")
    assert {name: expected.get(name) for name in alert_names(FILES["alerts"].read_text())} == {
        name: {"firing", "quiet"} for name in alert_names(FILES["alerts"].read_text())}


# (what, the line as shipped, the same line changed): each must fail the unit tests.
CHANGED_RULES = [
    ("the gateway down: its job", 'expr: up{job="belvan-gateway"} == 0', 'expr: up == 0'),
    ("the gateway down: for", "for: 2m\n        labels:\n          severity: critical\n        annotations:\n"
     '          summary: "belvan-gateway', "for: 1m\n        labels:\n          severity: critical\n"
     '        annotations:\n          summary: "belvan-gateway'),
    ("a bus down: for", "expr: belvan_gateway_bus_up == 0\n        for: 1m",
     "expr: belvan_gateway_bus_up == 0\n        for: 2m"),
    ("a module offline: its bus down", "expr: belvan_gateway_module_up == 0 unless ignoring(module) "
     "belvan_gateway_bus_up == 0", "expr: belvan_gateway_module_up == 0"),
    ("a module offline: for", "for: 5m\n        labels:\n          severity: warning\n        annotations:\n"
     '          summary: "module', "for: 6m\n        labels:\n          severity: warning\n"
     '        annotations:\n          summary: "module'),
    ("a stale value: periods", "clamp_min(3 * belvan", "clamp_min(2 * belvan"),
    ("a stale value: at least", "_seconds, 600)", "_seconds, 660)"),
    ("a stale value: its module offline", "600)\n          unless ignoring(point) belvan_gateway_module_up == 0\n",
     "600)\n"),
    ("a stale value: its bus down", "unless ignoring(module, point) belvan_gateway_bus_up == 0\n        for: 5m",
     "for: 5m"),
    ("a missing value: its module offline", "_timestamp_seconds\n          unless ignoring(point) "
     "belvan_gateway_module_up == 0\n", "_timestamp_seconds\n"),
    ("a missing value: its bus down", "unless ignoring(module, point) belvan_gateway_bus_up == 0\n        for: 15m",
     "for: 15m"),
    ("a missing value: for", "for: 15m", "for: 14m"),
    ("read failures: the ratio", ") > 0.1\n", ") > 0.12\n"),
    ("read failures: the outcomes", 'outcome=~"DSC|EER"', 'outcome!="value"'),
    ("read failures: their module offline", "unless belvan_gateway_module_up == 0\n", ""),
    ("read failures: for", 'for: 10m\n        labels:\n          severity: warning\n        annotations:\n'
     '          summary: "{{ $value', 'for: 9m\n        labels:\n          severity: warning\n'
     '        annotations:\n          summary: "{{ $value'),
    ("worker restarts: the window", "restarts_total[15m]", "restarts_total[17m]"),
    ("MQTT down: for", "mqtt_connected == 0\n        for: 2m", "mqtt_connected == 0\n        for: 1m"),
    ("messages dropped: the window", "dropped_total[10m]", "dropped_total[9m]"),
    ("messages refused: the window", "refused_total[10m]", "refused_total[12m]"),
    ("no room: the share", "poll_demand > 0.9", "poll_demand >= 0.9"),
    ("no room: for", "poll_demand > 0.9\n        for: 10m", "poll_demand > 0.9\n        for: 11m"),
]


@pytest.mark.parametrize("what, shipped, changed", CHANGED_RULES, ids=[c[0] for c in CHANGED_RULES])
def test_a_rule_changed_by_one_line_fails_its_unit_tests(tmp_path, what, shipped, changed):
    rules = FILES["alerts"].read_text()
    assert rules.count(shipped) == 1, f"{what}: the shipped rules no longer have {shipped!r}"
    done = run_unit_tests(tmp_path, rules.replace(shipped, changed))
    assert done.returncode != 0, f"{what}: the unit tests pass with {changed!r}"


def test_belvan_gateway_files_names_the_shipped_files():
    def files(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-m", "belvan_gateway", "files", *args], capture_output=True,
                              text=True, timeout=60)

    listed = files()
    assert listed.returncode == 0 and listed.stdout.splitlines() == [
        f"{'alerts':<10} {FILES['alerts']}", f"{'dashboard':<10} {FILES['dashboard']}"]
    assert (files("alerts").stdout, files("dashboard").stdout) == (f"{FILES['alerts']}\n", f"{FILES['dashboard']}\n")
    assert json.loads(files("--json", "dashboard").stdout) == {"dashboard": str(FILES["dashboard"])}
    unknown = files("rules")
    assert unknown.returncode == 2 and unknown.stdout == "" and "invalid choice: 'rules'" in unknown.stderr
