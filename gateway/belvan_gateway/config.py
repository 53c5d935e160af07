"""The configuration: one TOML file, validated as a whole.

``load(path)`` returns a ``Config`` or raises ``ConfigError`` holding every
error at once, each with its key path (``points[3].period: ...``): the
models' own checks first, then the cross-references between sections
(unknown module, duplicate address on a bus, duplicate names), which are
checked on every item that passed its own checks; then, on a file without
those errors, the limits that follow from the whole file and from what the
runtime needs (the watchdog against the longest step of a worker, the MQTT
queue against the client's message ids, topics and Home Assistant ids that
two items would share).
"""

from __future__ import annotations

import ipaddress
import math
import os
import re
import ssl
import stat
import sys
from pathlib import Path
from typing import Annotated, Any, Literal, Optional, Union

from pydantic import (BaseModel, ConfigDict, Field, PlainValidator, StrictBool, StrictInt, ValidationError,
                      ValidationInfo, field_validator, model_validator)

from belvan_wire import rs485
from belvan_wire.terminal import line_speed

from .topics import Topics

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

NAME_PATTERN = r"^[A-Za-z0-9_-]{1,64}$"
"""Names become MQTT topic levels and Home Assistant ids: letters, digits,
'_' and '-' only, so that no name can carry a wildcard, a separator or a
byte that a broker or a consumer handles differently."""

RESERVED = {"bus": ("status", "health", "replies"), "module": ("status", "health"), "point": ("availability",),
            "command": ("availability",)}
"""Topic levels the gateway uses itself beside each kind of name (see
topics.py): a name may not take one of them."""

# The widest value each operation moves, as (lowest, highest). Arguments
# may be given in two's complement too, as the toolkit takes them.
ARGUMENT_RANGE = {"byte": (-128, 255), "word": (-32768, 65535)}
MAX_DATA = 124  # a data block's most bytes: address, length, data and CRC in a 128-byte frame
RAW_BITS = {"byte": 8, "word": 16, "long": 24}  # the width of each numeric operation's value
DEFAULT_DECIMALS = 9  # a float without `decimals` is rounded to this many, which takes off a scale's binary noise

# The watchdog. A worker reports to the supervisor once every REPORT_INTERVAL,
# between exchanges; the longest it can go without reporting is one step: a
# command exchange and its settling, then its read-back exchange and its
# settling. An exchange sends at most a frame, then waits up to LINK_SILENCE
# for each byte of the answer; it ends when its buffer of FRAME_BYTES is full,
# so an answer that trickles one byte per just under 10 ms holds it longest.
REPORT_INTERVAL = 1.0
LINK_SILENCE = 0.010
FRAME_BYTES = 128
SLOWEST_LINE = 115_200  # bit/s, 10 bits a byte on the line
LONGEST_EXCHANGE = FRAME_BYTES * 10 / SLOWEST_LINE + FRAME_BYTES * LINK_SILENCE  # 1.29 s

# The MQTT client's bound. Packet ids are 16-bit and never 0, so paho holds at
# most MQTT_PACKET_IDS messages unacknowledged; at a reconnect a worker's
# connection can have its whole queue in flight, plus one message per
# retained topic it publishes, plus what it publishes meanwhile.
MQTT_PACKET_IDS = 65_535
IN_FLIGHT_MARGIN = 100
FEWEST_RETAINED = 2  # every bus has its status and its health
MAX_QUEUE = MQTT_PACKET_IDS - IN_FLIGHT_MARGIN - FEWEST_RETAINED

Name = Annotated[str, Field(pattern=NAME_PATTERN)]
Byte = Annotated[StrictInt, Field(ge=0, le=255)]
Seconds = Annotated[float, Field(strict=True, ge=0, le=86400)]
PositiveSeconds = Annotated[float, Field(strict=True, gt=0, le=86400)]


def _number(value: object) -> Union[int, float]:
    # One check for an integer or a float, so that an error names the key
    # alone, not each member of a union.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("must be a number")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError("must be a finite number")
    return value


Number = Annotated[Union[int, float], PlainValidator(_number, json_schema_input_type=Union[int, float])]


class Section(BaseModel):
    model_config = ConfigDict(extra="forbid", frozen=True)


def _topic_levels(value: str) -> str:
    levels = value.split("/")
    if not value or any(not re.fullmatch(NAME_PATTERN, level) for level in levels):
        raise ValueError("must be one or more names (letters, digits, '_', '-') separated by '/'")
    return value


