"""The build takes pybind11 2.12 to 2.13 only: 3.x changes the signatures
Python shows and the module's initialisation. CMake is configured against
fake pybind11 package configs of several versions, each with the version
check a real pybind11 installs (any newer version is compatible)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOLS = Path(sys.executable).parent  # cmake and ninja come with the test tools

FAKE_CONFIG = """\
set(pybind11_FOUND TRUE)
function(pybind11_add_module name)
  add_library(${name} MODULE ${ARGN})
endfunction()
"""

FAKE_VERSION = """\
set(PACKAGE_VERSION "@VERSION@")
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
"""


def tool(name: str) -> str:
    found = shutil.which(name, path=f"{TOOLS}{os.pathsep}{os.environ.get('PATH', '')}")
    assert found, f"{name} is missing: scripts/test installs it into .venv"
    return found


def configure(tmp_path: Path, version: str) -> subprocess.CompletedProcess[str]:
    fake = tmp_path / "pybind11"
    fake.mkdir()
    (fake / "pybind11Config.cmake").write_text(FAKE_CONFIG)
    (fake / "pybind11ConfigVersion.cmake").write_text(FAKE_VERSION.replace("@VERSION@", version))
    return subprocess.run(
        [
            tool("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
            "-DBELVAN_MODULE=ON", f"-Dpybind11_DIR={fake}", f"-DPython_EXECUTABLE={sys.executable}",
        ],
        capture_output=True, text=True, timeout=300,
    )


@pytest.mark.parametrize(
    "version, accepted",
    [("2.11.1", False), ("2.12.0", True), ("2.13.6", True), ("3.0.0", False), ("3.0.1", False)],
)
def test_pybind11_versions_the_build_takes(tmp_path: Path, version: str, accepted: bool) -> None:
    result = configure(tmp_path, version)
    output = result.stdout + result.stderr
    if accepted:
        assert result.returncode == 0, output
    else:
        assert result.returncode != 0, f"pybind11 {version} was accepted"
        assert "pybind11" in output and version in output, output
