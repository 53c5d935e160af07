"""``belvan wireshark``: the bus in Wireshark.

``belvan monitor --pcapng FILE`` writes captures; the Lua dissector shipped
here decodes them, and the capture interface (``extcap``) lets Wireshark and
tshark capture from a tap live. This command says where the dissector is
and installs both into the user's personal Wireshark folders.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from ..common import EXIT_OK, Failure
from ..output import Output

DISSECTOR = Path(__file__).with_name("belvan.lua")
EXTCAP_NAME = "belvan"  # the capture interface's executable, and its interface
_FOLDERS_WAIT = 20.0  # seconds tshark may take to list its folders

LAUNCHER = """\
#!/bin/sh
# belvan's capture interface for Wireshark, written by `belvan wireshark --install`.
# It runs belvan with the Python of the environment it was installed from:
#   {python}
# Moved or removed, that environment leaves this file behind: `belvan wireshark
# --install`, run again from where belvan is now, writes it anew.
python={quoted}
if [ ! -x "$python" ]; then
    echo "belvan's capture interface: $python is gone (was its environment moved or removed?): run \\`belvan wireshark --install\\` again from where belvan is now" >&2
    exit 1
fi
exec "$python" -I -m belvan_cli.wireshark.extcap "$@"
"""


def launcher_text(python: str) -> str:
    """The capture interface's launcher for the interpreter ``python``."""
    # The comment shows the path on one line, whatever it holds; the code takes it quoted.
    return LAUNCHER.format(python=python if python.isprintable() else ascii(python), quoted=shlex.quote(python))


def _write(path: Path, data: bytes, mode: int) -> None:
    """Replace ``path`` whole, so that a launcher of an environment that
    moved, or a read-only one, is mended rather than refused."""
    partial = path.with_name(f".{path.name}.{os.getpid()}")
    try:
        partial.write_bytes(data)
        partial.chmod(mode)
        os.replace(partial, path)
    except OSError:
        partial.unlink(missing_ok=True)
        raise


@dataclass(frozen=True)
class Folders:
    """Where the Wireshark found looks for personal Lua plugins and capture interfaces."""

    lua: Path
    extcap: Path
    version: str | None  # of the tshark asked; None when there was none


def _tshark_folders() -> tuple[dict[str, str], str | None]:
    """What ``tshark -G folders`` lists, and tshark's version; nothing
    without a tshark that answers."""
    tshark = shutil.which("tshark")
    if tshark is None:
        return {}, None
    try:
        listed = subprocess.run([tshark, "-G", "folders"], capture_output=True, text=True, timeout=_FOLDERS_WAIT)
        about = subprocess.run([tshark, "-v"], capture_output=True, text=True, timeout=_FOLDERS_WAIT)
    except (OSError, subprocess.TimeoutExpired):
        return {}, None
    folders: dict[str, str] = {}
    for line in listed.stdout.splitlines():
        name, colon, path = line.partition(":")
        if colon and path.strip():
            folders.setdefault(name.strip(), path.strip())
    found = re.search(r"\b(\d+\.\d+\.\d+)\b", about.stdout)
    return folders, found.group(1) if found else None


def personal_folders() -> Folders:
    """The personal folders of the Wireshark installed, as its tshark lists
    them; without one, those of Wireshark 4.0 on Linux, from HOME and
    XDG_CONFIG_HOME. Wireshark 4.0 lists no personal folder for capture
    interfaces: it looks in its personal configuration folder's extcap/."""
    folders, version = _tshark_folders()
    home = Path(os.environ.get("HOME") or Path.home())
    config = Path(os.environ.get("XDG_CONFIG_HOME") or home / ".config") / "wireshark"
    lua = folders.get("Personal Lua Plugins") or str(home / ".local" / "lib" / "wireshark" / "plugins")
    extcap = folders.get("Personal Extcap path") or str(Path(folders.get("Personal configuration") or config) / "extcap")
    return Folders(Path(lua), Path(extcap), version)


def install(folders: Folders) -> tuple[Path, Path]:
    """Copy the dissector and write the capture interface's launcher, for
    this Python, into ``folders``; their paths."""
    try:
        folders.lua.mkdir(parents=True, exist_ok=True)
        folders.extcap.mkdir(parents=True, exist_ok=True)
        dissector = folders.lua / DISSECTOR.name
        _write(dissector, DISSECTOR.read_bytes(), 0o644)
        launcher = folders.extcap / EXTCAP_NAME
        _write(launcher, launcher_text(sys.executable).encode(), 0o755)
    except OSError as exc:
        raise Failure(f"{exc.filename}: {exc.strerror}",
                      "the personal Wireshark folders must be writable; HOME names where they are") from None
    return dissector, launcher


USAGE = """\
belvan's dissector for Wireshark: {dissector}

Capture a line with `belvan monitor --device TAP --pcapng capture.pcapng` and read
it with the dissector:
  tshark -2 -X lua_script:{dissector} -r capture.pcapng
or install the dissector, and the capture interface "belvan" that captures from a
tap or a listen-only adapter live, into your personal Wireshark folders:
  belvan wireshark --install
Wireshark then decodes such captures unasked and lists the interface; set its
device in the interface's options (tshark: -o extcap.belvan.device:TAP)."""


def run_wireshark(out: Output, *, path: bool, install_them: bool) -> int:
    if path:
        if out.json:
            out.record({"dissector": str(DISSECTOR)})
        else:
            out.line(str(DISSECTOR))
        return EXIT_OK
    if install_them:
        folders = personal_folders()
        dissector, launcher = install(folders)
        if out.json:
            out.record({"dissector": str(dissector), "extcap": str(launcher), "python": sys.executable,
                        "wireshark": folders.version})
        else:
            out.line(f"dissector: {dissector}")
            out.line(f"capture interface: {launcher}")
            out.line(f"  it runs {sys.executable}: after moving or removing that environment, run "
                     "`belvan wireshark --install` again from where belvan is then")
            found = f"Wireshark {folders.version}" if folders.version else "no tshark found: Wireshark 4.0's folders"
            out.line(f"({found}; restart Wireshark to load them)")
        return EXIT_OK
    if out.json:
        out.record({"dissector": str(DISSECTOR), "install": "belvan wireshark --install"})
    else:
        out.line(USAGE.format(dissector=DISSECTOR))
    return EXIT_OK
