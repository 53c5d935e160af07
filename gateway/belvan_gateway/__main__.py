"""``belvan-gateway``: check a configuration, or run the service."""

from __future__ import annotations

import argparse
import importlib.util
import json
import sys
from collections.abc import Sequence

from . import gateway_version

from .shipped import FILES

from belvan_shell import add_options

EXIT_OK = 0
EXIT_FAILURE = 2  # usage or configuration: trying again cannot help

# The libraries of the extra belvan[gateway], as imported.
LIBRARIES = ("paho.mqtt", "prometheus_client", "pydantic", "tomli")

DESCRIPTION = """\
The service that runs RS-485 buses for months: it polls the configured
points of each bus on their periods, publishes the values to MQTT (and
Prometheus, and Home Assistant's discovery), takes the configured commands
from MQTT, and keeps going through broker restarts, unplugged adapters and
dead modules. One worker process owns each bus. Its live page is on
http://127.0.0.1:9470/ unless [page] says otherwise.
"""

EXAMPLES = """\
examples:
  belvan-gateway check /etc/belvan/gateway.toml
  belvan-gateway run /etc/belvan/gateway.toml
  belvan-gateway run --json examples/gateway.toml     log lines as JSON
  belvan-gateway files alerts     where the Prometheus alerting rules are

exit status:
  0  check: the configuration is valid; run: stopped by SIGTERM or Ctrl-C
  1  run: passing trouble (the Prometheus port taken, an unexpected failure);
     systemd starts the service again
  2  the configuration has errors (all are listed, each with its key path;
     run checks first), or a usage error, or the service's libraries are
     missing: systemd does not start it again (RestartPreventExitStatus=2)
"""


def missing_library() -> str | None:
    """The first library of the extra that is not installed, or None."""
    for name in LIBRARIES:
        if name == "tomli" and sys.version_info >= (3, 11):
            continue
        try:
            if importlib.util.find_spec(name) is None:
                return name
        except ModuleNotFoundError:
            return name
    return None


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="belvan-gateway", description=DESCRIPTION, epilog=EXAMPLES,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"belvan-gateway {gateway_version()}")
    add_options(parser)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    check = commands.add_parser("check", help="validate a configuration file; print every error at once",
                                description="Validate CONFIG and print every error with its key path.")
    check.add_argument("config", metavar="CONFIG", help="the TOML configuration file")
    check.add_argument("--json", action="store_true", help="print one JSON object: valid, errors")
    run = commands.add_parser("run", help="serve until SIGTERM or Ctrl-C",
                              description="Validate CONFIG, then serve its buses until SIGTERM or Ctrl-C.")
    run.add_argument("config", metavar="CONFIG", help="the TOML configuration file")
    run.add_argument("--json", action="store_true", help="log one JSON object a line instead of text")
    files = commands.add_parser("files", help="print where the shipped Prometheus rules and Grafana dashboard are",
                                description="Print the path of each file shipped for the programs around the "
                                            "gateway: alerts (Prometheus's alerting rules), dashboard (Grafana's).")
    files.add_argument("name", metavar="NAME", nargs="?", choices=sorted(FILES),
                       help="only this file's path: " + " or ".join(sorted(FILES)))
    files.add_argument("--json", action="store_true", help="print one JSON object: name: path")
    return parser


def _files(name: str | None, as_json: bool) -> int:
    chosen = {name: FILES[name]} if name else FILES
    if as_json:
        print(json.dumps({key: str(path) for key, path in chosen.items()}))
    elif name:
        print(FILES[name])
    else:
        for key, path in chosen.items():
            print(f"{key:<10} {path}")
    return EXIT_OK


def _summary(config: object) -> str:
    from .config import Config

    assert isinstance(config, Config)
    counts = [(len(config.buses), "bus", "buses"), (len(config.modules), "module", "modules"),
              (len(config.points), "point", "points"), (len(config.commands), "command", "commands")]
    return ", ".join(f"{n} {one if n == 1 else many}" for n, one, many in counts)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "files":  # needs none of the service's libraries
        return _files(args.name, args.json)
    missing = missing_library()
    if missing is not None:
        print(f"belvan-gateway: the library {missing} is missing: install the service's libraries with "
              f"pip install 'belvan[gateway]'", file=sys.stderr)
        return EXIT_FAILURE

    from .config import ConfigError, load

    try:
        config = load(args.config)
        if any(bus.share for bus in config.buses):
            from .share import setup_errors

            errors = setup_errors(config.gateway.share_dir, config.gateway.share_group)
            if errors:
                raise ConfigError(args.config, errors)
    except ConfigError as exc:
        if args.command == "check" and args.json:
            print(json.dumps({"valid": False, "errors": exc.errors}))
        else:
            for error in exc.errors:
                print(f"{args.config}: {error}", file=sys.stderr)
        return EXIT_FAILURE
    if args.command == "check":
        if args.json:
            print(json.dumps({"valid": True, "errors": []}))
        else:
            print(f"{args.config}: valid ({_summary(config)})")
        return EXIT_OK

    from .supervisor import Supervisor

    return Supervisor(config, json_lines=args.json, path=args.config).run()


if __name__ == "__main__":
    sys.exit(main())