class Gateway(Section):
    id: Name
    topic_prefix: str = "belvan"
    failure_threshold: Annotated[StrictInt, Field(ge=1, le=1000)] = 3
    probe_backoff: PositiveSeconds = 1.0
    probe_backoff_max: PositiveSeconds = 30.0
    reopen_backoff: PositiveSeconds = 0.5
    reopen_backoff_max: PositiveSeconds = 30.0
    restart_backoff_max: PositiveSeconds = 30.0
    worker_timeout: Annotated[float, Field(strict=True, ge=2, le=3600)] = 30.0
    health_interval: PositiveSeconds = 5.0
    share_dir: Optional[str] = None  # where the buses' sockets are (None: the runtime directory, see share.py)
    share_group: Optional[str] = None  # the group that may use them (None: the service's own)

    _prefix = field_validator("topic_prefix")(_topic_levels)

    @field_validator("share_dir")
    @classmethod
    def _share_dir(cls, value: Optional[str]) -> Optional[str]:
        if value is not None and not value.startswith("/"):
            raise ValueError("must be an absolute path, e.g. /run/belvan-gateway")
        return value

    @model_validator(mode="after")
    def _caps(self) -> Gateway:
        if self.probe_backoff > self.probe_backoff_max:
            raise ValueError("probe_backoff must not exceed probe_backoff_max")
        if self.reopen_backoff > self.reopen_backoff_max:
            raise ValueError("reopen_backoff must not exceed reopen_backoff_max")
        return self


class _Passphrase(Exception):
    """Raised where OpenSSL asks for a key's passphrase, which nobody can type."""


def _no_passphrase() -> bytes:
    # Without this callback, OpenSSL would prompt on the terminal and wait.
    raise _Passphrase()


def _load_certificates(context: ssl.SSLContext, path: Path) -> None:
    try:
        context.load_verify_locations(cafile=str(path))
    except ssl.SSLError as exc:
        raise ValueError(f"{path} holds no PEM certificate ({exc.reason or exc})") from None


def _load_chain(context: ssl.SSLContext, cert: Path, key: Path) -> None:
    try:
        context.load_cert_chain(str(cert), str(key), password=_no_passphrase)
    except _Passphrase:
        raise ValueError(f"the key is protected by a passphrase, which the service cannot type: give it the key "
                         f"without one (openssl pkey -in {key} -out <new key>, mode 0640)") from None
    except ssl.SSLError as exc:
        if exc.reason == "KEY_VALUES_MISMATCH":
            raise ValueError(f"the key {key} does not match the certificate {cert}") from None
        raise ValueError(f"{key} holds no PEM private key ({exc.reason or exc})") from None


