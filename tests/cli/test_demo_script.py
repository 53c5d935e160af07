"""./scripts/demo --help: the script's own modes, at once, without a build."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest
from cli_support import ENDING_WAIT, clean_env

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo"


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--monitor", "--help"], ["--gateway", "--help"]])
def test_help_shows_the_script_s_own_modes(args):
    result = subprocess.run([str(DEMO), *args], capture_output=True, text=True, env=clean_env(),
                            timeout=ENDING_WAIT)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("usage: ./scripts/demo [--monitor] [--device PATH] [--rate KBITS] [--address N]\n")
    for mode in ("  --monitor ", "  --gateway [--seconds N]", "  --device PATH --rate KBITS --address N",
                 "examples/tour.py --help"):
        assert mode in result.stdout
    assert "building" not in result.stdout  # nothing set up for a help text
