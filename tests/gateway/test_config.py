"""The configuration: every error at once, each with its key path; the
cross-references between sections; secrets never shown."""

from __future__ import annotations

from pathlib import Path

import pytest
from belvan_gateway.config import ConfigError, load, parse, retained_topics
from gwsupport import to_toml

GOOD = """
[gateway]
id = "lab"
[[buses]]
name = "bus1"
device = "/dev/serial/by-id/usb-x"
[[modules]]
name = "probe"
bus = "bus1"
address = 5
[[points]]
module = "probe"
name = "counter"
operation = "word"
command = 0x10
[[commands]]
module = "probe"
name = "trigger"
operation = "simple"
command = 0x30
read_back = "counter"
"""


def errors(text: str) -> list[str]:
    with pytest.raises(ConfigError) as info:
        parse(text, "test.toml")
    return info.value.errors


def test_the_good_file_is_valid_with_its_defaults():
    config = parse(GOOD)
    assert config.gateway.topic_prefix == "belvan" and config.gateway.failure_threshold == 3
    assert config.gateway.probe_backoff_max == 30.0 and config.gateway.reopen_backoff_max == 30.0
    assert config.broker.protocol == "5" and config.broker.port == 1883 and config.prometheus is None
    assert config.points[0].period == 10.0 and config.points[0].is_signed is False


