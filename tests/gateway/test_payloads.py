"""What comes from the broker, parsed: a command's payload, a command topic
and a response topic are refused or accepted, and never raise; data is
sent as its exact bytes; a bounded log and a fair share of the bus for
commands."""

from __future__ import annotations

import io
import json

import pytest
from belvan_gateway import log as log_module
from belvan_gateway.commands import Refused, parse_argument
from belvan_gateway.config import Command
from belvan_gateway.log import Log
from belvan_gateway.schedule import CommandShare
from belvan_gateway.topics import Topics
from hypothesis import given, settings
from hypothesis import strategies as st

COMMANDS = {
    "simple": Command(module="m", name="c", operation="simple", command=0x30),
    "byte": Command(module="m", name="c", operation="byte", command=0x21, min=-5, max=10),
    "word": Command(module="m", name="c", operation="word", command=0x20, min=1, max=60000),
    "hex": Command(module="m", name="c", operation="data"),
    "text": Command(module="m", name="c", operation="data", format="text", max_length=16),
}
TOPICS = Topics("belvan", "gw")

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=20),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=12)


def outcome(kind: str, payload: bytes):
    try:
        return parse_argument(COMMANDS[kind], 5, payload)
    except Refused as exc:
        assert str(exc)  # every refusal says why
        return Refused


@settings(max_examples=300, deadline=None, database=None)
@given(kind=st.sampled_from(sorted(COMMANDS)), payload=st.binary(max_size=300))
def test_any_payload_is_accepted_or_refused_never_raised(kind, payload):
    outcome(kind, payload)


@settings(max_examples=300, deadline=None, database=None)
@given(kind=st.sampled_from(sorted(COMMANDS)), value=json_values, wrap=st.booleans())
def test_any_json_payload_is_accepted_or_refused_never_raised(kind, value, wrap):
    outcome(kind, json.dumps({"value": value} if wrap else value).encode())


# payloads that ended a worker, or sent other bytes than the ones given, and what they must give
HOSTILE = [
    ("word", b"1" * 5000, Refused),  # int() refuses more than 4300 digits with ValueError
    ("word", b'{"value": ' + b"1" * 5000 + b"}", Refused),  # so does json
    ("word", b'{"value": ' + b"1" * 1000 + b"}", Refused),  # within the size bound: outside the range
    ("word", b"[" * 100_000, Refused),  # RecursionError in json
    ("word", b"{" * 1000, Refused),  # deep, within the size bound
    ("hex", b'{"value": ' * 200 + b'"00"' + b"}" * 200, Refused),
    ("word", b"0x" + b"f" * 30, Refused),
    ("word", b"  500\n", 500),
    ("byte", b"-5", -5),
    ("byte", b"0x0a", 10),
    ("text", b"  hi\n", b"  hi\n"),  # text is its exact bytes
    ("text", b" ", b" "),
    ("text", b"{abc", b"{abc"),
    ("text", b'{"other": 1}', b'{"other": 1}'),  # not the one JSON form: text
    ("text", b'{"value": " x "}', b" x "),
    ("text", b'{"value": 5}', Refused),
    ("text", b'{"value": "\\ud800"}', Refused),  # a lone surrogate is no UTF-8
    ("text", b"\xff\xfe", Refused),
    ("text", "é" * 8, "é" * 8),  # 16 bytes: the limit
    ("text", "é" * 8 + "x", Refused),
    ("hex", b"c0 DB\n", b"\xc0\xdb"),
    ("hex", b"", b""),
    ("simple", b"", None),
    ("simple", b'{"value": null}', None),
    ("simple", b"{}", None),
    ("simple", b" PRESS ", None),
    ("simple", b"{", Refused),
    ("hex", b"0" * 1025, Refused),
]


@pytest.mark.parametrize("kind, payload, expected", HOSTILE, ids=lambda v: repr(v)[:40] if isinstance(v, bytes) else None)
def test_hostile_and_exact_payloads(kind, payload, expected):
    if isinstance(payload, str):
        payload = payload.encode()
    if isinstance(expected, str):
        expected = expected.encode()
    assert outcome(kind, payload) == expected


def test_the_size_bound_is_the_limit_and_not_below_it():
    at_limit = b"0a" + b" " * 1022  # 1,024 bytes
    assert parse_argument(COMMANDS["hex"], 5, at_limit) == b"\x0a"
    with pytest.raises(Refused, match="exceeds the limit of 1024"):
        parse_argument(COMMANDS["hex"], 5, at_limit + b" ")