class Tls(Section):
    ca_file: Optional[Path] = None
    cert_file: Optional[Path] = None
    key_file: Optional[Path] = None

    @field_validator("ca_file", "cert_file")
    @classmethod
    def _certificates(cls, value: Optional[Path]) -> Optional[Path]:
        if value is not None:
            _read(value)
            _load_certificates(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT), value)
        return value

    @field_validator("key_file")
    @classmethod
    def _key(cls, value: Optional[Path], info: ValidationInfo) -> Optional[Path]:
        if value is not None:
            _read(value)
            cert = info.data.get("cert_file")  # absent when it has errors of its own
            if cert is not None:
                _load_chain(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT), cert, value)
        return value

    @model_validator(mode="after")
    def _pair(self) -> Tls:
        if (self.cert_file is None) != (self.key_file is None):
            raise ValueError("cert_file and key_file go together: give both for a client certificate, or neither")
        return self

    def context(self) -> ssl.SSLContext:
        """The TLS context of a connection to the broker, the one place that
        loads the files: the broker's certificate and its name always checked."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.verify_mode = ssl.CERT_REQUIRED
        context.check_hostname = True
        if self.ca_file is not None:
            _load_certificates(context, self.ca_file)
        else:
            context.load_default_certs()
        if self.cert_file is not None and self.key_file is not None:
            _load_chain(context, self.cert_file, self.key_file)
        return context


MAX_FILE = 4 << 20  # the most bytes of the configuration file and of each it names (a CA bundle is a few hundred KiB)


def _read(path: Path) -> str:
    """A file the configuration names, as text. Only a regular file, and
    bounded: /dev/stdin or /dev/zero must not hold the check up for ever."""
    if "\0" in str(path):
        raise ValueError("a path may not hold a NUL character")
    try:
        # O_NONBLOCK: opening a FIFO would wait for a writer.
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                raise ValueError(f"{path} is not a regular file")
            data = f.read(MAX_FILE + 1)
    except OSError as exc:
        raise ValueError(f"cannot read {path}: {exc.strerror}") from None
    if len(data) > MAX_FILE:
        raise ValueError(f"{path} is larger than {MAX_FILE >> 20} MiB")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path} is not UTF-8 text") from None


def _host_name(value: str) -> str:
    if not value or any(c.isspace() or not c.isprintable() for c in value):
        raise ValueError("must be a host name or address")
    return value


def _secret_file(value: Optional[Path]) -> Optional[Path]:
    """A file that holds a secret: not empty, and readable by none but the
    service and its group."""
    if value is None:
        return value
    if not _read(value).strip("\r\n"):
        raise ValueError(f"{value} is empty")
    try:
        mode = value.stat().st_mode & 0o777
    except OSError as exc:
        raise ValueError(f"cannot read {value}: {exc.strerror}") from None
    if mode & 0o007:
        # As ssh refuses a key that others can read: the secret is the service's alone.
        raise ValueError(f"permissions {mode:04o} for {value} are too open: others may read it "
                         f"(chmod o= {value}; mode 0640, owned by root and the service's group)")
    return value


def is_loopback(address: str) -> bool:
    """Whether a listener on ``address`` is reachable from this machine alone."""
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False  # a host name: whatever it resolves to, it may be reachable from elsewhere


class Broker(Section):
    host: str = "127.0.0.1"
    port: Annotated[StrictInt, Field(ge=1, le=65535)] = 1883
    protocol: Literal["5", "3.1.1"] = "5"
    keepalive: Annotated[StrictInt, Field(ge=5, le=3600)] = 30
    qos: Literal[0, 1] = 1
    username: Optional[str] = None
    password_file: Optional[Path] = None
    password_env: Optional[str] = None
    tls: Optional[Tls] = None
    reconnect_backoff: PositiveSeconds = 0.5
    reconnect_backoff_max: PositiveSeconds = 30.0
    queue_size: Annotated[StrictInt, Field(ge=1, le=MAX_QUEUE)] = 10000

    _host = field_validator("host")(_host_name)

    @field_validator("username")
    @classmethod
    def _username(cls, value: Optional[str]) -> Optional[str]:
        if value is not None and "\0" in value:
            raise ValueError("MQTT takes no NUL character in a user name")
        return value

    @field_validator("password_file")
    @classmethod
    def _password_file(cls, value: Optional[Path]) -> Optional[Path]:
        return _secret_file(value)

    @field_validator("password_env")
    @classmethod
    def _password_env(cls, value: Optional[str]) -> Optional[str]:
        if value is not None and not os.environ.get(value):
            raise ValueError(f"the environment variable {value} is not set")
        return value

    @model_validator(mode="after")
    def _password(self) -> Broker:
        if self.password_file is not None and self.password_env is not None:
            raise ValueError("give password_file or password_env, not both")
        if (self.password_file is not None or self.password_env is not None) and self.username is None:
            raise ValueError("a password needs a username")
        if self.reconnect_backoff > self.reconnect_backoff_max:
            raise ValueError("reconnect_backoff must not exceed reconnect_backoff_max")
        return self

    def password(self) -> Optional[str]:
        """The password, read when it is needed; never part of the model's text."""
        if self.password_file is not None:
            return _read(self.password_file).strip("\r\n")
        if self.password_env is not None:
            return os.environ.get(self.password_env)
        return None


class Prometheus(Section):
    port: Annotated[StrictInt, Field(ge=1, le=65535)]
    address: str = "127.0.0.1"

    _address = field_validator("address")(_host_name)


class Page(Section):
    """The gateway's own live page."""

    enabled: StrictBool = True
    address: str = "127.0.0.1"
    port: Annotated[StrictInt, Field(ge=1, le=65535)] = 9470
    token_file: Optional[Path] = None
    history: Annotated[float, Field(strict=True, ge=10, le=3600)] = 300.0  # seconds of exchanges kept per bus
    clients: Annotated[StrictInt, Field(ge=1, le=64)] = 8  # live views open at once
    commands: StrictBool = False  # the configured commands may be sent from the page

    _address = field_validator("address")(_host_name)

    @field_validator("token_file")
    @classmethod
    def _token_file(cls, value: Optional[Path]) -> Optional[Path]:
        return _secret_file(value)

    @model_validator(mode="after")
    def _guarded(self) -> Page:
        if self.enabled and self.token_file is None and not is_loopback(self.address):
            raise ValueError(f"a page on {self.address}, which other machines may reach, needs token_file: "
                             f"without it anyone who reaches the port sees the buses")
        return self

    def token(self) -> Optional[bytes]:
        """The token, read when it is needed; never part of the model's text."""
        if self.token_file is None:
            return None
        return _read(self.token_file).strip("\r\n").encode()


class HomeAssistant(Section):
    discovery: StrictBool = True
    prefix: str = "homeassistant"

    _prefix = field_validator("prefix")(_topic_levels)