# what to change in the good file (a text replacement, or an addition), and the errors it must give
CASES = [
    ("unknown key", ('name = "bus1"', 'name = "bus1"\nspeed = 115'), ["buses[0] (bus1).speed: unknown key (a typo?)"]),
    ("unknown section", ("", "[mqtt]\nhost = 'x'"), ["mqtt: unknown key (a typo?)"]),
    ("no buses", ('[[buses]]\nname = "bus1"\ndevice = "/dev/serial/by-id/usb-x"', ""),
     ["buses: Field required", "modules[0] (probe).bus: no bus is named 'bus1'"]),
    ("name with a slash", ('id = "lab"', 'id = "lab/1"'), ["gateway.id: must be a name of 1 to 64 letters, digits, '_' or '-'"]),
    ("wildcard in a name", ('name = "counter"', 'name = "count+"'),
     ["points[0].name: must be a name of 1 to 64 letters, digits, '_' or '-'",
      "commands[0] (probe.trigger).read_back: module 'probe' has no point named 'counter'"]),
    ("reserved module name", ('name = "probe"', 'name = "status"'),
     ["modules[0] (status).name: 'status' is a topic level of the gateway's own; a module may not be named status or health",
      "points[0] (probe.counter).module: no module is named 'probe'", "commands[0] (probe.trigger).module: no module is named 'probe'"]),
    ("relative device", ('device = "/dev/serial/by-id/usb-x"', 'device = "ttyUSB0"'),
     ["buses[0] (bus1).device: must be an absolute path, e.g. /dev/serial/by-id/..."]),
    ("rate", ('device = "/dev/serial/by-id/usb-x"', 'device = "/dev/serial/by-id/usb-x"\nrate = 9600'),
     ["buses[0] (bus1).rate: must be a rate in kbit/s the link takes: 115, 230, 460 or 921"]),
    ("settling rule", ('device = "/dev/serial/by-id/usb-x"', 'device = "/dev/serial/by-id/usb-x"\nsettle = "short"'),
     ["buses[0] (bus1).settle: Input should be 'adaptive' or 'fixed'"]),
    ("address too big", ("address = 5", "address = 256"), ["modules[0] (probe).address: Input should be less than or equal to 255"]),
    ("address as text", ("address = 5", 'address = "5"'), ["modules[0] (probe).address: Input should be a valid integer"]),
    ("negative period", ("command = 0x10", "command = 0x10\nperiod = -1"),
     ["points[0] (probe.counter).period: Input should be greater than or equal to 0"]),
    ("operation", ('operation = "word"', 'operation = "dword"'),
     ["points[0] (probe.counter).operation: Input should be 'byte', 'word', 'long' or 'data'"]),
    ("scale zero", ("command = 0x10", "command = 0x10\nscale = 0"),
     ["points[0] (probe.counter): scale 0 would make every value equal the offset"]),
    ("scale on data", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nscale = 2'),
     ["points[0] (probe.counter): scale and offset are for numbers; a data point gives bytes (format hex or text)"]),
    ("lengths on a number", ("command = 0x10", "command = 0x10\nmin_length = 2"),
     ["points[0] (probe.counter): format, min_length and max_length are for data points only"]),
    ("min_length above max_length", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nmin_length = 3\nmax_length = 2'),
     ["points[0] (probe.counter): min_length is more than max_length"]),
    ("data longer than a frame holds", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nmax_length = 125'),
     ["points[0] (probe.counter).max_length: Input should be less than or equal to 124"]),
    ("threshold", ('id = "lab"', 'id = "lab"\nfailure_threshold = 0'),
     ["gateway.failure_threshold: Input should be greater than or equal to 1"]),
    ("back-off over its cap", ('id = "lab"', 'id = "lab"\nprobe_backoff = 60.0'),
     ["gateway: probe_backoff must not exceed probe_backoff_max"]),
    ("unknown module", ('module = "probe"\nname = "counter"', 'module = "probes"\nname = "counter"'),
     ["points[0] (probes.counter).module: no module is named 'probes'",
      "commands[0] (probe.trigger).read_back: module 'probe' has no point named 'counter'"]),
    ("duplicate address", ("", '[[modules]]\nname = "other"\nbus = "bus1"\naddress = 5'),
     ["modules[1] (other).address: on its bus, the address 5 is taken by modules[0] (probe)"]),
    ("duplicate module name", ("", '[[modules]]\nname = "probe"\nbus = "bus1"\naddress = 6'),
     ["modules[1] (probe).name: the name 'probe' is taken by modules[0] (probe)"]),
    ("duplicate bus device", ("", '[[buses]]\nname = "bus2"\ndevice = "/dev/serial/by-id/usb-x"'),
     ["buses[1] (bus2).device: the device '/dev/serial/by-id/usb-x' is taken by buses[0] (bus1)"]),
    ("point and command of one name", ('name = "trigger"', 'name = "counter"'),
     ["commands[0] (probe.counter).name: module 'probe' already has points[0] (probe.counter) named 'counter'"]),
    ("read-back of an unknown point", ('read_back = "counter"', 'read_back = "count"'),
     ["commands[0] (probe.trigger).read_back: module 'probe' has no point named 'count'"]),
    ("simple command with a range", ('operation = "simple"', 'operation = "simple"\nmax = 3'),
     ["commands[0] (probe.trigger): a simple command takes no argument: no min or max"]),
    ("word range beyond 16 bits", ('operation = "simple"', 'operation = "word"\nmax = 70000'),
     ["commands[0] (probe.trigger): max 70000 is outside what a word argument carries (-32768..65535)"]),
    ("min above max", ('operation = "simple"', 'operation = "byte"\nmin = 9\nmax = 3'),
     ["commands[0] (probe.trigger): min must not exceed max"]),
    ("data command with an id", ('operation = "simple"', 'operation = "data"'),
     ["commands[0] (probe.trigger): a data command sends (address, length, data): it has no command id"]),
    ("protocol", ("", '[broker]\nprotocol = "3"'), ["broker.protocol: Input should be '5' or '3.1.1'"]),
    ("password without a user", ("", '[broker]\npassword_env = "HOME"'), ["broker: a password needs a username"]),
    ("password env unset", ("", '[broker]\nusername = "u"\npassword_env = "BELVAN_NO_SUCH_VARIABLE"'),
     ["broker.password_env: the environment variable BELVAN_NO_SUCH_VARIABLE is not set"]),
    ("key without certificate", ("", '[broker.tls]\nkey_file = "/etc/hostname"'),
     ["broker.tls: cert_file and key_file go together: give both for a client certificate, or neither"]),
    ("unreadable CA", ("", '[broker.tls]\nca_file = "/nonexistent/ca.crt"'),
     ["broker.tls.ca_file: cannot read /nonexistent/ca.crt: No such file or directory"]),
    ("CA of text", ("", '[broker.tls]\nca_file = "/etc/hostname"'),
     ["broker.tls.ca_file: /etc/hostname holds no PEM certificate (NO_CERTIFICATE_OR_CRL_FOUND)"]),
    ("a file that never ends", ("", '[broker.tls]\nca_file = "/dev/zero"'),
     ["broker.tls.ca_file: /dev/zero is not a regular file"]),
    ("NUL in a file's path", ("", '[broker]\nusername = "u"\npassword_file = "/etc/hostname\\u0000"'),
     ["broker.password_file: a path may not hold a NUL character"]),
    ("NUL in a device", ('device = "/dev/serial/by-id/usb-x"', 'device = "/dev/serial/by-id/usb-x\\u0000"'),
     ["buses[0] (bus1).device: a path may not hold a NUL character"]),
    ("NUL in a user name", ("", '[broker]\nusername = "a\\u0000b"'),
     ["broker.username: MQTT takes no NUL character in a user name"]),
    ("queue beyond MQTT's message ids", ("", "[broker]\nqueue_size = 65434"),
     ["broker.queue_size: Input should be less than or equal to 65433"]),
    ("scaled beyond a float", ("command = 0x10", "command = 0x10\nscale = 1e308"),
     ["points[0] (probe.counter): scale and offset make the raw value 65535 too large for a finite number, which JSON cannot carry"]),
    ("integer scale beyond a float", ("command = 0x10", "command = 0x10\nscale = 1" + "0" * 400),
     ["points[0] (probe.counter): scale and offset make the raw value 65535 too large for a finite number, which JSON cannot carry"]),
    ("signed low end beyond a float", ('operation = "word"', 'operation = "long"\nscale = 1e301\noffset = -1.7e308'),
     ["points[0] (probe.counter): scale and offset make the raw value -8388608 too large for a finite number, which JSON cannot carry"]),
    ("too large to round", ("command = 0x10", "command = 0x10\nscale = 1e300"),
     ["points[0] (probe.counter): scale and offset make the raw value 65535 6.5535e+304, too large to round to 9 decimals"]),
    ("prometheus port", ("", "[prometheus]\nport = 0"), ["prometheus.port: Input should be greater than or equal to 1"]),
    ("prometheus address", ("", '[prometheus]\nport = 9100\naddress = "0.0.0.0 "'),
     ["prometheus.address: must be a host name or address"]),  # a configuration error, not passing trouble
    ("not TOML", ("", "[[points]\n"), None),
]


