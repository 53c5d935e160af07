"""`belvan-gateway check` against whatever a file can hold: the example
with one value of another type or out of range gives that key's error,
random documents give a configuration or errors, and the process always
ends with its status and, with --json, one JSON object."""

from __future__ import annotations

import json
import math
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from belvan_gateway.config import Config, ConfigError, key_path, parse
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = tomllib.loads((ROOT / "examples" / "gateway.toml").read_text())
SETTINGS = settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def toml_string(text: str) -> str:
    # JSON's escapes are TOML's, but for the surrogate pairs of ensure_ascii and a raw DEL.
    return json.dumps(text, ensure_ascii=False).replace("\x7f", "\\u007f")


def toml_value(value: Any) -> str:
    """Any value as TOML, tables and arrays inline, so that a whole
    document is one line per top-level key."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf") if math.isinf(value) else repr(value)
    if isinstance(value, str):
        return toml_string(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    assert isinstance(value, dict)
    return "{" + ", ".join(f"{toml_string(k)} = {toml_value(v)}" for k, v in value.items()) + "}"


def dump(document: dict[str, Any]) -> str:
    return "".join(f"{toml_string(key)} = {toml_value(value)}\n" for key, value in document.items())


def leaves(value: Any, path: tuple[Any, ...] = ()) -> list[tuple[tuple[Any, ...], Any]]:
    if isinstance(value, dict):
        return [leaf for key, sub in value.items() for leaf in leaves(sub, path + (key,))]
    if isinstance(value, list) and value and isinstance(value[0], dict):
        return [leaf for index, sub in enumerate(value) for leaf in leaves(sub, path + (index,))]
    return [(path, value)]


def replaced(document: Any, path: tuple[Any, ...], value: Any) -> Any:
    if not path:
        return value
    copy = dict(document) if isinstance(document, dict) else list(document)
    copy[path[0]] = replaced(document[path[0]], path[1:], value)
    return copy


LEAVES = leaves(EXAMPLE)
SCALARS = {"text": st.text(max_size=12), "integer": st.integers(), "float": st.floats(),
           "boolean": st.booleans()}
NESTED = [st.lists(st.integers() | st.text(max_size=3), max_size=3),
          st.dictionaries(st.text(max_size=4), st.integers(), max_size=2)]


def kind(value: Any) -> str:
    return {bool: "boolean", int: "integer", float: "float", str: "text"}[type(value)]


def other_type(value: Any) -> st.SearchStrategy[Any]:
    """A value of a type the key does not take: a float key takes an integer too."""
    taken = {kind(value)} | ({"integer"} if kind(value) == "float" else set())
    return st.one_of(*[strategy for name, strategy in SCALARS.items() if name not in taken], *NESTED)


def out_of_range(value: Any) -> st.SearchStrategy[Any]:
    """For the example's numbers: beyond any limit the runtime can meet."""
    if kind(value) == "integer":
        return st.integers(max_value=-(2**31)) | st.integers(min_value=2**31)
    return st.floats(min_value=1e305) | st.sampled_from([math.inf, -math.inf, math.nan])


def assert_error_at(text: str, path: tuple[Any, ...]) -> None:
    with pytest.raises(ConfigError) as info:
        parse(text)
    target = key_path(path)
    # An item is named by its position and, where it has one, its name: points[0] (probe.temperature).
    paths = [re.sub(r" \([A-Za-z0-9_.-]+\)", "", error.split(": ", 1)[0]) for error in info.value.errors]
    # The key's own error, or its table's where a rule joins keys of one table (scale and offset, say).
    assert any(target == p or target.startswith((p + ".", p + "[")) for p in paths), (target, info.value.errors)


def test_the_example_is_valid():
    assert isinstance(parse(dump(EXAMPLE)), Config)  # the inline rendering means the same as the file


@SETTINGS
@given(st.data())
def test_a_value_of_another_type_is_an_error_at_its_key(data):
    path, value = data.draw(st.sampled_from(LEAVES), label="key")
    assert_error_at(dump(replaced(EXAMPLE, path, data.draw(other_type(value), label="value"))), path)


NUMBERS = [(path, value) for path, value in LEAVES if kind(value) in ("integer", "float")]


@SETTINGS
@given(st.data())
def test_a_number_out_of_range_is_an_error_at_its_key(data):
    path, value = data.draw(st.sampled_from(NUMBERS), label="key")
    assert_error_at(dump(replaced(EXAMPLE, path, data.draw(out_of_range(value), label="value"))), path)


# Documents of random shape, with the real tables' and keys' names among random ones.
NAMES = sorted({str(part) for path, _ in LEAVES for part in path if isinstance(part, str)}
               | {"tls", "ca_file", "password_file", "module", "read_back", "broker", "prometheus"})
KEYS = st.sampled_from(NAMES) | st.text(max_size=6)
VALUES = st.recursive(
    st.none().map(lambda _: "") | st.booleans() | st.integers() | st.floats() | st.text(max_size=10)
    | st.sampled_from(["/", "/dev/zero", "/dev/null", "probe", "demo", "word", "data"]),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(KEYS, inner, max_size=4),
    max_leaves=30)


def parses_or_refuses(text: str) -> None:
    try:
        assert isinstance(parse(text), Config)
    except ConfigError as exc:
        assert exc.errors and all(isinstance(error, str) and ": " in error for error in exc.errors)


@SETTINGS
@given(st.dictionaries(KEYS, VALUES, max_size=6))
def test_a_random_document_is_a_configuration_or_its_errors(document):
    parses_or_refuses(dump(document))


@SETTINGS
@given(st.data())
def test_the_example_with_any_part_replaced_is_a_configuration_or_its_errors(data):
    path, _ = data.draw(st.sampled_from(LEAVES), label="key")
    cut = data.draw(st.integers(min_value=1, max_value=len(path)), label="depth")
    parses_or_refuses(dump(replaced(EXAMPLE, path[:cut], data.draw(VALUES, label="value"))))


@settings(max_examples=100, deadline=None, database=None)
@given(st.text(alphabet=st.sampled_from('[]{}=."\'#\n abc0123,-'), max_size=60) | st.text(max_size=60))
def test_any_text_is_a_configuration_or_its_errors(text):
    parses_or_refuses(text)


GOOD = (ROOT / "examples" / "gateway.toml").read_text()

# Files that once ended check in a traceback: the key path each must name.
HOSTILE = [
    ('name = "demo"\ndevice', 'name = ["b"]\ndevice', "buses[0].name"),
    ('name = "probe"\nbus', "name = {x = 1}\nbus", "modules[0].name"),
    ('module = "probe"\nname = "counter"', 'module = ["m"]\nname = "counter"', "points[0] (counter).module"),
    ('device = "/tmp/belvan-demo"', 'device = "/tmp/belvan\\u0000demo"', "buses[0] (demo).device"),
    ('id = "demo"', 'id = "demo"\nnested = ' + "[" * 100_000 + "]" * 100_000, "(file)"),
]


@pytest.mark.parametrize("old, new, where", HOSTILE, ids=[where for _, _, where in HOSTILE])
def test_check_json_on_a_hostile_file_exits_2_with_one_json_object(tmp_path, old, new, where):
    assert old in GOOD
    path = tmp_path / "hostile.toml"
    path.write_text(GOOD.replace(old, new, 1))
    result = subprocess.run([sys.executable, "-m", "belvan_gateway", "check", "--json", str(path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and result.stderr == "", result.stderr
    report = json.loads(result.stdout)  # one object, the whole output
    assert report["valid"] is False and any(error.startswith(f"{where}: ") for error in report["errors"]), report
