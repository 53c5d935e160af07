"""belvan's capture interface for Wireshark (its extcap protocol).

Wireshark runs it to list the interface (``--extcap-interfaces``), its link
type (``--extcap-dlts``) and its options (``--extcap-config``), then with
``--capture --fifo PATH`` to capture: the monitor reads the tap or the
listen-only adapter given as ``--device`` and writes pcapng to the fifo,
until Wireshark stops it with SIGTERM (or Ctrl-C, or the line hangs up).
Errors go to stderr, which Wireshark shows, with exit status 2.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from ..common import DEFAULT_RATE, EXIT_FAILURE, EXIT_OK, RATES, SILENCE_S, Failure, Interrupts, package_version
from ..output import Output
from . import EXTCAP_NAME
from belvan_wire.pcapng import LINKTYPE_WIRESHARK_UPPER_PDU


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="belvan-extcap", description="belvan's capture interface for Wireshark")
    parser.add_argument("--extcap-interfaces", action="store_true")
    parser.add_argument("--extcap-version")
    parser.add_argument("--extcap-interface")
    parser.add_argument("--extcap-dlts", action="store_true")
    parser.add_argument("--extcap-config", action="store_true")
    parser.add_argument("--extcap-capture-filter")
    parser.add_argument("--capture", action="store_true")
    parser.add_argument("--fifo")
    parser.add_argument("--device")
    parser.add_argument("--rate", type=int, choices=RATES, default=DEFAULT_RATE)
    parser.add_argument("--window", type=int, default=round(SILENCE_S * 1000))
    return parser


def interfaces() -> list[str]:
    return [
        f"extcap {{version={package_version()}}}",
        f"interface {{value={EXTCAP_NAME}}}{{display=belvan RS-485 bus (a tap or a listen-only adapter)}}",
    ]


def dlts() -> list[str]:
    return [f"dlt {{number={LINKTYPE_WIRESHARK_UPPER_PDU}}}{{name=WIRESHARK_UPPER_PDU}}{{display=belvan frames}}"]


def config() -> list[str]:
    lines = [
        "arg {number=0}{call=--device}{display=Tap or listen-only adapter}{type=string}{required=true}"
        "{tooltip=the virtual bus's --tap path, or the adapter that only listens, e.g. /dev/serial/by-id/...}",
        "arg {number=1}{call=--rate}{display=Line rate (kbit/s)}{type=selector}{tooltip=as the bus runs}",
    ]
    lines += [f"value {{arg=1}}{{value={rate}}}{{display={rate}}}{{default={'true' if rate == DEFAULT_RATE else 'false'}}}"
              for rate in RATES]
    lines.append("arg {number=2}{call=--window}{display=Silence window (ms)}{type=integer}{range=1,10000}"
                 "{default=10}{tooltip=the silence that ends the wait for an answer (the link's rule: 10)}")
    return lines


def capture(args: argparse.Namespace) -> int:
    from ..monitor import capture_file, run_monitor

    if not args.fifo:
        raise Failure("--capture needs --fifo")
    if not args.device:
        raise Failure("no device: set the tap or the listen-only adapter in the interface's options")
    if not 1 <= args.window <= 10000:
        raise Failure(f"the window is 1 to 10000 ms, not {args.window}")
    interrupts = Interrupts()
    with interrupts.installed():
        try:
            with capture_file(args.fifo) as fifo:
                return run_monitor(args.device, args.rate, Output(), interrupts, window=args.window / 1000,
                                   capture=fifo, quiet=True)
        except KeyboardInterrupt:  # before the monitor began, or while it ended
            return EXIT_OK
        except BrokenPipeError:  # Wireshark stopped reading
            return EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    args, _ = _parser().parse_known_args(argv)  # options of later Wireshark versions are no error
    try:
        if args.extcap_interfaces:
            lines = interfaces()
        elif args.extcap_interface not in (None, EXTCAP_NAME):
            raise Failure(f"no such interface: {args.extcap_interface}")
        elif args.extcap_dlts:
            lines = dlts()
        elif args.extcap_config:
            lines = config()
        elif args.capture:
            return capture(args)
        else:
            raise Failure("run by Wireshark: --extcap-interfaces, --extcap-dlts, --extcap-config or --capture")
    except Failure as failure:
        print(f"belvan: {failure}", file=sys.stderr)
        if failure.hint:
            print(f"belvan: hint: {failure.hint}", file=sys.stderr)
        return EXIT_FAILURE
    print("\n".join(lines), flush=True)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
