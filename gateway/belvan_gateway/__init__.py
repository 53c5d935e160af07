"""belvan_gateway: ``belvan-gateway``, the service that runs RS-485 buses
for months, publishing their values to MQTT and Prometheus and taking
commands from MQTT.

One supervisor process validates the configuration and starts one worker
process per bus. A worker owns its bus alone and services its MQTT
connection between exchanges, on the bus's own loop: every call of the
module holds the interpreter lock for its whole exchange, which would
starve a background network thread. ``main`` in ``belvan_gateway.__main__``
is the entry point; the service needs the libraries of the extra
``belvan[gateway]``.
"""

from importlib.metadata import PackageNotFoundError, version


def gateway_version() -> str:
    """The installed release, as --version, the log and the discovery name it."""
    try:
        return version("belvan")
    except PackageNotFoundError:
        return "unknown"
