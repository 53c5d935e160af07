"""belvan-sim: serve a virtual RS-485 bus on a pseudo-terminal.

Prints the device path on the first line of standard output (and with
--tap the tap's path on the second), then serves until SIGINT, SIGTERM or
SIGHUP, or until its parent process exits.
"""

from __future__ import annotations

import argparse
import ctypes
import importlib
import math
import os
import signal
import sys
from collections.abc import Sequence

from .demo import demo_modules
from .device import Module
from .firmware import Firmware
from .server import Faults, Server, Wire, make_link, open_pty, run_bus

_PR_SET_PDEATHSIG = 1


_EXAMPLES = """\
examples:
  belvan-sim --demo                        the demo probe, bytes at the line rate
  belvan-sim --demo --tap --trace          also a listen-only tap (second line) and a trace
  belvan-sim --demo --latency-timer 0.016  an adapter with a 16 ms latency timer: DSC
  belvan-sim --demo --echo                 an adapter that echoes the request
  belvan-sim --demo --babble 0.005         a device sending END every 5 ms
  belvan-sim --demo --slow 5:0.03          the probe answers after 30 ms: DSC
  belvan-sim --demo --instant              no line timing at all
  belvan-sim --firmware build/probe.so     a firmware built for the host with device/host
"""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="belvan-sim",
        description="Serve simulated RS-485 modules on a pseudo-terminal and print its path.",
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--demo", action="store_true", help="put the demo probe on the bus (see belvan_sim.demo)")
    parser.add_argument(
        "--load",
        metavar="MODULE:NAME",
        action="append",
        default=[],
        help="also put these modules on the bus: NAME in the Python module MODULE is a Module, "
        "a list of them, or a callable returning either",
    )
    parser.add_argument(
        "--firmware",
        metavar="FILE.so",
        action="append",
        default=[],
        help="also put this firmware on the bus: a shared object built with the module library "
        "and device/host/belvan_host.c (see docs/device.md)",
    )
    parser.add_argument("--trace", action="store_true", help="print every exchange as one line, like the link's log")
    parser.add_argument("--link", metavar="PATH", help="also make a symbolic link to the device at PATH")
    parser.add_argument(
        "--tap",
        action="store_true",
        help="also serve a listen-only tap with a copy of every byte on the bus; its path is the second line",
    )
    parser.add_argument(
        "--instant", dest="pace", action="store_false", help="hand bytes over at once, ignoring the line rate"
    )
    parser.add_argument(
        "--turnaround",
        type=float,
        default=0.0,
        metavar="S",
        help="seconds from the end of a request to the first byte of the answer",
    )
    parser.add_argument(
        "--slow",
        metavar="ADDRESS:S",
        action="append",
        default=[],
        help="the module at ADDRESS answers S seconds after the end of a request (its own turnaround)",
    )
    parser.add_argument(
        "--latency-timer",
        type=float,
        default=0.0,
        metavar="S",
        help="seconds the adapter holds received bytes (a USB packet of 62 bytes goes at once)",
    )
    parser.add_argument(
        "--echo", action="store_true", help="the adapter echoes the bytes it sends, as they go out on the wire"
    )
    parser.add_argument("--pause", type=float, default=0.0, metavar="S", help="seconds every answer stops midway")
    parser.add_argument(
        "--pause-at", type=int, default=1, metavar="N", help="the answers stop after N bytes (default 1)"
    )
    parser.add_argument(
        "--babble",
        type=float,
        default=0.0,
        metavar="S",
        help="a faulty device sends an END byte every S seconds when the wire is free; "
        "a request begun while it is on the wire collides with it",
    )
    parser.add_argument(
        "--double-end", action="store_true", help="modules put an END before every frame as well as after it"
    )
    parser.add_argument("--corrupt", type=float, default=0.0, metavar="P", help="share of answers with flipped bits")
    parser.add_argument(
        "--corrupt-data-only",
        dest="corrupt_signals",
        action="store_false",
        help="let --corrupt spare the signals, which have no CRC",
    )
    parser.add_argument("--drop", type=float, default=0.0, metavar="P", help="share of answers not sent")
    parser.add_argument("--latency", type=float, default=0.0, metavar="S", help="seconds added before every answer")
    parser.add_argument("--split", type=float, default=0.0, metavar="P", help="share of answers split by a 30 ms pause")
    parser.add_argument("--noise", type=float, default=0.0, metavar="P", help="share of answers followed by garbage")
    parser.add_argument(
        "--corrupt-even", type=float, default=0.0, metavar="P", help="share of answers with 2 or 4 flipped bits"
    )
    parser.add_argument(
        "--garbage", type=float, default=0.0, metavar="P", help="share of answers replaced by random bytes"
    )
    parser.add_argument(
        "--leading-zeros", type=float, default=0.0, metavar="P", help="share of answers with zero bytes in front"
    )
    parser.add_argument("--seed", type=int, default=None, metavar="N", help="seed for the fault choices")
    parser.add_argument(
        "--no-priority", dest="priority", action="store_false", help="do not ask for real-time scheduling"
    )
    return parser