@pytest.mark.parametrize("change, expected", [pytest.param(c, e, id=n) for n, c, e in CASES])
def test_a_bad_file_gives_exactly_its_errors(change, expected):
    old, new = change
    text = GOOD.replace(old, new, 1) if old else GOOD + "\n" + new + "\n"
    found = errors(text)
    if expected is None:
        assert len(found) == 1 and found[0].startswith("(file): not valid TOML")
    else:
        assert found == expected


def test_every_error_of_a_file_at_once():
    text = (GOOD.replace('id = "lab"', 'id = "lab"\nfailure_threshold = 0')
            .replace("address = 5", "address = 300")
            .replace('operation = "word"', 'operation = "dword"')
            + '\n[[modules]]\nname = "probe"\nbus = "bus9"\naddress = 6\n')
    assert errors(text) == [
        "gateway.failure_threshold: Input should be greater than or equal to 1",
        "modules[0] (probe).address: Input should be less than or equal to 255",
        "points[0] (probe.counter).operation: Input should be 'byte', 'word', 'long' or 'data'",
        "modules[1] (probe).bus: no bus is named 'bus9'",
    ]


def test_a_password_is_read_but_never_shown(tmp_path, monkeypatch):
    secret = tmp_path / "secret"
    secret.write_text("hunter2-very-secret\n")
    secret.chmod(0o640)
    config = parse(GOOD + f'\n[broker]\nusername = "u"\npassword_file = "{secret}"\n')
    assert config.broker.password() == "hunter2-very-secret"
    assert "hunter2" not in repr(config) and "hunter2" not in str(config.model_dump())
    empty = tmp_path / "empty"
    empty.write_text("\n")
    assert errors(GOOD + f'\n[broker]\nusername = "u"\npassword_file = "{empty}"\n') == [
        f"broker.password_file: {empty} is empty"]
    monkeypatch.setenv("BELVAN_TEST_SECRET", "from-the-environment")
    config = parse(GOOD + '\n[broker]\nusername = "u"\npassword_env = "BELVAN_TEST_SECRET"\n')
    assert config.broker.password() == "from-the-environment" and "from-the-env" not in repr(config)


@pytest.mark.parametrize("mode, refused", [(0o600, False), (0o640, False), (0o660, False), (0o644, True),
                                           (0o602, True), (0o641, True)])