def _not_reserved(kind: str) -> Any:
    def check(value: str) -> str:
        if value.lower() in RESERVED[kind]:
            raise ValueError(f"{value!r} is a topic level of the gateway's own; a {kind} may not be named "
                             + " or ".join(RESERVED[kind]))
        return value

    return check


Level = Literal["high", "low"]
Delay = Annotated[StrictInt, Field(ge=0, le=rs485.MAX_DELAY_MS)]  # the kernel caps each delay at 100 ms


class Rs485(Section):
    """A native UART's RS-485 mode, set at every open of the bus, before
    the link, and read back (belvan_wire.rs485)."""

    enabled: StrictBool = True
    rts_on_send: Level = "high"
    rts_after_send: Level = "low"
    delay_before_ms: Delay = 0
    delay_after_ms: Delay = 0
    rx_during_tx: StrictBool = False
    terminate_bus: StrictBool = False

    @model_validator(mode="after")
    def _sound(self) -> Rs485:
        if not self.enabled and self.model_fields_set - {"enabled"}:
            raise ValueError("with enabled = false the kernel keeps no other setting: remove "
                             + ", ".join(sorted(self.model_fields_set - {"enabled"})))
        if self.enabled and self.rts_on_send == self.rts_after_send:
            raise ValueError("rts_on_send and rts_after_send must differ: with equal levels RTS never switches "
                             "the transceiver, and the kernel would pick levels of its own")
        return self

    def mode(self) -> rs485.Mode:
        if not self.enabled:
            return rs485.Mode()
        flags = rs485.ENABLED
        for on, bit in ((self.rts_on_send == "high", rs485.RTS_ON_SEND),
                        (self.rts_after_send == "high", rs485.RTS_AFTER_SEND),
                        (self.rx_during_tx, rs485.RX_DURING_TX), (self.terminate_bus, rs485.TERMINATE_BUS)):
            flags |= bit if on else 0
        return rs485.Mode(flags, self.delay_before_ms, self.delay_after_ms)


class Bus(Section):
    name: Name
    device: str
    rate: StrictInt = 115
    settle_wait: Annotated[float, Field(strict=True, ge=0, le=5)] = 0.1
    settle_limit: Annotated[float, Field(strict=True, gt=0, le=10)] = 0.5
    settle: Literal["adaptive", "fixed"] = "adaptive"
    command_share: Annotated[float, Field(strict=True, ge=0.05, le=0.95)] = 0.5
    command_queue: Annotated[StrictInt, Field(ge=1, le=1000)] = 16
    rs485: Optional[Rs485] = None  # a native UART's RS-485 mode; none: the port's is left as it is
    share: StrictBool = True  # serve the bus to local programs on a Unix socket

    _name = field_validator("name")(_not_reserved("bus"))

    @field_validator("device")
    @classmethod
    def _device(cls, value: str) -> str:
        if not value.startswith("/"):
            raise ValueError("must be an absolute path, e.g. /dev/serial/by-id/...")
        if "\0" in value:
            raise ValueError("a path may not hold a NUL character")
        return value

    @field_validator("rate")
    @classmethod
    def _rate(cls, value: int) -> int:
        if line_speed(value) is None:
            raise ValueError("must be a rate in kbit/s the link takes: 115, 230, 460 or 921")
        return value

    @model_validator(mode="after")
    def _settle(self) -> Bus:
        if self.settle_limit < self.settle_wait:
            raise ValueError("settle_limit must not be below settle_wait")
        return self


class Module(Section):
    name: Name
    bus: Name
    address: Byte
    manufacturer: Optional[str] = None
    model: Optional[str] = None

    _name = field_validator("name")(_not_reserved("module"))