@settings(max_examples=500, deadline=None, database=None)
@given(topic=st.text(max_size=200) | st.lists(st.text(alphabet="ab+#/$\x00", max_size=5), max_size=40).map("/".join))
def test_any_topic_is_parsed_or_refused_never_raised(topic):
    target = TOPICS.parse_command("bus1", topic)
    assert target is None or (topic == f"belvan/gw/bus1/{target[0]}/{target[1]}/set")
    problem = TOPICS.response_topic_problem(topic)
    if problem is None:  # what is answered is a topic name a broker takes, and none of the gateway's own
        assert topic and "+" not in topic and "#" not in topic and not topic.startswith("$")
        assert topic.count("/") < 32 and len(topic.encode("utf-8", "surrogatepass")) <= 1024
        assert not topic.startswith("belvan/") or topic.startswith("belvan/gw/replies/")
        assert not topic.startswith("homeassistant/") and topic not in ("belvan", "homeassistant")


RESPONSE_TOPICS = [
    ("replies/demo", None),
    ("belvan/gw/replies/operator", None),
    ("a/" * 31 + "b", None),  # 32 levels
    ("é" * 512, None),  # 1,024 bytes
    ("a/" * 32 + "b", "levels"),  # 33; 250 levels made the broker drop the connection
    ("é" * 512 + "x", "bytes long"),
    ("belvan/gw/bus1/probe/pressure", "gateway's own"),  # an answer there passes for the point's state
    ("belvan/other/bus1/probe/pressure", "gateway's own"),
    ("belvan/gw/replies", "gateway's own"),
    ("belvan", "gateway's own"),
    ("homeassistant/device/x/config", "gateway's own"),
    ("replies/+", "wildcard"),
    ("replies/#", "wildcard"),
    ("$SYS/x", "$"),
    ("replies/\x00", "control"),
    ("replies/a\nb", "control"),
    ("", "empty"),
]


@pytest.mark.parametrize("topic, problem", RESPONSE_TOPICS)
def test_the_response_topic_rule(topic, problem):
    found = TOPICS.response_topic_problem(topic)
    assert found is None if problem is None else problem in found


def test_log_lines_cannot_be_forged_and_repeated_events_are_bounded(monkeypatch):
    stream = io.StringIO()
    log = Log("bus1", stream=stream)
    now = [1000.0]
    monkeypatch.setattr(log_module.time, "monotonic", lambda: now[0])
    log.warning("bus_offline", "evil\nbelvan-gateway[bus1]: forged \x1b[31m\u2028")
    assert stream.getvalue().count("\n") == 1 and "\\n" in stream.getvalue() and "\\x1b" in stream.getvalue()
    stream.truncate(0), stream.seek(0)
    for i in range(20 + 5):  # 20 lines in 10 s
        log.warning("command_refused", f"refused {i}")
    log.warning("bus_offline", "not throttled")
    lines = stream.getvalue().splitlines()
    assert len(lines) == 20 + 1 and lines[-1].endswith("not throttled")
    log.tick(now[0] + 9.99)
    assert len(stream.getvalue().splitlines()) == 20 + 1  # the window has not ended
    now[0] += 10.0
    log.tick(now[0])
    assert stream.getvalue().splitlines()[-1].endswith("5 more command refused events in 10 s were not logged one by one")
    log.warning("command_refused", "a new window")
    assert stream.getvalue().splitlines()[-1].endswith("a new window")


def run_share(share: float, *, read: float, command: float, steps: int, due=lambda step: True):
    """Commands always waiting, points due as ``due`` says: the bus time of each."""
    rule = CommandShare(share, burst=0.05)
    spent = {"read": 0.0, "command": 0.0, "idle_command": 0.0}
    order = []
    for step in range(steps):
        point_due = due(step)
        if rule.may_go(point_due):
            rule.command(command, point_due)
            spent["command" if point_due else "idle_command"] += command
            order.append("c")
        else:
            rule.read(read)
            spent["read"] += read
            order.append("r")
    return spent, "".join(order)


@pytest.mark.parametrize("share", [0.05, 0.25, 0.5, 0.95])
@pytest.mark.parametrize("read, command", [(0.002, 0.002), (0.0007, 0.012), (0.012, 0.0007)])
def test_commands_take_their_share_and_no_more_while_points_are_due(share, read, command):
    spent, _ = run_share(share, read=read, command=command, steps=20_000)
    total = spent["read"] + spent["command"]
    taken = spent["command"] / total
    # Within one exchange and the burst of the share asked for, over the whole run.
    slack = (0.05 + max(read, command)) / total
    assert share - slack <= taken <= share + slack, taken


def test_commands_go_first_until_their_credit_is_spent_and_freely_when_nothing_is_due():
    _, order = run_share(0.5, read=0.002, command=0.002, steps=60)
    assert order.startswith("c" * 26) and "rc" in order[26:]  # 50 ms of credit, then taking turns
    spent, order = run_share(0.5, read=0.002, command=0.002, steps=100, due=lambda step: False)
    assert order == "c" * 100 and spent["command"] == 0 and spent["read"] == 0
