"""The configuration: every error at once, each with its key path; the
cross-references between sections; secrets never shown."""

from __future__ import annotations

import pytest
from belvan_gateway.config import ConfigError, parse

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
    ("unknown key", ('name = "bus1"', 'name = "bus1"\nspeed = 115'), ["buses[0].speed: unknown key (a typo?)"]),
    ("unknown section", ("", "[mqtt]\nhost = 'x'"), ["mqtt: unknown key (a typo?)"]),
    ("no buses", ('[[buses]]\nname = "bus1"\ndevice = "/dev/serial/by-id/usb-x"', ""),
     ["buses: Field required", "modules[0].bus: no bus is named 'bus1'"]),
    ("name with a slash", ('id = "lab"', 'id = "lab/1"'), ["gateway.id: must be a name of 1 to 64 letters, digits, '_' or '-'"]),
    ("wildcard in a name", ('name = "counter"', 'name = "count+"'),
     ["points[0].name: must be a name of 1 to 64 letters, digits, '_' or '-'",
      "commands[0].read_back: module 'probe' has no point named 'counter'"]),
    ("reserved module name", ('name = "probe"', 'name = "status"'),
     ["modules[0].name: 'status' is a topic level of the gateway's own; a module may not be named status or health",
      "points[0].module: no module is named 'probe'", "commands[0].module: no module is named 'probe'"]),
    ("relative device", ('device = "/dev/serial/by-id/usb-x"', 'device = "ttyUSB0"'),
     ["buses[0].device: must be an absolute path, e.g. /dev/serial/by-id/..."]),
    ("rate", ('device = "/dev/serial/by-id/usb-x"', 'device = "/dev/serial/by-id/usb-x"\nrate = 9600'),
     ["buses[0].rate: must be a rate in kbit/s the link takes: 115, 230, 460 or 921"]),
    ("address too big", ("address = 5", "address = 256"), ["modules[0].address: Input should be less than or equal to 255"]),
    ("address as text", ("address = 5", 'address = "5"'), ["modules[0].address: Input should be a valid integer"]),
    ("negative period", ("command = 0x10", "command = 0x10\nperiod = -1"),
     ["points[0].period: Input should be greater than or equal to 0"]),
    ("operation", ('operation = "word"', 'operation = "dword"'),
     ["points[0].operation: Input should be 'byte', 'word', 'long' or 'data'"]),
    ("scale zero", ("command = 0x10", "command = 0x10\nscale = 0"),
     ["points[0]: scale 0 would make every value equal the offset"]),
    ("scale on data", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nscale = 2'),
     ["points[0]: scale and offset are for numbers; a data point gives bytes (format hex or text)"]),
    ("lengths on a number", ("command = 0x10", "command = 0x10\nmin_length = 2"),
     ["points[0]: format, min_length and max_length are for data points only"]),
    ("min_length above max_length", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nmin_length = 3\nmax_length = 2'),
     ["points[0]: min_length is more than max_length"]),
    ("data longer than a frame holds", ('operation = "word"\ncommand = 0x10', 'operation = "data"\ncommand = 0x10\nmax_length = 125'),
     ["points[0].max_length: Input should be less than or equal to 124"]),
    ("threshold", ('id = "lab"', 'id = "lab"\nfailure_threshold = 0'),
     ["gateway.failure_threshold: Input should be greater than or equal to 1"]),
    ("back-off over its cap", ('id = "lab"', 'id = "lab"\nprobe_backoff = 60.0'),
     ["gateway: probe_backoff must not exceed probe_backoff_max"]),
    ("unknown module", ('module = "probe"\nname = "counter"', 'module = "probes"\nname = "counter"'),
     ["points[0].module: no module is named 'probes'",
      "commands[0].read_back: module 'probe' has no point named 'counter'"]),
    ("duplicate address", ("", '[[modules]]\nname = "other"\nbus = "bus1"\naddress = 5'),
     ["modules[1].address: on its bus, the address 5 is taken by modules[0]"]),
    ("duplicate module name", ("", '[[modules]]\nname = "probe"\nbus = "bus1"\naddress = 6'),
     ["modules[1].name: the name 'probe' is taken by modules[0]"]),
    ("duplicate bus device", ("", '[[buses]]\nname = "bus2"\ndevice = "/dev/serial/by-id/usb-x"'),
     ["buses[1].device: the device '/dev/serial/by-id/usb-x' is taken by buses[0]"]),
    ("point and command of one name", ('name = "trigger"', 'name = "counter"'),
     ["commands[0].name: module 'probe' already has points[0] named 'counter'"]),
    ("read-back of an unknown point", ('read_back = "counter"', 'read_back = "count"'),
     ["commands[0].read_back: module 'probe' has no point named 'count'"]),
    ("simple command with a range", ('operation = "simple"', 'operation = "simple"\nmax = 3'),
     ["commands[0]: a simple command takes no argument: no min or max"]),
    ("word range beyond 16 bits", ('operation = "simple"', 'operation = "word"\nmax = 70000'),
     ["commands[0]: max 70000 is outside what a word argument carries (-32768..65535)"]),
    ("min above max", ('operation = "simple"', 'operation = "byte"\nmin = 9\nmax = 3'),
     ["commands[0]: min must not exceed max"]),
    ("data command with an id", ('operation = "simple"', 'operation = "data"'),
     ["commands[0]: a data command sends (address, length, data): it has no command id"]),
    ("protocol", ("", '[broker]\nprotocol = "3"'), ["broker.protocol: Input should be '5' or '3.1.1'"]),
    ("password without a user", ("", '[broker]\npassword_env = "HOME"'), ["broker: a password needs a username"]),
    ("password env unset", ("", '[broker]\nusername = "u"\npassword_env = "BELVAN_NO_SUCH_VARIABLE"'),
     ["broker.password_env: the environment variable BELVAN_NO_SUCH_VARIABLE is not set"]),
    ("certificate without key", ("", '[broker.tls]\ncert_file = "/etc/hostname"'),
     ["broker.tls: cert_file and key_file go together: give both for a client certificate, or neither"]),
    ("unreadable CA", ("", '[broker.tls]\nca_file = "/nonexistent/ca.crt"'),
     ["broker.tls.ca_file: cannot read /nonexistent/ca.crt: No such file or directory"]),
    ("prometheus port", ("", "[prometheus]\nport = 0"), ["prometheus.port: Input should be greater than or equal to 1"]),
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
        "modules[0].address: Input should be less than or equal to 255",
        "points[0].operation: Input should be 'byte', 'word', 'long' or 'data'",
        "modules[1].bus: no bus is named 'bus9'",
    ]


def test_a_password_is_read_but_never_shown(tmp_path, monkeypatch):
    secret = tmp_path / "secret"
    secret.write_text("hunter2-very-secret\n")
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
