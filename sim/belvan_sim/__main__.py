"""belvan-sim: serve a virtual RS-485 bus on a pseudo-terminal.

Prints the device path on the first line of standard output, then serves
until SIGINT, SIGTERM or SIGHUP, or until its parent process exits.
"""

from __future__ import annotations

import argparse
import ctypes
import importlib
import os
import signal
import sys
from collections.abc import Sequence

from .demo import demo_modules
from .device import Module
from .server import Faults, Server, make_link, open_pty, run_bus

_PR_SET_PDEATHSIG = 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="belvan-sim",
        description="Serve simulated RS-485 modules on a pseudo-terminal and print its path.",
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
    parser.add_argument("--trace", action="store_true", help="print every exchange as one line, like the link's log")
    parser.add_argument("--link", metavar="PATH", help="also make a symbolic link to the device at PATH")
    parser.add_argument("--echo", action="store_true", help="echo every received frame, like some adapters do")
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
        Server(-1, modules, echo=args.echo, faults=faults)  # check before taking any resource
    except (ValueError, TypeError, ImportError, AttributeError) as exc:
        parser.error(str(exc))
    _die_with_parent()
    master, slave, path = open_pty()
    server = Server(master, modules, echo=args.echo, faults=faults, trace_fd=1 if args.trace else None)
    try:
        if args.link:
            make_link(args.link, path)
    except OSError as exc:
        os.close(master)
        os.close(slave)
        print(f"belvan-sim: cannot make the link: {exc}", file=sys.stderr)
        return 1

    def ready(scheduling: str) -> None:
        print(path, flush=True)

    return run_bus(server, slave, path=path, link=args.link, parent_pid=parent, priority=args.priority, ready=ready)


if __name__ == "__main__":
    sys.exit(main())
