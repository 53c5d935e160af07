"""Builds the example firmware (examples/probe-firmware) for the host: the
shared object that ``belvan-sim --firmware`` and ``belvan_sim.Firmware``
load, or one of its deliberately broken variants for the conformance tests.

Works from any folder and any clone: paths come from this file's place.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCES = (
    ROOT / "examples" / "probe-firmware" / "probe.c",
    ROOT / "examples" / "probe-firmware" / "host.c",
)
HEADERS = (
    ROOT / "device" / "belvan_device.h",
    ROOT / "device" / "host" / "belvan_host.h",
    ROOT / "examples" / "probe-firmware" / "probe.h",
)
VARIANTS = {
    "late": "BROKEN_LATE",  # answers 12 ms after the request
    "crc": "BROKEN_CRC",  # a wrong CRC in data answers
    "escape": "BROKEN_ESCAPE",  # 0xC0 not escaped in an answer
    "address": "BROKEN_ADDRESS",  # answers the next address too
    "badcrc_data": "BROKEN_BADCRC_DATA",  # answers a frame whose CRC fails
}


def compiler() -> str:
    found = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not found:
        raise RuntimeError("no C compiler: install gcc (Debian: build-essential)")
    return found


def build_firmware(variant: str | None, outdir: Path) -> Path:
    """Compile the example firmware (``variant`` None) or a broken variant
    ("late", "crc", "escape", "address", "badcrc_data") into a shared object
    in ``outdir`` and return its path. A build of the same sources and
    variant already there is reused."""
    if variant is not None and variant not in VARIANTS:
        raise ValueError(f"no variant {variant!r}; there are {', '.join(VARIANTS)}")
    defines = [VARIANTS[variant]] if variant is not None else []
    return build_host_module(f"probe-{variant or 'good'}", SOURCES, defines, outdir)


def build_host_module(name: str, sources: tuple[Path, ...], defines: list[str], outdir: Path) -> Path:
    """Compile the library, its host port and a firmware's ``sources`` into
    ``outdir``/``name``-<hash>.so, reusing an earlier build of the same."""
    sources = tuple(dict.fromkeys((ROOT / "device" / "belvan_device.c", ROOT / "device" / "host" / "belvan_host.c",
                                   *sources)))
    flags = ["-std=c99", "-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror"]
    flags += [f"-I{ROOT / 'device'}", f"-I{ROOT / 'device' / 'host'}", *(f"-D{define}" for define in defines)]
    digest = hashlib.sha256(" ".join(flags).encode())
    for path in sources + HEADERS:
        digest.update(path.name.encode() + b"\0" + path.read_bytes())
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    target = outdir / f"{name}-{digest.hexdigest()[:12]}.so"
    if target.exists():
        return target
    with tempfile.NamedTemporaryFile(dir=outdir, suffix=".so", delete=False) as partial:
        temporary = Path(partial.name)
    try:
        result = subprocess.run(
            [compiler(), *flags, *map(str, sources), "-o", str(temporary)], capture_output=True, text=True
        )
        if result.returncode != 0:
            raise RuntimeError(f"building {name} failed:\n{result.stderr}")
        os.replace(temporary, target)  # whole or not at all, for parallel sessions
    finally:
        temporary.unlink(missing_ok=True)
    return target
