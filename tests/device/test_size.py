"""The module library's size on Cortex-M0+ and Cortex-M4 (gcc-arm-none-eabi,
-Os), as scripts/device-size prints it: the limits the docs promise."""

from __future__ import annotations

import json
import subprocess

from firmware import ROOT

FLASH_LIMIT_M0PLUS = 1024  # bytes of flash for the library without handlers
RAM_LIMIT = 200  # bytes of RAM per instance, room for the largest request included


def test_the_library_fits_its_limits_on_both_cortex_m_targets():
    result = subprocess.run([str(ROOT / "scripts" / "device-size"), "--json"], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    sizes = json.loads(result.stdout)
    assert set(sizes) == {"cortex-m0plus", "cortex-m4"}
    assert sizes["cortex-m0plus"]["library_flash"] <= FLASH_LIMIT_M0PLUS
    for cpu, row in sizes.items():
        assert row["instance_ram"] <= RAM_LIMIT, cpu
        assert row["instance_ram"] >= 128, cpu  # the buffer of the largest frame is in it
        assert row["library_static_ram"] == 0, f"{cpu}: the library keeps state outside its instance"
        assert set(row["library_calls"]) <= {"memcpy", "memset"}, f"{cpu}: calls {row['library_calls']}"
        for port in ("irq", "dma"):  # the example firmware links for a board with each port
            assert 0 < row["example"][port]["flash"] <= 32 * 1024, (cpu, port)