class Point(Section):
    module: Name
    name: Name
    operation: Literal["byte", "word", "long", "data"]
    command: Byte
    period: Seconds = 10.0
    signed: Optional[StrictBool] = None
    scale: Number = 1
    offset: Number = 0
    decimals: Optional[Annotated[StrictInt, Field(ge=0, le=12)]] = None
    format: Optional[Literal["hex", "text"]] = None
    min_length: Optional[Annotated[StrictInt, Field(ge=0, le=MAX_DATA)]] = None
    max_length: Optional[Annotated[StrictInt, Field(ge=0, le=MAX_DATA)]] = None
    unit: str = ""
    component: Literal["sensor", "binary_sensor"] = "sensor"
    device_class: Optional[Annotated[str, Field(pattern=r"^[a-z0-9_]{1,64}$")]] = None
    state_class: Optional[Literal["measurement", "total", "total_increasing"]] = None
    deadband: Optional[Annotated[float, Field(strict=True, ge=0)]] = None
    # Below 1: at a share of 1 a value of one sign that falls (to 0 at most) never moves by more than it.
    deadband_share: Optional[Annotated[float, Field(strict=True, gt=0, lt=1)]] = None
    max_interval: Optional[PositiveSeconds] = None

    _name = field_validator("name")(_not_reserved("point"))

    @model_validator(mode="after")
    def _kind(self) -> Point:
        if self.operation == "data":
            for key in ("signed", "decimals"):
                if getattr(self, key) is not None:
                    raise ValueError(f"{key} is for numbers; a data point gives bytes (format hex or text)")
            if self.scale != 1 or self.offset != 0:
                raise ValueError("scale and offset are for numbers; a data point gives bytes (format hex or text)")
            if self.state_class is not None or self.unit:
                raise ValueError("a data point has no unit and no state_class")
            if self.lengths[0] > self.lengths[1]:
                raise ValueError("min_length is more than max_length")
        elif self.format is not None or self.min_length is not None or self.max_length is not None:
            raise ValueError("format, min_length and max_length are for data points only")
        if self.scale == 0:
            raise ValueError("scale 0 would make every value equal the offset")
        if self.deadband is not None and self.deadband_share is not None:
            raise ValueError("give deadband (absolute) or deadband_share (of the value), not both")
        if not self.numeric and (self.deadband is not None or self.deadband_share is not None):
            raise ValueError("a deadband is for numbers; a data point is published when its bytes change")
        if self.numeric:
            self._check_scaled_range()
            self._check_deadband()
        return self

    def _check_deadband(self) -> None:
        """No two values of the point are further apart than its ends (the
        value is linear in the raw value): a deadband as wide never lets a
        change go, only max_interval does."""
        if self.deadband is None or self.max_interval is not None:
            return
        from .values import decode  # which imports this module

        low, high = sorted(float(decode(self, raw)) for raw in self.raw_range)  # as published, rounded
        if self.deadband >= high - low:
            raise ValueError(f"deadband {self.deadband:g} is not below the span of the point's values "
                             f"({low:g} to {high:g}): no change would ever be published; give a smaller one, "
                             "or max_interval for a value published at that interval whatever it does")

    def _check_scaled_range(self) -> None:
        """Every scaled value must be a finite float, which JSON and
        Prometheus carry, also once rounding has multiplied it by 10 to the
        decimals. The value is linear in the raw value: its ends suffice."""
        decimals = self.decimals if self.decimals is not None else DEFAULT_DECIMALS
        for raw in self.raw_range:
            try:
                value = float(raw * self.scale + self.offset)
            except OverflowError:
                value = math.inf
            if not math.isfinite(value):
                raise ValueError(f"scale and offset make the raw value {raw} too large for a finite number, "
                                 "which JSON cannot carry")
            if not math.isfinite(value * 10.0**decimals):
                raise ValueError(f"scale and offset make the raw value {raw} {value:g}, too large to round "
                                 f"to {decimals} decimals")

    @property
    def raw_range(self) -> tuple[int, int]:
        """The lowest and highest raw value of a number, with its sign."""
        bits = RAW_BITS[self.operation]
        if self.is_signed:
            return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1)
        return (0, (1 << bits) - 1)

    @property
    def is_signed(self) -> bool:
        """Byte and word values are unsigned unless configured; the module
        reads a long as signed 24 bits."""
        return self.signed if self.signed is not None else self.operation == "long"

    @property
    def numeric(self) -> bool:
        return self.operation != "data"

    @property
    def on_change(self) -> bool:
        """Published when its value changes (or max_interval passed), not at every read."""
        return self.deadband is not None or self.deadband_share is not None or self.max_interval is not None

    @property
    def lengths(self) -> tuple[int, int]:
        """The fewest and most bytes of a data point's answer."""
        return (self.min_length or 0, self.max_length if self.max_length is not None else MAX_DATA)


