"""The gateway's pages against the gateway itself, so that neither can drift
from the other: the configuration reference against the configuration's
models (every key, its type, default and limits), the metrics against what
the Prometheus page serves, the alerts against the shipped rules. Run as a script, it prints the reference's
generated columns, to start a new row from."""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import Any

from belvan_gateway.config import NAME_PATTERN, Config
from belvan_gateway.health import BusHealth
from belvan_gateway.metrics import GatewayCollector
from belvan_gateway.shipped import FILES

DOCS = Path(__file__).resolve().parents[2] / "docs"
CONFIGURATION_PAGE = DOCS / "gateway-configuration.md"
WATCHING_PAGE = DOCS / "gateway-watching.md"

# The TOML tables of a configuration file, and their models in the schema.
SECTIONS = [("[gateway]", "Gateway"), ("[broker]", "Broker"), ("[broker.tls]", "Tls"), ("[prometheus]", "Prometheus"),
            ("[page]", "Page"),
            ("[homeassistant]", "HomeAssistant"), ("[[buses]]", "Bus"), ("[buses.rs485]", "Rs485"),
            ("[[modules]]", "Module"), ("[[points]]", "Point"), ("[[commands]]", "Command")]


def _number(value: Any) -> str:
    return repr(value) if not isinstance(value, bool) else str(value).lower()


def _literal(value: Any) -> str:
    """A value as the TOML file writes it, in code quotes."""
    if isinstance(value, str):
        return f'`"{value}"`'
    return f"`{_number(value)}`"


def _kind(schema: dict[str, Any]) -> str:
    if "$ref" in schema:
        return "table"
    if schema.get("format") == "path":
        return "path"
    return {"integer": "integer", "number": "number", "string": "string", "boolean": "boolean"}[schema["type"]]


def _limits(schema: dict[str, Any]) -> str:
    parts = []
    if "enum" in schema:
        parts.append(", ".join(_literal(v) for v in schema["enum"]))
    if schema.get("pattern") == NAME_PATTERN:
        parts.append("a name")
    elif "pattern" in schema:
        parts.append(f"`{schema['pattern']}`")
    low = ("≥", schema["minimum"]) if "minimum" in schema else (">", schema.get("exclusiveMinimum"))
    high = ("≤", schema["maximum"]) if "maximum" in schema else ("<", schema.get("exclusiveMaximum"))
    if low[0] == "≥" and high[0] == "≤" and low[1] is not None and high[1] is not None:
        parts.append(f"{_number(low[1])} to {_number(high[1])}")
    else:
        parts += [f"{sign} {_number(bound)}" for sign, bound in (low, high) if bound is not None]
    return ", ".join(parts) or "–"


def reference() -> dict[str, list[tuple[str, str, str, str]]]:
    """Per TOML table: (key, type, default, limits) of every key, generated from the models."""
    defs = Config.model_json_schema()["$defs"]
    tables: dict[str, list[tuple[str, str, str, str]]] = {}
    for table, model in SECTIONS:
        schema = defs[model]
        rows = []
        for key, field in schema["properties"].items():
            choices = [s for s in field.get("anyOf", [field]) if s.get("type") != "null"]
            kind = " or ".join(dict.fromkeys(_kind(s) for s in choices))
            if kind == "integer or number":
                kind = "number"
            limits = "; ".join(dict.fromkeys(_limits(s) for s in choices))
            if key in schema.get("required", []):
                default = "required"
            elif field.get("default") is None:
                default = "not set"
            else:
                default = _literal(field["default"])
            rows.append((f"`{key}`", kind, default, limits))
        tables[table] = rows
    return tables


def page_tables() -> dict[str, list[list[str]]]:
    """The page's reference: the table after each heading that names a TOML table."""
    text = CONFIGURATION_PAGE.read_text(encoding="utf-8")
    tables: dict[str, list[list[str]]] = {}
    for match in re.finditer(r"^### `(\[\[?[a-z0-9.]+\]\]?)`\n(.*?)(?=^#|\Z)", text, re.M | re.S):
        rows = [line for line in match.group(2).splitlines() if line.startswith("| `")]
        tables[match.group(1)] = [[cell.strip() for cell in row.strip().strip("|").split("|")] for row in rows]
    return tables


def test_the_configuration_reference_is_the_configuration():
    generated, written = reference(), page_tables()
    assert list(written) == list(generated), "the page's tables are not the configuration's"
    problems = []
    for table, rows in generated.items():
        shown = [tuple(row[:4]) for row in written[table]]
        if shown != rows:
            problems.append(f"{table}: the page has\n  " + "\n  ".join(" | ".join(r) for r in shown)
                            + "\nthe models give\n  " + "\n  ".join(" | ".join(r) for r in rows))
        problems += [f"{table} {row[0]}: no meaning given" for row in written[table] if len(row) < 5 or not row[4]]
    assert not problems, "\n".join(problems)
    # Every table of the file is there, nested ones under their section.
    assert {t.strip("[]").split(".")[0] for t, _ in SECTIONS} == set(Config.model_fields)


def served_metrics() -> set[str]:
    """The metrics the Prometheus page serves, from a bus's health, as a query
    names them: a counter with its "_total", a histogram by its own name."""
    health = BusHealth("bus1", ["probe"], [("probe", "counter", True, 1.0)])
    health.exchange("probe", "value", 0.002, 0.002, 0)
    health.point("probe", "counter", "ok", 4660, 1.0)
    snapshot = health.snapshot({"connected": True, "reconnects": 0, "dropped": 0, "queued": 0})
    collector = GatewayCollector("gw", lambda: {"bus1": {"alive": True, "restarts": 0, "snapshot": snapshot}})
    return {metric.name + ("_total" if metric.type == "counter" else "") for metric in collector.collect()}


def test_the_metrics_on_the_page_are_those_served():
    text = WATCHING_PAGE.read_text(encoding="utf-8")
    section = text.split("\n## Prometheus metrics\n", 1)[1].split("\n## ", 1)[0]
    assert set(re.findall(r"^\| `(belvan_gateway_\w+)`", section, re.M)) == served_metrics()


def test_the_alerts_on_the_page_are_those_shipped():
    text = WATCHING_PAGE.read_text(encoding="utf-8")
    section = text.split("\n## Alerts\n", 1)[1].split("\n## ", 1)[0]
    shipped = re.findall(r"^\s*- alert: (\w+)$", FILES["alerts"].read_text(encoding="utf-8"), re.M)
    assert re.findall(r"^\| `(Belvan\w+)`", section, re.M) == shipped


def test_every_view_of_the_live_page_is_shown_and_every_screenshot_shown_exists():
    from importlib import resources

    index = resources.files("belvan_gateway").joinpath("static", "index.html").read_text(encoding="utf-8")
    views = re.findall(r'data-view="([a-z]+)"', index)
    text = WATCHING_PAGE.read_text(encoding="utf-8")
    section = text.split("\n## The live page\n", 1)[1].split("\n## ", 1)[0]
    shown = re.findall(r"!\[[^\]]+\]\((images/[^)]+)\)", section)
    assert views and [Path(path).stem for path in shown] == [f"page-{view}" for view in views]
    assert [path for path in shown if not (DOCS / path).is_file()] == []


if __name__ == "__main__":
    for table, rows in reference().items():
        print(f"### `{table}`\n", file=sys.stdout)
        for row in rows:
            print("| " + " | ".join(row) + " |  |")
        print()
