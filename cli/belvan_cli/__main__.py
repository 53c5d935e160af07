"""``belvan``: the command line. ``main`` builds the parser and runs a subcommand."""

from __future__ import annotations

import argparse
import errno
import os
import sys
from collections.abc import Sequence
from importlib.metadata import PackageNotFoundError, version

import belvan
from belvan_shell import add_options

from . import conform, conform_description, doctor, hostview, monitor, operations, poll, ports, rs485, scan, wireshark
from .common import (
    DEFAULT_RATE,
    DEVICE_ENV,
    EXIT_FAILURE,
    EXIT_OK,
    SILENCE_S,
    Failure,
    Interrupts,
    Parser,
    address_type,
    byte_type,
    command_type,
    count_type,
    interval_type,
    number_type,
    open_bus,
    rate_type,
    require_device,
    system_failure,
)
from .engine_bus import SETTLE_RULES
from .output import Output
from .sysfs import DEV_ENV, SYSFS_ENV

RAW = argparse.RawDescriptionHelpFormatter

ENVIRONMENT = f"""\
environment:
  {DEVICE_ENV}       the device when --device is not given
  {SYSFS_ENV}   where sysfs is (default /sys), for ports and doctor
  {DEV_ENV}     where the device nodes are (default /dev), for ports
  BELVAN_SHARE_DIRS   where a gateway's sockets are looked for, a colon list
                      (default /run/belvan-gateway, $XDG_RUNTIME_DIR/belvan-gateway)

exit status:
  0  success
  1  the module refused (a signal, or BUSY) or stayed silent; the signal's
     abbreviation and meaning go to stderr
  2  usage or system error: the system's message and a hint go to stderr
     (with --json a system error is also an "error" record on stdout)
  130  interrupted by Ctrl-C (scan and doctor print what they found first;
       poll and monitor end with their summary instead)
"""

DESCRIPTION = """\
A bench toolkit for an RS-485 bus: find the serial ports, ask and command
modules, poll one exchange, scan for the addresses that answer, watch the
traffic without writing to the line, check an adapter, and check that a
module keeps the wire's rules.

Addresses, command ids and arguments are decimal or 0x hex. Every exchange
goes through the belvan module, with its framing, CRC and 10 ms rule. Name
adapters by their /dev/serial/by-id/ links: they survive re-plugging, where
/dev/ttyUSB0 may become /dev/ttyUSB1.
"""

EXAMPLES = """\
examples:
  belvan ports
  export BELVAN_DEVICE=/dev/serial/by-id/usb-...-if00-port0
  belvan ask-word 5 0x10
  belvan send-word 5 0x20 500
  belvan poll --interval 0.1 --count 100 ask-word 5 0x10
  belvan scan 0x02
  belvan monitor --device /dev/ttyUSB1
  belvan monitor --device /dev/ttyUSB1 --pcapng bus.pcapng
  belvan doctor --address 5 --command 0x02
  belvan rs485 --device /dev/ttyS1 --enable
  belvan conform --address 5 --commands probe.json --junit conform.xml
  belvan ask-word 5 0x10 --via /run/belvan-gateway/lab1/bus1.sock
"""


def _common(device: bool = True, rate: bool = True, via: bool = True) -> argparse.ArgumentParser:
    """Options every subcommand takes. Defaults are filled in after parsing,
    so that an option given before a nested subcommand is not overwritten."""
    parent = argparse.ArgumentParser(add_help=False)
    group = parent.add_argument_group("common options")
    if device:
        group.add_argument("--device", metavar="PATH", default=argparse.SUPPRESS,
                           help=f"serial device of the bus (default: ${DEVICE_ENV})")
    if via:
        group.add_argument("--via", metavar="SOCKET", default=argparse.SUPPRESS,
                           help="go through this socket of a belvan-gateway that holds the bus (found by itself "
                           "when the device is held)")
    if rate:
        group.add_argument("--rate", metavar="KBITS", type=rate_type, default=argparse.SUPPRESS,
                           help=f"line rate in kbit/s: 115, 230, 460 or 921 (default {DEFAULT_RATE})")
    group.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                       help="one JSON object per line on stdout, for scripts")
    return parent