class Command(Section):
    module: Name
    name: Name
    operation: Literal["simple", "byte", "word", "data"]
    command: Optional[Byte] = None
    min: Optional[StrictInt] = None
    max: Optional[StrictInt] = None
    max_length: Optional[Annotated[StrictInt, Field(ge=0, le=MAX_DATA)]] = None
    format: Optional[Literal["hex", "text"]] = None
    read_back: Optional[Name] = None
    busy_retries: Annotated[StrictInt, Field(ge=0, le=100)] = 2
    busy_retry_delay: Annotated[float, Field(strict=True, ge=0, le=60)] = 0.2

    _name = field_validator("name")(_not_reserved("command"))

    @model_validator(mode="after")
    def _kind(self) -> Command:
        if self.operation == "data":
            if self.command is not None:
                raise ValueError("a data command sends (address, length, data): it has no command id")
            if self.min is not None or self.max is not None:
                raise ValueError("min and max are for byte and word arguments; a data command takes max_length")
            return self
        if self.command is None:
            raise ValueError(f"a {self.operation} command needs its command id")
        if self.max_length is not None or self.format is not None:
            raise ValueError("max_length and format are for data commands")
        if self.operation == "simple":
            if self.min is not None or self.max is not None:
                raise ValueError("a simple command takes no argument: no min or max")
            return self
        low, high = ARGUMENT_RANGE[self.operation]
        for key in ("min", "max"):
            value = getattr(self, key)
            if value is not None and not low <= value <= high:
                raise ValueError(f"{key} {value} is outside what a {self.operation} argument carries ({low}..{high})")
        if self.argument_range[0] > self.argument_range[1]:
            raise ValueError("min must not exceed max")
        return self

    @property
    def argument_range(self) -> tuple[int, int]:
        """The argument's allowed range; by default what the operation carries unsigned."""
        if self.operation not in ARGUMENT_RANGE:
            return (0, 0)
        low, high = ARGUMENT_RANGE[self.operation]
        return (self.min if self.min is not None else 0, self.max if self.max is not None else high)

    @property
    def data_limit(self) -> int:
        return self.max_length if self.max_length is not None else MAX_DATA


class Config(Section):
    gateway: Gateway
    broker: Broker = Broker()
    prometheus: Optional[Prometheus] = None
    page: Page = Page()
    homeassistant: HomeAssistant = HomeAssistant()
    buses: Annotated[list[Bus], Field(min_length=1)]
    modules: list[Module] = []
    points: list[Point] = []
    commands: list[Command] = []

    # -- lookups ------------------------------------------------------------

    def bus(self, name: str) -> Bus:
        return next(bus for bus in self.buses if bus.name == name)

    def modules_of(self, bus: str) -> list[Module]:
        return [module for module in self.modules if module.bus == bus]

    def points_of(self, module: str) -> list[Point]:
        return [point for point in self.points if point.module == module]

    def commands_of(self, module: str) -> list[Command]:
        return [command for command in self.commands if command.module == module]


class ConfigError(Exception):
    """Every error of a configuration file, each as "key.path: message"."""

    def __init__(self, path: str, errors: list[str]) -> None:
        super().__init__(f"{path}: {len(errors)} error{'s' if len(errors) != 1 else ''}")
        self.path = path
        self.errors = errors


def key_path(loc: tuple[Any, ...]) -> str:
    """pydantic's location as a key path: ("points", 3, "period") -> points[3].period."""
    text = ""
    for part in loc:
        if isinstance(part, int):
            text += f"[{part}]"
        else:
            text += f".{part}" if text else str(part)
    return text or "(file)"


def _message(error: Any) -> str:
    message = str(error["msg"])
    for prefix in ("Value error, ", "Assertion failed, "):
        message = message.removeprefix(prefix)
    if error["type"] == "extra_forbidden":
        return "unknown key (a typo?)"
    if error["type"] == "string_pattern_mismatch" and NAME_PATTERN in message:
        return "must be a name of 1 to 64 letters, digits, '_' or '-'"
    return message


def _valid_items(section: type[Section], items: object) -> list[tuple[int, Any]]:
    """The items of a list section that pass their own checks, with their index."""
    if not isinstance(items, list):
        return []
    valid = []
    for index, item in enumerate(items):
        try:
            valid.append((index, section.model_validate(item)))
        except ValidationError:
            pass
    return valid


def _raw_items(raw: dict[str, Any], section: str) -> list[dict[str, Any]]:
    items = raw.get(section)
    return [item for item in items if isinstance(item, dict)] if isinstance(items, list) else []


def _raw_names(raw: dict[str, Any], section: str, *keys: str) -> set[tuple[str, ...]]:
    """The given keys of every item of a section, where all of them are
    text: whatever else the file holds there (a list, a table) is the
    item's own error, and cannot be compared."""
    names: set[tuple[str, ...]] = set()
    for item in _raw_items(raw, section):
        values = tuple(item.get(key) for key in keys)
        if all(isinstance(value, str) for value in values):
            names.add(tuple(str(value) for value in values))
    return names