def _load(spec: str) -> list[Module]:
    module_name, _, name = spec.partition(":")
    if not module_name or not name:
        raise ValueError(f"--load takes MODULE:NAME, not {spec!r}")
    found = getattr(importlib.import_module(module_name), name)
    if callable(found) and not isinstance(found, Module):
        found = found()
    modules = [found] if isinstance(found, Module) else list(found)
    if not all(isinstance(module, Module) for module in modules):
        raise TypeError(f"{spec} does not give Module objects")
    return modules


def _slow(modules: list[Module], specs: list[str]) -> None:
    """Give the modules named by ``--slow ADDRESS:S`` their turnaround."""
    by_address = {module.address: module for module in modules}
    for spec in specs:
        address, _, seconds = spec.partition(":")
        try:
            module = by_address[int(address, 0)]
        except (KeyError, ValueError):
            raise ValueError(f"--slow {spec}: no module at address {address!r}") from None
        try:
            module.turnaround = float(seconds)
        except ValueError:
            raise ValueError(f"--slow takes ADDRESS:SECONDS, not {spec!r}") from None
        if not (math.isfinite(module.turnaround) and module.turnaround >= 0):
            raise ValueError(f"--slow {spec}: a turnaround must be 0 or more seconds, not {module.turnaround}")


def _die_with_parent() -> None:
    """Have the kernel send SIGTERM when the parent exits (Linux); the loop
    also watches the parent's pid, for systems without this."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    parent = os.getppid()
    try:
        modules = demo_modules() if args.demo else []
        for spec in args.load:
            modules += _load(spec)
        _slow(modules, args.slow)
        firmware = [Firmware(path) for path in args.firmware]
        wire = Wire(
            pace=args.pace,
            turnaround=args.turnaround,
            latency_timer=args.latency_timer,
            pause=args.pause,
            pause_at=args.pause_at,
            babble=args.babble,
            double_end=args.double_end,
        )
        faults = Faults(
            corrupt=args.corrupt,
            corrupt_signals=args.corrupt_signals,
            drop=args.drop,
            latency=args.latency,
            split=args.split,
            noise=args.noise,
            corrupt_even=args.corrupt_even,
            garbage=args.garbage,
            leading_zeros=args.leading_zeros,
            seed=args.seed,
        )
        Server(-1, [*modules, *firmware], echo=args.echo, faults=faults, wire=wire)  # check before taking any resource
    except (ValueError, TypeError, ImportError, AttributeError) as exc:
        parser.error(str(exc))
    _die_with_parent()
    master, slave, path = open_pty()
    tap = tap_path = None
    if args.tap:
        tap, tap_slave, tap_path = open_pty()
        os.close(tap_slave)  # held by listeners only, so that the bus can tell when nobody listens
    server = Server(
        master,
        [*modules, *firmware],
        echo=args.echo,
        faults=faults,
        wire=wire,
        trace_fd=1 if args.trace else None,
        tap=tap,
        tap_path=tap_path,
    )
    try:
        if args.link:
            make_link(args.link, path)
    except OSError as exc:
        for fd in (master, slave, tap):
            if fd is not None:
                os.close(fd)
        print(f"belvan-sim: cannot make the link: {exc}", file=sys.stderr)
        return 1

    def ready(scheduling: str) -> None:
        print(path, flush=True)
        if tap_path is not None:
            print(tap_path, flush=True)

    return run_bus(server, slave, path=path, link=args.link, parent_pid=parent, priority=args.priority, ready=ready)


if __name__ == "__main__":
    sys.exit(main())