def _poll_options() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    group = parent.add_argument_group("poll options")
    group.add_argument("--interval", metavar="SECONDS", type=interval_type, default=argparse.SUPPRESS,
                       help="time from one exchange to the next, up to 86400 (default 1; 0: as fast as the line goes)")
    group.add_argument("--count", metavar="N", type=count_type, default=argparse.SUPPRESS,
                       help="stop after N exchanges (default: until Ctrl-C)")
    group.add_argument("--settle", choices=SETTLE_RULES, default=argparse.SUPPRESS,
                       help="how the line is settled after a silence or a damaged answer, as a gateway's bus "
                       "key settle: adaptive (default) or fixed")
    return parent


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="belvan", description=DESCRIPTION, epilog=EXAMPLES + "\n" + ENVIRONMENT,
                                     formatter_class=RAW, parents=[_common()])
    parser.add_argument("--version", action="version", version=f"belvan {_version()}")
    add_options(parser)
    sub = parser.add_subparsers(dest="subcommand", metavar="SUBCOMMAND")
    common = _common()

    sub.add_parser(
        "ports", parents=[_common(device=False, rate=False, via=False)], formatter_class=RAW,
        help="list the serial devices that could hold a bus",
        description="Lists the serial ports the kernel knows of hardware for: USB adapters first, with\n"
        "their maker, product, serial number and latency timer from sysfs, and the\n"
        "/dev/serial/by-id/ names that lead to them. Use those names: they stay the\n"
        "same when the adapter is plugged in again, or into another socket.\n"
        "Exit status 1 when there is none.",
        epilog=f"example:\n  belvan ports --json\n\nenvironment:\n  {SYSFS_ENV} (default /sys), {DEV_ENV} (default /dev)",
    )

    operations.add_operation_parsers(sub, [common])

    poll_parser = sub.add_parser(
        "poll", parents=[common, _poll_options()], formatter_class=RAW,
        help="repeat one exchange; statistics at the end",
        description="Makes one of the nine exchanges again and again, one every --interval seconds,\n"
        "until --count exchanges are made or Ctrl-C. Each exchange gets a line as it\n"
        "is made (with --json an object), on a terminal or not. At the end: the number\n"
        "of exchanges, the outcomes by kind (value, DONE, BUSY, each signal) and\n"
        "the round trip, min/median/p99/max, of those that were answered. After a\n"
        "silence or a damaged answer the line is settled as a gateway settles it\n"
        "(--settle), so that a late answer never passes for the next one's.\n"
        "Exit status 0 when every exchange gave a value or DONE, else 1.",
        epilog="examples:\n  belvan poll --count 10 ask-word 5 0x10\n"
        "  belvan poll --interval 0 --count 1000 --json ask-byte 5 0x02 > status.jsonl",
    )
    poll_sub = poll_parser.add_subparsers(dest="operation", metavar="OPERATION", required=True)
    operations.add_operation_parsers(poll_sub, [common, _poll_options()], prefix="poll --count 10 ")

    scan_parser = sub.add_parser(
        "scan", parents=[common], formatter_class=RAW,
        help="find the addresses that answer a request",
        description="Sends the request (address, COMMAND, ARG...) to every address of the range and\n"
        "lists those that answered, with what they answered: data or a signal. A\n"
        "silent address costs the link's 10 ms, so 256 addresses take about 2.6 s.\n"
        "An address whose answer was damaged (EER) is asked again; one that gave\n"
        "only EER counts if the line is quiet while nobody asks, for on a line that\n"
        "babbles EER comes where nobody answered. A noisy line is named on stderr.\n"
        "An address that answers right after a silent one is asked again once the\n"
        "line has settled: the answer may have been the late answer to the ask\n"
        "before (an adapter's latency timer, a slow module), and is then not counted.\n\n"
        "Requests can have effects on a module: choose a command that only reads\n"
        "(an ask) on every module that may be on the bus, never one that moves,\n"
        "writes, stores or resets something.\n"
        "Each answer is printed as soon as it counts; Ctrl-C prints what was found so\n"
        "far and the summary, then exits with 130.\n"
        "Exit status 0 when any address answered, 1 when none did.",
        epilog="examples:\n  belvan scan 0x02\n  belvan scan --addresses 1-32,100 0x01",
    )
    scan_parser.add_argument("command", type=command_type, help="command id of the request")
    scan_parser.add_argument("arguments", nargs="*", type=byte_type, metavar="ARG", help="argument bytes")
    scan_parser.add_argument("--addresses", metavar="RANGE", type=scan.address_range, default=list(range(256)),
                             help="addresses to try: N, N-M, or a comma list of them (default 0-255)")

    monitor_parser = sub.add_parser(
        "monitor", parents=[common], formatter_class=RAW,
        help="decode the traffic on a line without writing to it",
        description="Reads a listen-only adapter, a tap or a capture file, read-only: it never\n"
        "writes to the line. It cuts the bytes into frames at END, tests each CRC,\n"
        "and pairs each request with its answer as the link does: the first frame\n"
        "after it, as long as no 10 ms pass without a byte (a one-byte frame of\n"
        "0x81 or more is a signal, never a request). One line per exchange: the\n"
        "time, the request, the answer or silence, the signal, the round trip, and\n"
        "any damage (CRC failure, an answer that broke off, an over-long frame);\n"
        "bytes outside an exchange are reported as stray. --raw prints every frame\n"
        "as received instead. Ctrl-C ends it with statistics: frames, exchanges,\n"
        "silences, CRC failures and signals by kind.\n\n"
        "A terminal is put into raw mode at --rate and restored at the end. Times\n"
        "come from the reads: on a USB adapter set the latency timer to 1 ms (see\n"
        "doctor), or silences cannot be told from slow answers. A capture file has\n"
        "no times, so a silence in it shows only at its end.\n\n"
        "--pcapng writes every frame to a capture that Wireshark decodes with belvan's\n"
        "dissector (see `belvan wireshark`); --vcd draws the line's logic level for\n"
        "sigrok and PulseView.",
        epilog="examples:\n  belvan monitor --device /dev/serial/by-id/usb-...-if00-port0\n"
        "  belvan monitor --raw --json --device capture.bin\n"
        "  belvan monitor --device /dev/pts/3 --pcapng bus.pcapng --vcd bus.vcd",
    )
    monitor_parser.add_argument("--raw", action="store_true", help="one line per frame, as received")
    monitor_parser.add_argument("--window", metavar="MS", type=number_type(1, 10000, "window"),
                                default=round(SILENCE_S * 1000),
                                help="the silence that ends the wait for an answer (default 10, the link's rule)")
    monitor_parser.add_argument("--no-priority", dest="priority", action="store_false",
                                help="do not ask for real-time scheduling")
    monitor_parser.add_argument("--pcapng", metavar="FILE",
                                help="also write every frame to FILE as a pcapng capture for Wireshark "
                                "(-: standard output, then nothing else goes there)")
    monitor_parser.add_argument("--vcd", metavar="FILE",
                                help="also write the line's logic level to FILE as a VCD for sigrok and PulseView "
                                "(-: standard output)")
    monitor_parser.add_argument("--quiet", action="store_true", help="with --pcapng or --vcd: no text or JSON output")

    doctor_parser = sub.add_parser(
        "doctor", parents=[_common(via=False)], formatter_class=RAW,
        help="check a device and say what to fix",
        description="Checks, one line each with the fix: that the device exists and is a terminal;\n"
        "that you may open it (else the group to join); whether another process has\n"
        "it open; a USB adapter's latency timer, which shares the link's 10 ms with\n"
        "the module's turnaround; a native UART's RS-485 mode (off where the driver\n"
        "offers it, or delays around sending that cost answers). Then, on the line\n"
        "at --rate (these checks need the line itself: on a device that a gateway\n"
        "holds they are not run, and say so):\n\n"
        "  babble      it listens for 0.25 s without sending: bytes that come\n"
        "              while nobody asks (END bytes, noise, a module's stream);\n"
        f"  echo        it sends {doctor.probe_text(doctor.ECHO_ADDRESS)}: an END, then a frame to\n"
        "              address 0x7e (or --unused) whose CRC is wrong on purpose.\n"
        "              Every module drops it, some answer NAK; if it comes back as\n"
        "              it went out, the adapter echoes, and the link would take\n"
        "              every echo for the answer. On a babbling line it is sent up\n"
        f"              to {doctor.ECHO_TRIES} times. With only --device, this is all that is sent;\n"
        "  round trip  with --address and --command: that ask, --count times; the\n"
        "              round trip, answers that come too late for the link (told\n"
        "              from silence by listening on after each DSC), and whether\n"
        "              the latency timer or the module makes them late; an answer\n"
        "              timed byte by byte tells a late first byte from a pause\n"
        "              within the answer.\n\n"
        "It asks for real-time scheduling, so that a loaded machine does not pass\n"
        "for a quick line (--no-priority to leave it). A dead line (one that hangs\n"
        "up or fails) is a failure; a silent one shows in the round trip. Exit\n"
        "status 2 when the device cannot be used, 1 when something needs fixing,\n"
        "0 when all is well. Each finding is printed as it is made (with --address\n"
        "the latency timer and RS-485 mode after the round trip, judged with it);\n"
        "Ctrl-C prints what was found so far, then exits with 130.",
        epilog="examples:\n  belvan doctor --device /dev/ttyUSB0\n"
        "  belvan doctor --device /dev/ttyUSB0 --address 5 --command 0x02\n\n"
        f"environment:\n  {SYSFS_ENV} (default /sys)",
    )
    doctor_parser.add_argument("--unused", metavar="ADDRESS", type=address_type,
                               help="the address the echo probe names (default 0x7e); choose one no module uses")
    doctor_parser.add_argument("--address", metavar="ADDRESS", type=address_type,
                               help="a module that answers: measures the round trip")
    doctor_parser.add_argument("--command", metavar="ID", type=command_type,
                               help="a harmless ask of that module (its request is ADDRESS ID)")
    doctor_parser.add_argument("--count", metavar="N", type=number_type(1, 100000, "count"), default=20,
                               help="asks for the round trip (default 20)")
    doctor_parser.add_argument("--no-priority", dest="priority", action="store_false",
                               help="do not ask for real-time scheduling")
    conform_parser = sub.add_parser(
        "conform", parents=[_common(via=False)], formatter_class=RAW,
        help="check that a module keeps the wire's rules, case by case",
        description="Checks one module, real or virtual, alone on the bus, case by case: PASS, FAIL\n"
        "with what came instead, or SKIP with what the case would need. It drives the\n"
        "line itself and sends broken frames on purpose. The cases:\n\n"
        + "\n".join(f"  {case.name:<17} {case.title}" for case in conform.cases()) + "\n\n"
        "What the module offers comes from --commands FILE, a JSON description with the\n"
        "points and commands of the gateway's configuration (see the conform page); the\n"
        "cases that need it are skipped without it. It sends those asks and commands,\n"
        "byte and word arguments from their min to max: describe only what is harmless\n"
        "to send. Outside the timing cases an answer may take 100 ms, so that a late\n"
        "module fails the timing case alone; a late ask is asked again, and counts as\n"
        "late when it is late every time. An adapter's latency timer (see doctor) is\n"
        "taken out of the times.\n\n"
        "Progress on a terminal; a table at the end (--json: one object per case and a\n"
        "summary); --junit writes JUnit XML for CI, --pcapng one capture per case for\n"
        "Wireshark. Exit status 0 when no case failed, 1 when one did, 2 when it could\n"
        "not run, 130 on Ctrl-C (with the cases so far).",
        epilog="examples:\n  belvan conform --device /dev/ttyUSB0 --address 5 --commands probe.json\n"
        "  belvan conform --address 5 --commands probe.json --junit conform.xml --pcapng captures/\n"
        "  belvan conform --address 5 --case bad-crc --case first-byte --count 1000",
    )
    conform_parser.add_argument("--address", metavar="ADDRESS", type=address_type, required=True,
                                help="the module's address")
    conform_parser.add_argument("--commands", metavar="FILE", help="the module's description (JSON)")
    conform_parser.add_argument("--junit", metavar="FILE", help="also write the results as JUnit XML to FILE")
    conform_parser.add_argument("--pcapng", metavar="DIR",
                                help="also write one pcapng capture per case into DIR (made if missing)")
    conform_parser.add_argument("--count", metavar="N", type=number_type(1, 100000, "count"),
                                default=conform.TIMING_ASKS,
                                help=f"asks of the timing cases (default {conform.TIMING_ASKS})")
    conform_parser.add_argument("--case", metavar="NAME", action="append", choices=conform.CASE_NAMES,
                                help="run only this case (again for more)")
    conform_parser.add_argument("--no-priority", dest="priority", action="store_false",
                                help="do not ask for real-time scheduling")
    rs485_parser = sub.add_parser(
        "rs485", parents=[_common(rate=False, via=False)], formatter_class=RAW,
        help="show or set a native UART's RS-485 mode",
        description="Shows the port's RS-485 mode: whether the driver switches the transceiver's\n"
        "direction with RTS, RTS's level while sending and after, the delays around\n"
        "sending, receiving while sending, bus termination. With options it sets\n"
        "the mode (what is not given stays as the port has it), reads it back and\n"
        "says what the kernel changed or refused: a delay capped at 100 ms, a flag\n"
        "the driver lacks dropped, equal RTS levels rewritten. The mode belongs to\n"
        "the port and stays until it is set again or the machine restarts; the\n"
        "link and the gateway find it there.\n\n"
        "Enabled with neither RTS level given, RTS goes high while sending and low\n"
        "after. USB adapters and pseudo-terminals have no such mode: \"the driver\n"
        "offers no RS-485 mode (an adapter that switches by itself, or a driver\n"
        "without it)\". A file that is no terminal is no port (status 2).\n"
        "Exit status 0 when the port holds what was asked (or nothing was asked),\n"
        "1 when the kernel changed or refused it, or the port has no RS-485 mode\n"
        "and a setting was asked, 2 when the port cannot be used.",
        epilog="examples:\n  belvan rs485 --device /dev/ttyS1\n"
        "  belvan rs485 --device /dev/ttyS1 --enable\n"
        "  belvan rs485 --device /dev/ttyAMA0 --enable --rts-on-send low --rts-after-send high\n"
        "  belvan rs485 --device /dev/ttyS1 --delay-before 0 --delay-after 0\n"
        "  belvan rs485 --device /dev/ttyS1 --disable\n"
        "  belvan rs485 --json --device /dev/ttymxc1",
    )
    switch = rs485_parser.add_mutually_exclusive_group()
    switch.add_argument("--enable", dest="enable", action="store_const", const=True,
                        help="switch RS-485 mode on: the driver drives RTS for the transceiver")
    switch.add_argument("--disable", dest="enable", action="store_const", const=False,
                        help="switch it off (the kernel then keeps no other setting)")
    level = {"high": True, "low": False}
    onoff = {"on": True, "off": False}
    rs485_parser.add_argument("--rts-on-send", choices=level, help="RTS's level while sending")
    rs485_parser.add_argument("--rts-after-send", choices=level, help="RTS's level after sending")
    delay = number_type(0, 2**32 - 1, "milliseconds")
    rs485_parser.add_argument("--delay-before", metavar="MS", type=delay,
                              help="from RTS switching to the first bit (the kernel caps it at 100)")
    rs485_parser.add_argument("--delay-after", metavar="MS", type=delay,
                              help="from the last bit to RTS switching back (the kernel caps it at 100); "
                              "an answer that starts sooner is lost")
    rs485_parser.add_argument("--rx-during-tx", choices=onoff, help="keep receiving while sending")
    rs485_parser.add_argument("--terminate-bus", choices=onoff, help="switch the port's bus termination")

    wireshark_parser = sub.add_parser(
        "wireshark", parents=[_common(device=False, rate=False, via=False)], formatter_class=RAW,
        help="the dissector and the capture interface for Wireshark",
        description="Wireshark decodes the captures of `belvan monitor --pcapng` with belvan's\n"
        "dissector, and captures from a tap live through belvan's capture interface.\n"
        "--path prints where the dissector is; --install copies it, and the capture\n"
        "interface, into your personal Wireshark folders (those that tshark lists,\n"
        "else from HOME and XDG_CONFIG_HOME) and says where. The capture interface\n"
        "runs this Python by its path: after moving or removing its environment,\n"
        "--install again from where belvan is then. Without options it says how to\n"
        "use them.",
        epilog="examples:\n  belvan monitor --device /dev/pts/3 --pcapng bus.pcapng\n"
        "  tshark -2 -X lua_script:$(belvan wireshark --path) -r bus.pcapng\n"
        "  belvan wireshark --install\n"
        "  tshark -i belvan -o extcap.belvan.device:/dev/pts/3 -a duration:10 -w live.pcapng",
    )
    wireshark_action = wireshark_parser.add_mutually_exclusive_group()
    wireshark_action.add_argument("--path", action="store_true", help="print where the dissector is")
    wireshark_action.add_argument("--install", action="store_true",
                                  help="install the dissector and the capture interface for this user")
    return parser