def test_a_password_file_that_others_may_read_is_refused(tmp_path, mode, refused):
    secret = tmp_path / "secret"
    secret.write_text("hunter2\n")
    secret.chmod(mode)
    text = GOOD + f'\n[broker]\nusername = "u"\npassword_file = "{secret}"\n'
    if not refused:
        assert parse(text).broker.password() == "hunter2"
        return
    (error,) = errors(text)
    assert error.startswith(f"broker.password_file: permissions {mode:04o} for {secret} are too open")
    assert "hunter2" not in error


MIB4 = 4 * 1024 * 1024  # the bound of the configuration file and of every file it names, written out


@pytest.mark.parametrize("size, refused", [(MIB4, False), (MIB4 + 1, True)])
def test_a_file_over_4_mib_is_refused_never_read_in_part(tmp_path, size, refused):
    # The password file, whose whole text is the password: one read in part would pass for a shorter one.
    secret = tmp_path / "secret"
    secret.write_bytes(b"p" * size)
    secret.chmod(0o600)
    text = GOOD + f'\n[broker]\nusername = "u"\npassword_file = "{secret}"\n'
    if refused:
        assert errors(text) == [f"broker.password_file: {secret} is larger than 4 MiB"]
    else:
        assert len(parse(text).broker.password()) == size
    # The configuration file itself, a comment making up its size.
    path = tmp_path / "gateway.toml"
    path.write_bytes(GOOD.encode() + b"#" + b"x" * (size - len(GOOD) - 2) + b"\n")
    assert path.stat().st_size == size
    if refused:
        with pytest.raises(ConfigError) as info:
            load(str(path))
        assert info.value.errors == [f"(file): {path} is larger than 4 MiB"]
    else:
        assert load(str(path)).gateway.id == "lab"


@pytest.mark.parametrize("name, error", [
    ("/dev/zero", "(file): /dev/zero is not a regular file"),  # never ends: it must not hold the check up
    ("/nonexistent/gateway.toml", "(file): cannot read /nonexistent/gateway.toml: No such file or directory"),
    ("LATIN1", "(file): LATIN1 is not UTF-8 text"),
])
def test_a_configuration_file_that_cannot_be_read_is_named_with_the_reason(tmp_path, name, error):
    if name == "LATIN1":
        name = str(tmp_path / "latin1.toml")
        Path(name).write_bytes(GOOD.encode() + b"# caf\xe9\n")
        error = error.replace("LATIN1", name)
    with pytest.raises(ConfigError) as info:
        load(name)
    assert info.value.errors == [error]


def with_gateway(text: str, lines: str) -> str:
    return text.replace('id = "lab"', 'id = "lab"\n' + lines, 1)


# The watchdog must outlast a report's interval and a command with its
# read-back: 1 + 2 * (1.29 + settle_limit) s, i.e. 4.582 s with the default
# settle_limit of 0.5 s.
@pytest.mark.parametrize("timeout, settle_limit, error", [
    (4.58, None, "must exceed 4.582 s, the longest a worker of bus 'bus1' can go without reporting"),
    (4.59, None, None),
    (3.6, 0.01, "the smallest allowed value is 3.61"),
    (3.61, 0.01, None),
    (23.58, 10.0, "the smallest allowed value is 23.59"),
    (23.59, 10.0, None),
])
def test_the_watchdog_outlasts_the_longest_step_of_a_worker(timeout, settle_limit, error):
    text = with_gateway(GOOD, f"worker_timeout = {timeout}")
    if settle_limit is not None:
        text = text.replace('device = "/dev/serial/by-id/usb-x"',
                            f'device = "/dev/serial/by-id/usb-x"\nsettle_wait = 0.0\nsettle_limit = {settle_limit}')
    if error is None:
        assert parse(text).gateway.worker_timeout == timeout
    else:
        (found,) = errors(text)
        assert found.startswith("gateway.worker_timeout: ") and error in found


def test_the_bus_that_settles_longest_sets_the_watchdog():
    text = with_gateway(GOOD, "worker_timeout = 10.0") + (
        '\n[[buses]]\nname = "slow"\ndevice = "/dev/ttyS1"\nsettle_limit = 5.0\n'
        '[[buses]]\nname = "quick"\ndevice = "/dev/ttyS2"\nsettle_limit = 0.1\n')
    (found,) = errors(text)
    assert "bus 'slow'" in found and "the smallest allowed value is 13.59" in found


