"""Files shipped with the gateway for the programs around it: Prometheus's
alerting rules and a Grafana dashboard. ``belvan-gateway files`` prints
where they are installed."""

from __future__ import annotations

from pathlib import Path

HERE = Path(__file__).resolve().parent

FILES = {
    "alerts": HERE / "prometheus" / "alerts.yml",  # Prometheus's rule_files
    "dashboard": HERE / "grafana" / "belvan-gateway.json",  # Grafana's import
}