def _version() -> str:
    try:
        return version("belvan")
    except PackageNotFoundError:
        return "unknown"


def _device(args: argparse.Namespace) -> str:
    return require_device(getattr(args, "device", None) or os.environ.get(DEVICE_ENV))


def run(args: argparse.Namespace, out: Output, interrupts: Interrupts) -> int:
    rate = getattr(args, "rate", DEFAULT_RATE)
    if args.subcommand == "ports":
        return ports.run_ports(out)
    if args.subcommand == "monitor":
        if args.quiet and args.pcapng is None and args.vcd is None:
            raise Failure("monitor --quiet writes nothing without --pcapng or --vcd")
        if args.pcapng == args.vcd == "-":
            raise Failure("monitor: only one of --pcapng and --vcd can go to standard output")
        via = getattr(args, "via", None) or hostview.held_view(_device(args), out)
        if via is not None:
            if args.pcapng is not None or args.vcd is not None:
                raise Failure("monitor: --pcapng and --vcd need the line itself, not a gateway's view of it")
            return hostview.run_host_view(via, out, interrupts)
        device = _device(args)
        with monitor.capture_file(args.pcapng) as capture, monitor.capture_file(args.vcd) as vcd:
            return monitor.run_monitor(device, rate, out, interrupts, raw=args.raw, window=args.window / 1000,
                                       priority=args.priority, capture=capture, vcd=vcd,
                                       quiet=args.quiet or "-" in (args.pcapng, args.vcd))
    if args.subcommand == "rs485":
        level = {"high": True, "low": False, "on": True, "off": False, None: None}
        asked = rs485.Asked(args.enable, level[args.rts_on_send], level[args.rts_after_send], args.delay_before,
                            args.delay_after, level[args.rx_during_tx], level[args.terminate_bus])
        return rs485.run_rs485(_device(args), out, asked)
    if args.subcommand == "wireshark":
        return wireshark.run_wireshark(out, path=args.path, install_them=args.install)
    if args.subcommand == "conform":
        description = conform_description.Description()
        if args.commands is not None:
            try:
                description = conform_description.load(args.commands)
            except conform_description.DescriptionError as exc:
                for error in exc.errors[:-1]:
                    out.error(f"{exc.path}: {error}")
                raise Failure(f"{exc.path}: {exc.errors[-1]}",
                              "the conform page describes the file; every error is listed") from None
        return conform.run_conform(_device(args), rate, out, interrupts, address=args.address,
                                   description=description, count=args.count, only=args.case,
                                   junit_path=args.junit, pcapng=args.pcapng, priority=args.priority)
    if args.subcommand == "doctor":
        if (args.address is None) != (args.command is None):
            raise Failure("doctor takes --address and --command together")
        return doctor.run_doctor(_device(args), rate, out, interrupts, unused=args.unused, address=args.address,
                                 command=args.command, count=args.count, priority=args.priority)
    via = getattr(args, "via", None)
    if args.subcommand == "scan":
        device = via or _device(args)
        bus = open_bus(device, rate, out, via)
        return scan.run_scan(bus.link, out, interrupts, device=device, addresses=args.addresses,
                             command=args.command, arguments=bytes(args.arguments), shared=bus.shared)
    call = operations.make_call(args)  # checked before the device is opened
    device = via or _device(args)
    if args.subcommand == "poll":
        bus = open_bus(device, rate, out, via, settle=getattr(args, "settle", "adaptive"))
        return poll.run_poll(bus.link, call, out, interrupts, device=device, interval=getattr(args, "interval", 1.0),
                             count=getattr(args, "count", None))
    bus = open_bus(device, rate, out, via)
    try:
        return operations.run_operation(bus.link, call, out)
    except belvan.ErrFatal as exc:
        interrupts.check(exc)
        raise system_failure(exc, device) from None


