"""The description file of conform: the gateway's entries carry over, and
a malformed or hostile file gets every error at once, never a traceback."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest
from belvan_cli.conform_description import MAX_FILE, DescriptionError, load, parse
from hypothesis import given, settings
from hypothesis import strategies as st

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

EXAMPLES = Path(__file__).parents[2] / "examples"


def test_the_gateway_examples_entries_carry_over() -> None:
    """A module's points and commands of a gateway's configuration, as they
    are, make a description."""
    config = tomllib.loads((EXAMPLES / "gateway.toml").read_text())
    entries = {"points": config["points"], "commands": config["commands"]}
    description = parse(json.dumps(entries))
    assert [(point.name, point.operation, point.command) for point in description.points] == [
        ("counter", "word", 0x10), ("temperature", "long", 0x11), ("pressure", "long", 0x12),
        ("status", "byte", 0x02), ("identity", "data", 0x01)]
    assert description.point("identity").lengths() == (23, 23)
    interval = next(command for command in description.commands if command.name == "interval")
    assert (interval.low, interval.high, interval.busy_retries) == (1, 60000, 3)


def test_the_shipped_description_of_the_demo_probe() -> None:
    description = load(str(EXAMPLES / "demo-probe.json"))
    memory = description.point("memory")
    assert memory.request(5) == bytes((5, 0x40, 0, 4)) and memory.lengths() == (4, 4)
    assert description.unknown_id() == 0xFF
    label = next(command for command in description.commands if command.name == "label")
    assert label.request(5, b"ab") == bytes((5, 2)) + b"ab" and label.command is None


@pytest.mark.parametrize(("text", "message"), [
    ("", "not valid JSON"),
    ("[1, 2]", "must be a JSON object"),
    ("[" * 100000 + "]" * 100000, "nested too deep"),
    ('{"points": [{"name": "a", "operation": "byte", "command": NaN}]}', "NaN is no number"),
    ('{"points": {}}', "points: must be a list"),
    ('{"points": [1]}', "points[0]: must be an object"),
    ('{"pointz": []}', "(file).pointz: unknown key"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 16, "perod": 1}]}', "points[0].perod: unknown key"),
    ('{"points": [{"name": "a", "operation": "float", "command": 16}]}', "points[0].operation: must be one of"),
    ('{"points": [{"name": "a", "operation": "byte"}]}', "points[0].command: missing"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 256}]}', "256 is outside 0..255"),
    ('{"points": [{"name": "a", "operation": "byte", "command": -1}]}', "-1 is outside 0..255"),
    ('{"points": [{"name": "a", "operation": "byte", "command": true}]}', "must be an integer"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 1.5}]}', "must be an integer"),
    ('{"points": [{"name": "a", "operation": "byte", "command": "0x1g"}]}', "must be an integer"),
    ('{"points": [{"name": "a", "operation": "byte", "command": "0x' + "f" * 5000 + '"}]}', "must be an integer"),
    ('{"points": [{"name": "a b", "operation": "byte", "command": 1}]}', "points[0].name: must be 1 to 64"),
    ('{"points": [{"name": "' + "n" * 65 + '", "operation": "byte", "command": 1}]}', "must be 1 to 64"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 1, "max_length": 2}]}', "has 1 data byte"),
    ('{"points": [{"name": "a", "operation": "data", "command": 1, "max_length": 32}]}', "32 is outside 0..31"),
    ('{"points": [{"name": "a", "operation": "raw", "command": 1, "max_length": 125}]}', "125 is outside 0..124"),
    ('{"points": [{"name": "a", "operation": "data", "command": 1, "min_length": 5, "max_length": 4}]}',
     "min_length is more than max_length"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 1, "arguments": [1]}]}', "only a raw ask"),
    ('{"points": [{"name": "a", "operation": "raw", "command": 1, "arguments": [300]}]}', "arguments[0]: 300"),
    ('{"points": [{"name": "a", "operation": "raw", "command": 1, "arguments": ' + json.dumps([0xC0] * 70) + '}]}',
     "more than the link's 128 bytes"),
    ('{"points": [{"name": "a", "operation": "raw", "command": 1, "arguments": "00 01"}]}', "must be a list"),
    ('{"points": ' + json.dumps([{"name": f"p{n}", "operation": "byte", "command": 1} for n in range(257)]) + '}',
     "257 entries, more than 256"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 1}, {"name": "a", "operation": "word", "command": 2}]}',
     "the name 'a' is given twice"),
    ('{"points": [{"name": "a", "operation": "byte", "command": 1}], '
     '"commands": [{"name": "b", "operation": "simple", "command": 1}]}', "id 0x01 is also 'a'"),
    ('{"commands": [{"name": "b", "operation": "data", "command": 1}]}', "it has no command id"),
    ('{"commands": [{"name": "b", "operation": "byte"}]}', "commands[0].command: missing"),
    ('{"commands": [{"name": "b", "operation": "byte", "command": 1, "max": 256}]}', "256 is outside -128..255"),
    ('{"commands": [{"name": "b", "operation": "word", "command": 1, "min": 9, "max": 8}]}', "min is more than max"),
    ('{"commands": [{"name": "b", "operation": "simple", "command": 1, "min": 0}]}', "takes no byte or word"),
    ('{"commands": [{"name": "b", "operation": "data", "max_length": 125}]}', "125 is outside 0..124"),
    ('{"commands": [{"name": "b", "operation": "data", "read_back": "nothing"}]}', "no point is named 'nothing'"),
    ('{"commands": [{"name": "b", "operation": "simple", "command": 1, "busy_retry_delay": 1e308}]}', "0 to 60 seconds"),
    ('{"commands": [{"name": "b", "operation": "simple", "command": 1, "busy_retries": 101}]}', "outside 0..100"),
    ('{"unused_command": 1, "commands": [{"name": "b", "operation": "simple", "command": 1}]}',
     "0x01 is an id the description names"),
])
def test_a_malformed_description_is_refused_with_where_and_why(text: str, message: str) -> None:
    with pytest.raises(DescriptionError) as caught:
        parse(text, "probe.json")
    assert any(message in error for error in caught.value.errors), caught.value.errors
    assert all(len(error) < 300 for error in caught.value.errors)  # a hostile value is not echoed whole


def test_every_error_is_reported_at_once() -> None:
    text = json.dumps({"points": [{"name": "a", "operation": "byte", "command": 300},
                                  {"name": "b!", "operation": "long", "command": 1}],
                       "commands": [{"name": "c", "operation": "shout", "command": 2}]})
    with pytest.raises(DescriptionError) as caught:
        parse(text)
    assert [error.split(":")[0] for error in caught.value.errors] == [
        "points[0].command", "points[1].name", "commands[0].operation"]


def test_a_flood_of_errors_is_cut_short() -> None:
    text = json.dumps({"points": [{"name": "a", "operation": "x"}] * 256})
    with pytest.raises(DescriptionError) as caught:
        parse(text)
    assert len(caught.value.errors) == 50


@pytest.mark.parametrize(("content", "message"), [
    (b"\xff\xfe{}", "not UTF-8 text"),
    (b" " * (MAX_FILE + 1), "larger than 1024 KiB"),
])
def test_a_file_that_is_no_description(tmp_path: Path, content: bytes, message: str) -> None:
    path = tmp_path / "probe.json"
    path.write_bytes(content)
    with pytest.raises(DescriptionError) as caught:
        load(str(path))
    assert any(message in error for error in caught.value.errors)


def test_a_folder_or_a_device_is_no_description(tmp_path: Path) -> None:
    for path in (str(tmp_path), "/dev/zero"):
        with pytest.raises(DescriptionError):
            load(path)


JSON = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=12), children, max_size=4),
    max_leaves=30)
KEYS = st.sampled_from(["name", "operation", "command", "min", "max", "min_length", "max_length", "arguments",
                        "read_back", "busy_retries", "busy_retry_delay", "period"])
ENTRY = st.dictionaries(KEYS, JSON | st.sampled_from(["byte", "word", "long", "data", "raw", "simple", "0x10", "a"]),
                        max_size=8)


@settings(max_examples=300, deadline=None)
@given(st.one_of(JSON, st.fixed_dictionaries({}, optional={"points": st.lists(ENTRY, max_size=4),
                                                          "commands": st.lists(ENTRY, max_size=4),
                                                          "unused_command": JSON})))
def test_any_json_gives_a_description_or_errors(value: object) -> None:
    try:
        description = parse(json.dumps(value))
    except DescriptionError as error:
        assert error.errors
        return
    for point in description.points:
        assert 0 <= point.command <= 255 and len(point.request(5)) <= 128
    assert description.unknown_id() in (None, *range(256))


def test_with_every_id_named_there_is_no_unknown_id() -> None:
    commands = [{"name": f"c{n}", "operation": "simple", "command": n} for n in range(256)]
    assert parse(json.dumps({"commands": commands})).unknown_id() is None


@pytest.mark.parametrize("key", ["a\nbelvan: all passed", "\x1b[2J\x1b[31m", "\ud800", "\u202egnp.", "x" * 500])
def test_an_unknown_key_is_shown_quoted_and_short(key: str) -> None:
    """A key comes from the file: what it holds may not reach the terminal as it is."""
    with pytest.raises(DescriptionError) as caught:
        parse(json.dumps({key: 1, "points": [{"name": "a", "operation": "byte", "command": 1, key: 2}]}))
    assert len(caught.value.errors) == 2
    for error in caught.value.errors:
        assert error.isprintable() and error.endswith(": unknown key") and len(error) < 80, error
        error.encode("utf-8")


@pytest.mark.parametrize(("entries", "refused"), [
    # Two points on one ask are one request read twice, as a gateway may publish a byte twice.
    ({"points": [{"name": "a", "operation": "byte", "command": 1}, {"name": "b", "operation": "byte", "command": 1}]},
     False),
    ({"commands": [{"name": "a", "operation": "simple", "command": 1},
                   {"name": "b", "operation": "simple", "command": 1}]}, False),
    # An ask and a simple command on one id cannot both be, whatever their names.
    ({"points": [{"name": "a", "operation": "byte", "command": 1}],
      "commands": [{"name": "a", "operation": "simple", "command": 1}]}, True),
    ({"points": [{"name": "a", "operation": "byte", "command": 1}],
      "commands": [{"name": "b", "operation": "simple", "command": 1}]}, True),
])
def test_one_id_for_an_ask_and_a_simple_command(entries: dict, refused: bool) -> None:
    if not refused:
        parse(json.dumps(entries))
        return
    with pytest.raises(DescriptionError) as caught:
        parse(json.dumps(entries))
    assert [error for error in caught.value.errors if "id 0x01 is also" in error], caught.value.errors