# A bus's worker can have in flight its queue, one message per retained topic
# and a margin of 100, within MQTT's 65,535 message ids. The good file's bus
# retains its status, its health, the module's availability and discovery
# config, and the point: 5 topics.
@pytest.mark.parametrize("queue_size, discovery, extra_point, largest", [
    (65430, True, False, None),
    (65431, True, False, 65430),
    (65431, False, False, None),
    (65432, False, False, 65431),
    (65430, True, True, 65429),
])
def test_the_queue_fits_in_mqtt_message_ids_with_the_retained_topics(queue_size, discovery, extra_point, largest):
    text = GOOD + f"\n[broker]\nqueue_size = {queue_size}\n[homeassistant]\ndiscovery = {str(discovery).lower()}\n"
    if extra_point:
        text += '[[points]]\nmodule = "probe"\nname = "other"\noperation = "byte"\ncommand = 0x11\n'
    if largest is None:
        assert parse(text).broker.queue_size == queue_size
    else:
        (found,) = errors(text)
        assert found.startswith(f"broker.queue_size: the largest allowed queue_size for this file is {largest}: ")


def test_retained_topics_counts_each_bus_on_its_own():
    text = GOOD + ('\n[[buses]]\nname = "bus2"\ndevice = "/dev/ttyS1"\n'
                   '[[modules]]\nname = "m2"\nbus = "bus2"\naddress = 1\n'
                   '[[modules]]\nname = "m3"\nbus = "bus2"\naddress = 2\n')
    config = parse(text)
    assert (retained_topics(config, "bus1"), retained_topics(config, "bus2")) == (5, 6)
    config = parse(text + "[homeassistant]\ndiscovery = false\n")
    assert (retained_topics(config, "bus1"), retained_topics(config, "bus2")) == (4, 4)


def config_text(buses: list[str], modules: list[tuple[str, str]], points: list[tuple[str, str]],
                commands: list[tuple[str, str]] = (), discovery: bool = True, prefix: str = "homeassistant") -> str:
    """A file of these buses, (module, bus), (module, point) and (module, command)."""
    return to_toml({
        "gateway": {"id": "lab"},
        "homeassistant": {"discovery": discovery, "prefix": prefix},
        "buses": [{"name": name, "device": f"/dev/ttyS{index}"} for index, name in enumerate(buses)],
        "modules": [{"name": name, "bus": bus, "address": index} for index, (name, bus) in enumerate(modules)],
        "points": [{"module": module, "name": name, "operation": "byte", "command": 1} for module, name in points],
        "commands": [{"module": module, "name": name, "operation": "simple", "command": 2}
                     for module, name in commands],
    })


# Names joined by '_' into Home Assistant's ids, or topics that meet.
@pytest.mark.parametrize("text, expected", [
    pytest.param(config_text(["line", "line_2"], [("2_pump", "line"), ("pump", "line_2")], []),
                 ["modules[1] (pump).name: the Home Assistant device id 'lab_line_2_pump' is also that of modules[0] (2_pump).name: "
                  "rename one of them"], id="device ids of two buses"),
    pytest.param(config_text(["bus1"], [("pump", "bus1"), ("pump_speed", "bus1")],
                             [("pump", "speed_set"), ("pump_speed", "set")]),
                 ["points[1] (pump_speed.set).name: the Home Assistant unique_id 'lab_bus1_pump_speed_set' is also that of "
                  "points[0] (pump.speed_set).name: rename one of them"], id="unique ids of two points"),
    pytest.param(config_text(["bus1"], [("pump", "bus1"), ("pump_speed", "bus1")], [("pump_speed", "set")],
                             [("pump", "speed_set")]),
                 ["commands[0] (pump.speed_set).name: the Home Assistant unique_id 'lab_bus1_pump_speed_set' is also "
                  "that of points[0] (pump_speed.set).name: rename one of them"], id="a command's and a point's"),
    pytest.param(config_text(["bus1"], [("pump", "bus1")], [], prefix="belvan/lab"),
                 ["homeassistant.prefix: the topic 'belvan/lab/status' is also that of gateway.id: "
                  "rename one of them"], id="Home Assistant's status topic is the gateway's"),
])
def test_topics_and_home_assistant_ids_never_collide(text, expected):
    assert errors(text) == expected


