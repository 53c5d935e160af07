"""The systemd unit template: systemd's own check finds nothing to say, the
service is supervised as the gateway expects, and no hardening in it keeps
the service from its serial devices."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

from belvan_gateway.__main__ import EXIT_FAILURE
from gwsupport import ROOT

UNIT = ROOT / "gateway" / "systemd" / "belvan-gateway@.service"
INSTALLED = "/opt/belvan/bin/belvan-gateway"  # where the deployment docs install it


def settings() -> dict[str, list[str]]:
    """Every Key=value of the unit, the values of a key in order."""
    found: dict[str, list[str]] = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            found.setdefault(key.strip(), []).append(value.strip())
    return found


def test_systemd_analyze_verify_has_nothing_to_say(tmp_path: Path):
    analyze = shutil.which("systemd-analyze")
    assert analyze, "systemd-analyze is missing (Debian: apt-get install systemd); ./scripts/test installs it"
    # An instance, with the belvan-gateway of this environment: verify checks that it can be run.
    unit = tmp_path / "belvan-gateway@lab1.service"
    assert INSTALLED in UNIT.read_text()
    unit.write_text(UNIT.read_text().replace(INSTALLED, str(Path(sys.executable).parent / "belvan-gateway")))
    result = subprocess.run([analyze, "verify", str(unit)], capture_output=True, text=True, timeout=120)
    # An unknown key or a value it cannot parse is only a warning, with status 0: none may be there.
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr


def test_the_unit_runs_the_gateway_as_its_supervision_expects():
    unit = settings()
    assert unit["ExecStart"] == [f"{INSTALLED} run /etc/belvan/%i.toml"]
    assert unit["Type"] == ["notify"] and unit["NotifyAccess"] == ["main"]  # the supervisor alone speaks to systemd
    assert int(unit["WatchdogSec"][0]) >= 10 and unit["Restart"] == ["on-failure"]
    assert unit["RestartPreventExitStatus"] == [str(EXIT_FAILURE)]  # a configuration error is not retried forever
    assert unit["KillMode"] == ["mixed"]  # SIGTERM to the supervisor, which stops its workers itself
    assert unit["ProtectSystem"] == ["strict"]
    for key in ("NoNewPrivileges", "ProtectHome", "ProtectKernelTunables", "RestrictSUIDSGID"):
        assert unit[key] == ["yes"], key
    assert "dialout" in " ".join(unit["SupplementaryGroups"])


def test_no_hardening_keeps_the_service_from_its_serial_devices():
    unit = settings()
    # A private /dev has no adapters; a device list refuses those it does not name, and
    # ProtectClock brings one (DeviceAllow=char-rtc r) that names none of them.
    for key in ("PrivateDevices", "DevicePolicy", "DeviceAllow", "ProtectClock"):
        assert unit.get(key, ["no"]) == ["no"], key
