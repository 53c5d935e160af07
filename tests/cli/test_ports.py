"""ports on a faked sysfs and /dev."""

from __future__ import annotations

import json

import fakesys
from cli_support import belvan, clean_env


def test_ports_lists_adapters_first_with_their_stable_names(tmp_path):
    env = clean_env(**fakesys.build(tmp_path))
    result = belvan("ports", env=env)
    dev = tmp_path / "dev"
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        f"{dev}/ttyACM0  USB fff0:0001, Logger\n"
        f"{dev}/ttyUSB0  USB fff0:0485, Example Labs, RS-485 Bridge, serial EX123, latency timer 16 ms\n"
        f"    {dev}/serial/by-id/{fakesys.BY_ID}\n"
        f"{dev}/ttyS4  serial port\n"
    )


def test_ports_json(tmp_path):
    env = clean_env(**fakesys.build(tmp_path, latency=1, usb_serial=None))
    records = [json.loads(line) for line in belvan("ports", "--json", env=env).stdout.splitlines()]
    assert [record["name"] for record in records] == ["ttyACM0", "ttyUSB0", "ttyS4"]
    assert records[1] == {
        "name": "ttyUSB0",
        "device": str(tmp_path / "dev" / "ttyUSB0"),
        "usb": {"vendor_id": "fff0", "product_id": "0485", "manufacturer": "Example Labs",
                "product": "RS-485 Bridge", "serial": None},
        "latency_timer_ms": 1,
        "by_id": [str(tmp_path / "dev" / "serial" / "by-id" / fakesys.BY_ID)],
        "rs485": None,
    }
    assert records[2]["usb"] is None and records[2]["latency_timer_ms"] is None


def test_no_ports_is_status_1(tmp_path):
    (tmp_path / "sys" / "class" / "tty").mkdir(parents=True)
    result = belvan("ports", env=clean_env(BELVAN_SYSFS_ROOT=str(tmp_path / "sys"), BELVAN_DEV_ROOT=str(tmp_path)))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "belvan: no serial ports found\n")