@pytest.mark.parametrize("text", [
    config_text(["line", "line_2"], [("2_pump", "line"), ("pump", "line_2")], [], discovery=False),
    config_text(["bus1"], [("pump", "bus1"), ("pump_speed", "bus1")], [("pump", "speed_set"), ("pump_speed", "set")],
                discovery=False),
    config_text(["bus1", "bus2"], [("pump", "bus1"), ("valve", "bus2")], [("pump", "speed"), ("valve", "speed")],
                [("pump", "start"), ("valve", "start")]),
])
def test_names_that_meet_nowhere_are_valid(text):
    parse(text)


# Whatever a name holds, the checks between tables compare only names.
@pytest.mark.parametrize("old, new, where", [
    ('name = "bus1"', 'name = ["b"]', "buses[0].name"),
    ('name = "probe"', "name = {x = 1}", "modules[0].name"),
    ('module = "probe"\nname = "counter"', 'module = ["m"]\nname = "counter"', "points[0] (counter).module"),
    ('bus = "bus1"', "bus = [[1], {a = 2}]", "modules[0] (probe).bus"),
    ('read_back = "counter"', "read_back = {point = 1}", "commands[0] (probe.trigger).read_back"),
    ('module = "probe"\nname = "trigger"', 'module = "probe"\nname = ["trigger"]', "commands[0].name"),
])
def test_any_value_where_a_name_belongs_is_an_error_with_its_path(old, new, where):
    found = errors(GOOD.replace(old, new, 1))
    assert f"{where}: Input should be a valid string" in found


# The raw range of a word is 0..65535 unsigned, -32768..32767 signed; with
# decimals = 0 the rounding multiplies by 1 only.
@pytest.mark.parametrize("lines, error", [
    ("scale = 3e303\ndecimals = 0", "the raw value 65535 too large for a finite number"),
    ("scale = 3e303\ndecimals = 0\nsigned = true", None),
    ("scale = 1e300\ndecimals = 0", None),
    ("scale = 1e300\ndecimals = 3", None),
    ("scale = 1e300\ndecimals = 4", "6.5535e+304, too large to round to 4 decimals"),
])
def test_scaled_values_stay_finite_over_the_raw_range(lines, error):
    text = GOOD.replace("command = 0x10", "command = 0x10\n" + lines, 1)
    if error is None:
        parse(text)
    else:
        (found,) = errors(text)
        assert found.startswith("points[0] (probe.counter): scale and offset make the raw value") and error in found


# An error names the item by its position and its name; where the file
# gives it no valid name, by its position alone. What a message quotes
# from the file is never changed, even where it looks like an item.
NAMING = [
    ("a point", ("command = 0x10", "command = 0x10\nperod = 2"), ["points[0] (probe.counter).perod: unknown key (a typo?)"]),
    ("a point of no valid module", ('module = "probe"\nname = "counter"', 'module = "pro be"\nname = "counter"'),
     ["points[0] (counter).module: must be a name of 1 to 64 letters, digits, '_' or '-'",
      "commands[0] (probe.trigger).read_back: module 'probe' has no point named 'counter'"]),
    ("a point without a name", ('name = "counter"\n', ""),
     ["points[0].name: Field required", "commands[0] (probe.trigger).read_back: module 'probe' has no point named "
      "'counter'"]),
    ("a module named by a table", ('name = "probe"\nbus', "name = {a = 1}\nbus"),
     ["modules[0].name: Input should be a valid string", "points[0] (probe.counter).module: no module is named 'probe'",
      "commands[0] (probe.trigger).module: no module is named 'probe'"]),
    ("a quoted value that looks like an item", ("", '[[buses]]\nname = "bus2"\ndevice = "/dev/points[0]"\n'
                                                     '[[buses]]\nname = "bus3"\ndevice = "/dev/points[0]"'),
     ["buses[2] (bus3).device: the device '/dev/points[0]' is taken by buses[1] (bus2)"]),
]


@pytest.mark.parametrize("change, expected", [pytest.param(c, e, id=n) for n, c, e in NAMING])
def test_an_error_names_its_item(change, expected):
    old, new = change
    assert errors(GOOD.replace(old, new, 1) if old else GOOD + "\n" + new + "\n") == expected