def cross_reference_errors(raw: dict[str, Any]) -> list[tuple[str, str]]:
    """The errors between sections, on every item that is valid on its own.

    A reference to an item that exists but has errors of its own is no
    error here: that item's own errors say what to fix.
    """
    errors: list[tuple[str, str]] = []
    buses = _valid_items(Bus, raw.get("buses"))
    modules = _valid_items(Module, raw.get("modules"))
    points = _valid_items(Point, raw.get("points"))
    commands = _valid_items(Command, raw.get("commands"))
    known_buses = {name for (name,) in _raw_names(raw, "buses", "name")}
    known_modules = {name for (name,) in _raw_names(raw, "modules", "name")}
    known_points = _raw_names(raw, "points", "module", "name")

    def unique(items: list[tuple[int, Any]], section: str, keys: tuple[str, ...], what: str) -> None:
        seen: dict[tuple[Any, ...], int] = {}
        for index, item in items:
            value = tuple(getattr(item, key) for key in keys)
            if value in seen:
                errors.append((f"{section}[{index}].{keys[-1]}",
                               f"{what} {value[-1]!r} is taken by {named(raw, f'{section}[{seen[value]}]')}"))
            else:
                seen[value] = index

    unique(buses, "buses", ("name",), "the name")
    unique(buses, "buses", ("device",), "the device")
    unique(modules, "modules", ("name",), "the name")
    valid_modules = [(index, module) for index, module in modules if module.bus in known_buses]
    for index, module in modules:
        if module.bus not in known_buses:
            errors.append((f"modules[{index}].bus", f"no bus is named {module.bus!r}"))
    unique(valid_modules, "modules", ("bus", "address"), "on its bus, the address")

    names: dict[tuple[str, str], str] = {}
    for section, items in (("points", points), ("commands", commands)):
        for index, item in items:
            where = f"{section}[{index}]"
            if item.module not in known_modules:
                errors.append((f"{where}.module", f"no module is named {item.module!r}"))
                continue
            key = (item.module, item.name)
            if key in names:
                errors.append((f"{where}.name",
                               f"module {item.module!r} already has {named(raw, names[key])} named {item.name!r}"))
            else:
                names[key] = where
    for index, command in commands:
        if command.read_back is not None and command.module in known_modules:
            if (command.module, command.read_back) not in known_points:
                errors.append((f"commands[{index}].read_back",
                               f"module {command.module!r} has no point named {command.read_back!r}"))
    return errors


def retained_topics(config: Config, bus: str) -> int:
    """How many retained topics the worker of ``bus`` publishes: the bus's
    status and health, each module's availability (and its discovery
    config while discovery is on), each point's state, the last argument
    of each command that takes one."""
    modules = config.modules_of(bus)
    count = FEWEST_RETAINED + len(modules) + sum(len(config.points_of(module.name)) for module in modules)
    count += sum(command.operation != "simple" for module in modules for command in config.commands_of(module.name))
    if config.homeassistant.discovery:
        count += len(modules)
    return count


def smallest_worker_timeout(bus: Bus) -> float:
    """What ``worker_timeout`` must exceed for ``bus``: a report's interval,
    and one step of the worker (see REPORT_INTERVAL)."""
    return REPORT_INTERVAL + 2 * (LONGEST_EXCHANGE + bus.settle_limit)


def limit_errors(config: Config) -> list[tuple[str, str]]:
    """The limits that follow from the whole file and the runtime."""
    errors: list[tuple[str, str]] = []
    slowest = max(config.buses, key=smallest_worker_timeout)
    floor = smallest_worker_timeout(slowest)
    if config.gateway.worker_timeout <= floor:
        errors.append(("gateway.worker_timeout",
                       f"must exceed {floor:.3f} s, the longest a worker of bus {slowest.name!r} can go without "
                       f"reporting: its report every {REPORT_INTERVAL:g} s, then a command and its read-back, each "
                       f"an exchange of up to {LONGEST_EXCHANGE:.2f} s and settle_limit {slowest.settle_limit:g} s; "
                       f"the smallest allowed value is {math.floor(floor * 100 + 1) / 100:.2f}"))
    busiest = max(config.buses, key=lambda bus: retained_topics(config, bus.name))
    largest = MQTT_PACKET_IDS - IN_FLIGHT_MARGIN - retained_topics(config, busiest.name)
    if config.broker.queue_size > largest:
        errors.append(("broker.queue_size",
                       f"the largest allowed queue_size for this file is {largest}: the MQTT client holds at most "
                       f"{MQTT_PACKET_IDS} messages unacknowledged, and at a reconnect bus {busiest.name!r} can have "
                       f"its queue, its {retained_topics(config, busiest.name)} retained topics and "
                       f"{IN_FLIGHT_MARGIN} more in flight"))
    return errors + collision_errors(config)


