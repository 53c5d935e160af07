"""Who may import whom: the shared wire package depends on no tool and not
on the C++ link; the virtual bus stays independent of the link it tests;
the command line does not borrow from the virtual bus; the gateway uses the
link and the wire package but no tool, and no tool uses the gateway (whose
libraries are an extra); the shared bus's client, which the gateway and the
command line both use, uses no tool."""

from __future__ import annotations

import pkgutil
import subprocess
import sys

import pytest

# package: packages that nothing it imports may load
RULES = {
    "belvan_wire": ("belvan", "belvan_sim", "belvan_cli", "belvan_gateway"),
    "belvan_sim": ("belvan", "belvan_cli", "belvan_gateway"),
    "belvan_cli": ("belvan_sim", "belvan_gateway"),
    "belvan_gateway": ("belvan_sim", "belvan_cli"),
    "belvan_share": ("belvan_sim", "belvan_cli", "belvan_gateway"),  # the client and its protocol: a program's own
    # man pages and completion from any command's parser: the standard library only
    "belvan_shell": ("belvan", "belvan_wire", "belvan_share", "belvan_sim", "belvan_cli", "belvan_gateway"),
}

PROBE = """
import importlib, pkgutil, sys
package = importlib.import_module(sys.argv[1])
for info in pkgutil.walk_packages(package.__path__, sys.argv[1] + "."):
    importlib.import_module(info.name)
print(" ".join(sorted(name for name in sys.modules if name.split(".")[0] in sys.argv[2:])))
"""


@pytest.mark.parametrize("package, forbidden", RULES.items())
def test_a_package_loads_nothing_it_must_not_depend_on(package, forbidden):
    found = subprocess.run(
        [sys.executable, "-c", PROBE, package, *forbidden], capture_output=True, text=True, check=True
    ).stdout.split()
    assert found == []


def test_the_probe_sees_a_dependency_when_there_is_one():
    # The command line does use the module: the probe must find it.
    found = subprocess.run(
        [sys.executable, "-c", PROBE, "belvan_cli", "belvan"], capture_output=True, text=True, check=True
    ).stdout.split()
    assert "belvan" in found


def test_the_probe_sees_the_gateways_dependencies():
    found = subprocess.run(
        [sys.executable, "-c", PROBE, "belvan_gateway", "belvan", "belvan_wire"], capture_output=True, text=True,
        check=True,
    ).stdout.split()
    assert "belvan" in found and "belvan_wire" in found


def test_every_module_of_the_wire_package_is_probed():
    import belvan_wire

    names = {info.name for info in pkgutil.walk_packages(belvan_wire.__path__, "belvan_wire.")}
    assert {"belvan_wire.codec", "belvan_wire.signals", "belvan_wire.terminal"} <= names