def _stdout_taken(args: argparse.Namespace) -> bool:
    """Whether a capture goes to stdout, which then carries nothing else."""
    return "-" in (getattr(args, "pcapng", None), getattr(args, "vcd", None))


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.subcommand is None:
        parser.print_usage(sys.stderr)
        print("belvan: error: name a subcommand; `belvan --help` lists them", file=sys.stderr)
        return EXIT_FAILURE
    out = Output(json_mode=getattr(args, "json", False))
    interrupts = Interrupts()
    with interrupts.installed():
        # Nested, so that a KeyboardInterrupt that follows the link's EINTR
        # error into a handler below is still caught.
        try:
            try:
                return run(args, out, interrupts)
            except Failure as failure:
                if str(failure).endswith(os.strerror(errno.EINTR)):  # e.g. an open waiting for a modem line
                    interrupts.mark()
                    raise KeyboardInterrupt from None
                if out.json and not _stdout_taken(args):
                    # A script that reads stdout sees what happened, not an empty line.
                    out.record({"type": "error", "error": str(failure), "hint": failure.hint})
                out.error(str(failure), failure.hint)
                return EXIT_FAILURE
            except BrokenPipeError:
                # Whoever read stdout has gone (`belvan monitor | head`): end quietly.
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, sys.stdout.fileno())
                return EXIT_OK
        except KeyboardInterrupt:
            interrupts.mark()
            out.error("interrupted")
            return interrupts.exit_status


if __name__ == "__main__":
    sys.exit(main())