def collision_errors(config: Config) -> list[tuple[str, str]]:
    """Topics and Home Assistant ids that two items would share, built as
    the runtime builds them: the later item's key path, naming the earlier."""

    topics = Topics(config.gateway.topic_prefix, config.gateway.id, config.homeassistant.prefix)
    discovery = config.homeassistant.discovery
    bus_of = {module.name: module.bus for module in config.modules}
    topic_items: list[tuple[str, str]] = [("gateway.id", topics.gateway_status)]
    device_ids: list[tuple[str, str]] = []
    entity_ids: list[tuple[str, str]] = []
    if discovery:
        topic_items.append(("homeassistant.prefix", topics.discovery_status))
    for index, line in enumerate(config.buses):
        topic_items += [(f"buses[{index}].name", topics.bus_status(line.name)),
                        (f"buses[{index}].name", topics.bus_health(line.name))]
    for index, module in enumerate(config.modules):
        where = f"modules[{index}].name"
        topic_items.append((where, topics.module_status(module.bus, module.name)))
        if discovery:
            topic_items.append((where, topics.discovery_config(module.bus, module.name)))
            device_ids.append((where, topics.discovery_id(module.bus, module.name)))
    for index, point in enumerate(config.points):
        where, bus = f"points[{index}].name", bus_of[point.module]
        topic_items.append((where, topics.point(bus, point.module, point.name)))
        entity_ids.append((where, topics.entity_id(bus, point.module, point.name)))
    for index, command in enumerate(config.commands):
        where, bus = f"commands[{index}].name", bus_of[command.module]
        topic_items += [(where, topics.command_set(bus, command.module, command.name)),
                        (where, topics.command_result(bus, command.module, command.name))]
        if command.operation != "simple":
            topic_items.append((where, topics.command_state(bus, command.module, command.name)))
        entity_ids.append((where, topics.entity_id(bus, command.module, command.name)))

    errors: list[tuple[str, str]] = []
    reported: set[tuple[str, str]] = set()
    names = {section: [item.model_dump(include={"module", "name"}) for item in getattr(config, section)]
             for section in LIST_SECTIONS}

    def unique(items: list[tuple[str, str]], what: str) -> None:
        seen: dict[str, str] = {}
        for where, value in items:
            first = seen.setdefault(value, where)
            if first != where and (where, first) not in reported:
                reported.add((where, first))
                errors.append((where, f"{what} {value!r} is also that of {named(names, first)}: rename one of them"))

    if discovery:
        unique(device_ids, "the Home Assistant device id")
        unique(entity_ids, "the Home Assistant unique_id")
    unique(topic_items, "the topic")  # an item whose id is taken has its topic taken too: said once
    return errors


def parse(text: str, path: str = "<config>") -> Config:
    """Validate a configuration given as TOML text; ConfigError lists every error."""
    try:
        raw = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError(path, [f"(file): not valid TOML: {exc}"]) from None
    except RecursionError:
        raise ConfigError(path, ["(file): not valid TOML: nested too deep"]) from None
    errors: list[tuple[str, str]] = []
    config = None
    try:
        config = Config.model_validate(raw)
    except ValidationError as exc:
        errors += [(key_path(error["loc"]), _message(error)) for error in exc.errors(include_url=False)]
    errors += cross_reference_errors(raw)
    if config is not None and not errors:
        errors += limit_errors(config)
    if errors:
        raise ConfigError(path, [f"{named(raw, where)}: {message}" for where, message in errors])
    assert config is not None
    return config


LIST_SECTIONS = ("buses", "modules", "points", "commands")
_ITEM = re.compile(r"(buses|modules|points|commands)\[(\d+)\]")


def item_name(raw: dict[str, Any], section: str, index: int) -> Optional[str]:
    """How an item of a list section is known: a bus or a module by its
    name, a point or a command as module.name (or its name alone, where the
    module is no name); None where the file gives it no valid name."""
    items = raw.get(section)
    if not isinstance(items, list) or index >= len(items) or not isinstance(items[index], dict):
        return None
    item = items[index]
    parts = [item.get("module"), item.get("name")] if section in ("points", "commands") else [item.get("name")]
    # Only names that are names: one that is not has its own error.
    names = [part for part in parts if isinstance(part, str) and re.fullmatch(NAME_PATTERN, part)]
    if not names or names[-1] != parts[-1]:
        return None
    return ".".join(names)


def named(raw: dict[str, Any], where: str) -> str:
    """A key path that begins with an item of a list, with the item's name
    after its position: points[0].period as points[0] (probe.temperature).period,
    so that nobody counts tables. Only the path is read, never a message,
    which may quote what the file holds."""
    match = _ITEM.match(where)
    if match is None:
        return where
    name = item_name(raw, match.group(1), int(match.group(2)))
    return where if name is None else f"{match.group()} ({name}){where[match.end():]}"


def load(path: str) -> Config:
    """Read and validate the configuration file at ``path``: a regular file
    of UTF-8 text, bounded as every file it names is."""
    try:
        text = _read(Path(path))
    except ValueError as exc:
        raise ConfigError(path, [f"(file): {exc}"]) from None
    return parse(text, path)
