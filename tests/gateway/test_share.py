"""The bus shared: local programs reach a bus that a gateway holds through
its socket, never as a second master on the line; their requests take
turns with the gateway's polling and commands, each answered as the call
would have been on the bus."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path

import belvan
import pytest
from belvan_share import SharedRS485, ShareError, watch
from belvan_sim import Module, Silence, VirtualBus
from belvan_sim.demo import demo_modules
from gwsupport import FLOODS, WAIT, eventually, gateway_config, start_floods, stop_floods, to_toml

BELVAN = str(Path(sys.executable).with_name("belvan"))
PROBE = [{"name": "probe", "bus": "bus1", "address": 5}]
COUNTER = [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.05}]
# Modules whose answers tell them apart: a client that got another's answer shows it.
TRUTH = {7: 0x0707, 8: 0x0808}


def word_modules() -> list[Module]:
    return [Module(address, ask_words={0x10: value}, ask_bytes={0x02: address}) for address, value in TRUTH.items()]


def toolkit(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    clean = {key: value for key, value in os.environ.items() if not key.startswith("BELVAN_")}
    return subprocess.run([BELVAN, *args], env={**clean, **(env or {})}, capture_output=True, text=True, timeout=WAIT)


def serve(tmp_path, broker, start_bus, start_gateway, *, modules=None, points=COUNTER, bus=None, gateway=None,
          extra_modules=(), **bus_options):
    """A virtual bus with the demo probe (and ``modules``), a gateway that
    polls it and shares it; (the bus, the gateway, its socket)."""
    line = start_bus([*demo_modules(), *(modules or [])], **bus_options)
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus"), **(bus or {})}],
                            [*PROBE, *extra_modules], points, gateway=gateway or {})
    started = start_gateway(config)
    path = Path((gateway or {}).get("share_dir", started.run_dir)) / "bus1.sock"
    if (bus or {}).get("share", True):
        eventually(path.exists, what="the bus's socket")
    if points:
        eventually(lambda: line.received(), what="the gateway's first read")
    return line, started, str(path)


def frames_to(line: VirtualBus, address: int) -> list[bytes]:
    return [frame for frame in line.received() if frame[:1] == bytes((address,))]


# -- a hold that holds for root too ----------------------------------------------------------


HOLD_LOCK = ("import fcntl, os, sys, time\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)\n"
             "fcntl.flock(fd, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "time.sleep(60)\n")


def test_a_gateway_that_shares_nothing_keeps_its_bus_to_itself(tmp_path, broker, start_bus, start_gateway):
    # As root, which TIOCEXCL does not stop: the toolkit honours the lock,
    # names the holder, and makes no exchange of its own.
    line, gateway, _ = serve(tmp_path, broker, start_bus, start_gateway, bus={"share": False})
    for args in (["ask-byte", "5", "0x02"], ["poll", "--count", "3", "ask-byte", "5", "0x02"],
                 ["scan", "--addresses", "5", "0x02"]):
        result = toolkit(*args, "--device", str(tmp_path / "bus"))
        assert result.returncode == 2, result
        message, hint = result.stderr.splitlines()
        assert message.startswith(f"belvan: {tmp_path / 'bus'}: held by belvan-gateway (pid ")
        assert "not opened beside it" in message and hint.startswith("belvan: hint: the gateway serves no socket")
    # The hint quotes what the log says; the log says it.
    assert '("is not shared: ...")' in hint and "share_open" not in hint
    assert "bus bus1 is not shared: share = false for it" in gateway.log_text()
    pid = int(message.split("(pid ")[1].split(")")[0])
    assert pid == gateway.process.pid  # the gateway itself: a worker killed is only started again
    doctor = toolkit("doctor", "--json", "--device", str(tmp_path / "bus"))
    findings = {record["check"]: record for record in map(json.loads, doctor.stdout.splitlines())}
    assert findings["line"]["finding"].startswith("held by belvan-gateway")
    assert "babble" not in findings and "echo" not in findings
    assert [frame for frame in line.received() if frame[1:2] == b"\x02"] == []  # only the gateway's 05 10


def test_another_programs_lock_is_named_and_honoured(tmp_path, start_bus):
    line = start_bus(demo_modules())
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, line.path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        result = toolkit("ask-byte", "5", "0x02", "--device", str(tmp_path / "bus"))
    finally:
        holder.kill()
        holder.wait()
    assert result.returncode == 2
    assert f"held by {sys.executable} -c" in result.stderr and f"(pid {holder.pid})" in result.stderr
    assert "stop that program" in result.stderr
    assert line.received() == []
    assert toolkit("ask-byte", "5", "0x02", "--device", str(tmp_path / "bus")).returncode == 0  # let go: free


def test_a_command_in_progress_keeps_a_gateway_off_the_bus(tmp_path, broker, start_bus, start_gateway):
    # The toolkit's shared lock lasts as long as its command: a gateway
    # that starts meanwhile is refused, and takes the bus once it ends.
    start_bus(demo_modules())
    poll = subprocess.Popen([BELVAN, "poll", "--interval", "0.05", "--json", "ask-word", "5", "0x10",
                             "--device", str(tmp_path / "bus")], stdout=subprocess.PIPE, text=True)
    try:
        assert json.loads(poll.stdout.readline())["outcome"] == "value"
        config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], PROBE, COUNTER)
        gateway = start_gateway(config)
        refused = eventually(lambda: gateway.events("bus_offline"), what="the gateway refused")
        assert "holds its lock" in refused[0]["message"]
    finally:
        poll.terminate()
        poll.wait(WAIT)
    eventually(lambda: gateway.events("bus_online"), what="the gateway on the bus once the poll ended")


# -- the toolkit through the share -----------------------------------------------------------


CASES = [
    (["ask-word", "5", "0x10"], 0),  # a value
    (["ask-byte", "5", "0x7f"], 1),  # a signal (ACN)
    (["ask-word", "6", "0x10"], 1),  # silence
    (["send", "5", "0x31"], 0),  # DONE
    (["send-data", "5", *["1"] * 200], 2),  # refused before sending, by the link
]


def test_the_toolkit_finds_the_socket_and_exits_as_on_the_bus(tmp_path, broker, start_bus, start_gateway):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway)
    env = {"BELVAN_SHARE_DIRS": str(gateway.run_dir)}
    with VirtualBus(demo_modules()) as plain:
        for args, status in CASES:
            direct = toolkit(*args, "--device", plain)
            shared = toolkit(*args, "--device", str(tmp_path / "bus"), env=env)
            assert (shared.returncode, direct.returncode) == (status, status), (args, shared, direct)
            note, *rest = shared.stderr.splitlines(keepends=True)
            assert note.startswith(f"belvan: {tmp_path / 'bus'} is held by belvan-gateway (pid ")
            assert note.endswith(f": going through its socket {path}\n")
            assert (shared.stdout, "".join(rest)) == (direct.stdout, direct.stderr), args
            via = toolkit(*args, "--via", path, "--json")
            assert via.returncode == status
            if status != 2:
                assert json.loads(via.stdout)["outcome"] == json.loads(toolkit(*args, "--device", plain,
                                                                               "--json").stdout)["outcome"]
    asked = [frame[:2] for frame in line.received() if frame[:2] != b"\x05\x10"]
    # Twice each, once for each way in; the long block never.
    assert asked == [b"\x05\x7f", b"\x05\x7f", b"\x06\x10", b"\x06\x10", b"\x05\x31", b"\x05\x31"]


def test_three_clients_beside_the_polling_gateway_each_get_their_own_answers(
        tmp_path, broker, subscribe, start_bus, start_gateway):
    # Polling saturates the bus (a point always due), so the share's rule
    # holds them all to the command share.
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, modules=word_modules(),
                                points=[{**COUNTER[0], "period": 0.001}], bus={"command_share": 0.3})
    live = subscribe(broker.port, ("belvan/gw/bus1/#",))
    answers: dict[int, list[object]] = {7: [], 8: []}

    def loop() -> None:
        with SharedRS485(path) as bus:
            for _ in range(40):
                for address in TRUTH:
                    answers[address].append(bus.askWord(address, 0x10))

    events: list[dict] = []

    def watching() -> None:
        for event in watch(path):
            events.append(event)
            if len(events) >= 400:
                return

    threads = [threading.Thread(target=loop), threading.Thread(target=watching, daemon=True)]
    for thread in threads:
        thread.start()
    poll = subprocess.Popen([BELVAN, "poll", "--json", "--count", "30", "--interval", "0", "ask-byte", "7", "0x02",
                             "--via", path], stdout=subprocess.PIPE, text=True)
    scan = toolkit("scan", "--json", "--addresses", "4-9", "0x02", "--device", str(tmp_path / "bus"),
                   env={"BELVAN_SHARE_DIRS": str(gateway.run_dir)})
    polled = [json.loads(record) for record in poll.communicate(timeout=WAIT)[0].splitlines()]
    threads[0].join(WAIT)

    assert answers == {address: [value] * 40 for address, value in TRUTH.items()}
    assert [(r["outcome"], r["value"]) for r in polled[:-1]] == [("value", 7)] * 30
    found = [json.loads(record) for record in scan.stdout.splitlines()]
    assert [(r["address"], r["data"]) for r in found[:-1]] == [(5, "00"), (7, "07"), (8, "08")]
    # What the gateway published stayed right, and its points kept going.
    counter = live.wait_for("belvan/gw/bus1/probe/counter").json()
    assert counter["value"] == 4660

    def exchanges(message) -> int:
        clients = message.json().get("share", {}).get("clients", {})
        return sum(sum(stats["exchanges"].values()) for stats in clients.values())

    health = live.wait_for("belvan/gw/bus1/health", lambda m: exchanges(m) >= 80 + 30 + 6).json()
    assert health["command_share"] <= 0.3 + 0.05
    # The watchers saw the gateway's own reads and the clients', with who asked.
    whos = {event["who"].split(" (")[0].split(" uid")[0] for event in events}
    assert "poll" in whos and any(who.startswith("pid ") for who in whos)
    assert all(event["value"] == TRUTH[bytes.fromhex(event["request"])[0]] for event in events
               if event["request"][:2] in ("07", "08") and event["request"][2:] == "10")


def test_a_bad_client_holds_up_only_itself(tmp_path, broker, start_bus, start_gateway):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway)
    worker = eventually(gateway.workers, what="the worker")[0]
    # The worker's own descriptors are all open once it is on the broker.
    eventually(lambda: [e for e in gateway.events("broker") if e.get("source") == "bus1"], what="the worker's broker")
    descriptors = len(os.listdir(f"/proc/{worker}/fd"))
    request = b'{"id": 1, "call": "askWord", "args": [5, 16]}\n'

    def connect() -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        return sock

    def fill(sock: socket.socket, limit: int) -> None:
        sock.setblocking(False)
        sent = 0
        try:
            while sent < limit:
                sent += sock.send(request * 100)
        except BlockingIOError:
            pass  # the gateway reads one request at a time: the rest waits in this connection only

    dead = connect()
    dead.sendall(request)
    dead.close()  # gone before its answer
    silent = connect()
    fill(silent, 100 * len(request))  # and never reads its answers
    flood = connect()
    fill(flood, 4 << 20)
    huge = connect()
    huge.sendall(b"[" * 9000)  # a message longer than the limit, without a newline
    with SharedRS485(path) as bus:
        assert [bus.askWord(5, 0x10) for _ in range(20)] == [4660] * 20
    refused = eventually(lambda: gateway.events("share_refused"), what="the long message refused")
    assert "longer than 8192 bytes: the connection is closed" in refused[0]["message"]
    for sock in (silent, flood, huge):
        sock.close()
    eventually(lambda: len(os.listdir(f"/proc/{worker}/fd")) <= descriptors, what="the clients' descriptors closed")


@pytest.fixture
def open_folder() -> Iterator[str]:
    """A folder every user may pass through (pytest's own are root's alone)."""
    folder = tempfile.mkdtemp(prefix="belvan-share-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_a_user_outside_the_group_is_refused(tmp_path, broker, start_bus, start_gateway, open_folder):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway,
                                gateway={"share_group": "nogroup", "share_dir": open_folder})
    assert os.stat(path).st_mode & 0o777 == 0o660
    # Everything imported first: the interpreter's files may be root's alone.
    code = ("import os, sys, belvan_share\n"
            "os.setgroups([int(g) for g in sys.argv[2].split(',') if g]); os.setgid(54321); os.setuid(65534)\n"
            "try:\n"
            "    print(belvan_share.SharedRS485(sys.argv[1]).askWord(5, 0x10))\n"
            "except belvan_share.ShareError as exc:\n"
            "    print(type(exc).__name__, exc)\n")
    nogroup = str(os.stat(path).st_gid)
    runs = {groups: subprocess.run([sys.executable, "-c", code, path, groups], capture_output=True, text=True,
                                   timeout=WAIT) for groups in ("", nogroup)}
    assert runs[""].stdout.startswith("ShareError ") and "Permission denied" in runs[""].stdout, runs[""]
    assert runs[nogroup].stdout == "4660\n", runs[nogroup]


def test_a_dead_address_backs_off_and_is_probed(tmp_path, broker, start_bus, start_gateway):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway,
                                gateway={"failure_threshold": 2, "probe_backoff": 0.3, "probe_backoff_max": 0.3})
    with SharedRS485(path) as bus:
        outcomes = []
        for _ in range(30):
            try:
                bus.askWord(9, 0x10)
            except belvan.ErrSignal as exc:
                outcomes.append(str(exc))
        assert outcomes == ["DSC"] * 30
        sent = len(frames_to(line, 9))
        # Two silences, then a probe at most every 0.3 s: the 30 asks took
        # far less than 28 probe steps.
        assert 2 <= sent < 30
        eventually(lambda: _ask_dsc(bus) and len(frames_to(line, 9)) > sent, what="a probe after the step")
        assert bus.askWord(5, 0x10) == 4660  # the others are served at once


def test_the_gateways_own_answers_end_a_back_off(tmp_path, broker, start_bus, start_gateway):
    # Address 7 answers the gateway's point (07 10) but never 07 11: two
    # silences back it off for a minute, and the next answer to the
    # gateway's own read ends that, so that the client's asks go out again.
    module = Module(7, ask_words={0x10: 0x0707, 0x11: Silence()})
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, modules=[module],
                                points=[{**COUNTER[0], "module": "seven", "period": 0.05}],
                                gateway={"failure_threshold": 2, "probe_backoff": 60, "probe_backoff_max": 60},
                                extra_modules=[{"name": "seven", "bus": "bus1", "address": 7}])

    def asked() -> int:
        return sum(frame[:2] == b"\x07\x11" for frame in line.received())

    with SharedRS485(path) as bus:
        eventually(lambda: _ask_dsc(bus, 7, 0x11) and asked() >= 4, what="the asks on the wire again")


def _ask_dsc(bus: SharedRS485, address: int = 9, command: int = 0x10) -> bool:
    try:
        bus.askWord(address, command)
    except belvan.ErrSignal:
        return True
    return False


def test_a_request_that_waits_past_its_deadline_is_not_sent(tmp_path, broker, start_bus, start_gateway):
    # A point always due, and a share of 5 %: a silence settled for a second
    # spends the share's credit for some 19 s of polling, and a request
    # behind it times out, unsent. A late machine only makes polling slower.
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, points=[{**COUNTER[0], "period": 0}],
                                bus={"settle_wait": 1.0, "settle_limit": 1.0, "command_share": 0.05})
    with SharedRS485(path) as first:
        with pytest.raises(belvan.ErrSignal, match="^DSC$"):
            first.askWord(6, 0x10)
    with SharedRS485(path, timeout=0.3) as bus:
        with pytest.raises(ShareError, match=r"^timed out: waited .* s for the bus; not sent$"):
            bus.askByte(5, 0x02)
    assert [frame for frame in line.received() if frame[1:2] == b"\x02"] == []


@pytest.mark.parametrize("message, error", [
    (b"not json", "not JSON"),
    (b'{"id": 3, "call": "reboot"}', "call is one of askByte"),
    (b'{"id": 3, "call": "askWord", "args": [5]}', "incompatible function arguments"),
    (b'{"id": 3, "call": "askWord", "args": [5, true]}', "incompatible function arguments"),
    (b'{"id": 3, "call": "askRaw", "args": [{"hex": "zz"}]}', "two digits each"),
    (b'{"id": 3, "call": "askWord", "args": [5, 16], "timeout": 1e9}', "timeout is more than 0"),
    (b'[1, 2]', "a message is a JSON object"),
    (b'{"id": [3], "call": "askWord", "args": [5, 16]}', "an id is an integer or a string"),
    (b'{"id": 3.5, "call": "askWord", "args": [5, 16]}', "an id is an integer or a string"),
    # The module's own message, less its object; never the engine's.
    (b'{"id": 3, "call": "askWord", "args": [-1, 16]}', "askWord(): incompatible function arguments. The "
     "following argument types are supported:\n    1. (address: int, command: int) -> int\n\nInvoked with: -1, 16"),
    (b'{"id": 3, "call": "sendWordCommand", "args": [5, 34, 2147483648]}', "Invoked with: 5, 34, 2147483648"),
    (b'{"id": 3, "call": "askByte", "args": [4294967296, 2]}', "Invoked with: 4294967296, 2"),
    (b'{"id": 3, "call": "sendData", "args": [5, "text"]}', "(address: int, bytes: Buffer) -> int"),
    (b'{"id": "\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac\\u20ac", '
     b'"call": "askWord", "args": [5, 16]}', "an id takes at most 100 bytes as JSON"),
])
def test_malformed_requests_are_answered_and_never_sent(tmp_path, broker, start_bus, start_gateway, message, error):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, points=[])
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)
        stream = sock.makefile("rb")
        assert json.loads(stream.readline())["share"] == 1
        sock.sendall(message + b"\n")
        answer = json.loads(stream.readline())
        assert error in answer["message"] and answer["error"] in ("ShareError", "TypeError"), answer
        assert "object at" not in answer["message"] and "engine" not in answer["message"]
        sock.sendall(b'{"id": 4, "call": "askWord", "args": [5, 16]}\n')  # the connection goes on
        assert json.loads(stream.readline()) == {"id": 4, "value": 4660}
    assert [frame[:2] for frame in line.received()] == [b"\x05\x10"]


# -- the Python client -----------------------------------------------------------------------


CALLS = [
    ("askByte", (5, 0x02)),
    ("askWord", (5, 0x10)),
    ("askLong", (5, 0x11)),
    ("askData", (5, 0x01)),
    ("askRaw", (b"\x05\x40\x20\x04",)),
    ("askWord", (6, 0x10)),  # silence
    ("askByte", (5, 0x7F)),  # ACN
    ("sendSimpleCommand", (5, 0x31)),
    ("sendByteCommand", (5, 0x21, 4)),
    ("sendWordCommand", (5, 0x22, 1500)),  # NAK
    ("sendData", (5, b"tank 3")),
    ("sendData", (5, bytes(200))),  # ValueError, unsent
    ("askWord", (5,)),  # TypeError, unsent
    ("askWord", (5, "16")),
    ("sendData", (5, "text")),
    ("askWord", (-1, 0x10)),  # out of the module's ranges: TypeError, unsent
    ("sendWordCommand", (5, 0x22, 1 << 31)),
    ("askByte", (256, 0x02)),  # in them: the module takes it (and nobody answers)
]


def outcome(call):
    try:
        return "value", call()
    except (belvan.ErrSignal, belvan.ErrFatal, ValueError) as exc:
        return type(exc).__name__, str(exc)
    except TypeError:
        return "TypeError", None  # the module's message names its object


def test_the_client_answers_as_the_module_does(tmp_path, broker, start_bus, start_gateway, monkeypatch):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, points=[])
    monkeypatch.setenv("BELVAN_SHARE_DIRS", str(gateway.run_dir))
    with VirtualBus(demo_modules()) as plain_path:
        plain = belvan.RS485(plain_path, 115)
        with SharedRS485(str(tmp_path / "bus")) as shared:  # the device's name finds the socket
            for method, args in CALLS:
                direct = outcome(lambda: getattr(plain, method)(*args))
                assert outcome(lambda: getattr(shared, method)(*args)) == direct, (method, args)
        del plain
    assert SharedRS485.BUSY == belvan.RS485.BUSY and SharedRS485.DONE == belvan.RS485.DONE
    sent = [frame[:2].hex() for frame in line.received()]
    assert sent == ["0502", "0510", "0511", "0501", "0540", "0610", "057f", "0531", "0521", "0522", "0506", "0002"]


@pytest.mark.parametrize("way", ["via", "device"])
def test_monitor_via_the_socket_shows_the_hosts_view(tmp_path, broker, start_bus, start_gateway, way):
    # On the held device itself, reading the line would take the gateway's
    # answers: the monitor shows the gateway's stream instead, and says so.
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, points=[])
    args = ["--via", path] if way == "via" else ["--device", str(tmp_path / "bus")]
    env = {**os.environ, "BELVAN_SHARE_DIRS": str(gateway.run_dir)}
    monitor = subprocess.Popen([BELVAN, "monitor", "--json", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    try:
        eventually(lambda: gateway.events("share_watch"), what="the monitor watching")
        with SharedRS485(path) as bus:
            bus.askWord(5, 0x10)
            with pytest.raises(belvan.ErrSignal):
                bus.askWord(6, 0x10)
        records = [json.loads(monitor.stdout.readline()) for _ in range(2)]
    finally:
        monitor.send_signal(2)
        out, err = monitor.communicate(timeout=WAIT)
    assert err == ("" if way == "via" else f"belvan: {tmp_path / 'bus'} is held by belvan-gateway (pid "
                   f"{gateway.process.pid}): showing its exchanges through its socket {path}\n")
    assert [(r["view"], r["request"], r["answer"], r["value"]) for r in records] == [
        ("host", "0510", "data", 4660), ("host", "0610", "silence", None)]
    assert records[0]["who"].startswith("pid ") and records[1]["rtt_ms"] is None
    assert json.loads(out.splitlines()[-1]) == {"type": "summary", "view": "host", "exchanges": 2,
                                                "outcomes": {"value": 1, "DSC": 1}}
    assert monitor.returncode == 0


def test_a_client_outlives_the_adapter_going_away_and_coming_back(tmp_path, broker, start_gateway):
    first, second = (VirtualBus(demo_modules(), link=str(tmp_path / "bus")) for _ in range(2))
    first.start()
    try:
        config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], PROBE,
                                [{**COUNTER[0], "period": 3600}])
        gateway = start_gateway(config)
        path = gateway.run_dir / "bus1.sock"
        eventually(path.exists, what="the bus's socket")
        with SharedRS485(str(path)) as bus:
            assert bus.askWord(5, 0x10) == 4660
            first.close()  # unplugged
            eventually(lambda: gateway.events("bus_offline"), what="the bus offline")
            with pytest.raises(ShareError, match="^the bus (is|went) offline"):
                bus.askWord(5, 0x10)
            second.start()
            eventually(lambda: gateway.events("bus_online"), what="the bus back")
            assert bus.askWord(5, 0x10) == 4660  # on the same connection
    finally:
        first.close()
        second.close()


def test_a_request_on_the_wire_is_answered_with_its_outcome_however_long_it_takes(
        tmp_path, broker, start_bus, start_gateway):
    # The silence settles for a second, with the request on the wire: far
    # past its timeout, it is answered what the bus gave, never "timed out".
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway, points=[],
                                bus={"settle_wait": 1.0, "settle_limit": 1.0})
    with SharedRS485(path, timeout=0.2) as bus:
        with pytest.raises(belvan.ErrSignal, match="^DSC$"):
            bus.askWord(6, 0x10)
        assert bus.askWord(5, 0x10) == 4660


def test_a_share_that_another_program_serves_is_taken_once_it_goes(tmp_path, broker, start_bus, start_gateway):
    start_bus(demo_modules())
    config = gateway_config(broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}], PROBE, COUNTER)
    first = start_gateway(config)
    first.run_dir.mkdir(mode=0o755)
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.bind(str(first.run_dir / "bus1.sock"))
    other.listen(1)
    failed = eventually(lambda: first.events("share_failed"), what="the share refused")
    assert "bus1.sock is served by another program" in failed[0]["message"]
    other.close()
    (first.run_dir / "bus1.sock").unlink()  # the other program has gone
    eventually(lambda: [e for e in first.events("share_open") if "shared on" in e["message"]], what="the share")
    with SharedRS485(str(first.run_dir / "bus1.sock")) as bus:
        assert bus.greeting["device"] == str(tmp_path / "bus") and bus.askWord(5, 0x10) == 4660
    assert len(first.events("share_failed")) == 1  # tried again and again, logged once


@pytest.mark.parametrize("kind", FLOODS)
def test_polling_goes_on_through_a_flood(tmp_path, broker, start_bus, start_gateway, kind):
    line, gateway, path = serve(tmp_path, broker, start_bus, start_gateway)
    floods = start_floods(kind, path)
    try:
        def polled() -> int:
            return sum(frame[:2] == b"\x05\x10" for frame in line.received())

        before = polled()
        # The point (period 0.05 s) is read on while the flood goes on.
        eventually(lambda: polled() >= before + 10, what="polling during the flood")
        assert all(flood.poll() is None for flood in floods)
        assert not gateway.events("worker_restart")
        assert gateway.stop() == 0  # and SIGTERM is taken, the flood still on
    finally:
        stop_floods(floods)


# -- what check says of the share's folder and group -------------------------------------------


GATEWAY = str(Path(sys.executable).with_name("belvan-gateway"))


def _check(config_path: Path, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([GATEWAY, "check", "--json", str(config_path)], capture_output=True, text=True,
                          timeout=WAIT, env={**{k: v for k, v in os.environ.items() if k != "RUNTIME_DIRECTORY"},
                                             **env})


def _share_config(tmp_path: Path, **gateway) -> Path:
    path = tmp_path / "gateway.toml"
    path.write_text(to_toml(gateway_config(1883, [{"name": "bus1", "device": "/dev/null"}], PROBE, COUNTER,
                                           gateway=gateway)))
    return path


def test_check_refuses_a_share_the_run_could_not_make(tmp_path):
    wide = tmp_path / "wide"
    wide.mkdir()
    wide.chmod(0o777)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    os.chown(theirs, 65534, -1)
    cases = [
        ({"share_group": "no-such-group-here"}, "gateway.share_group: no group 'no-such-group-here' on this machine"),
        ({"share_dir": str(wide)}, f"gateway.share_dir: the buses cannot be shared: {wide}: others can write to it"),
        ({"share_dir": str(theirs)}, f"{theirs} is not owned by uid {os.geteuid()}"),
        ({"share_dir": str(tmp_path / "new" / "folder")}, None),
    ]
    for gateway, error in cases:
        result = _check(_share_config(tmp_path, **gateway), {})
        verdict = json.loads(result.stdout)
        if error is None:
            assert verdict == {"valid": True, "errors": []}, verdict
        else:
            assert result.returncode == 2 and any(error in e for e in verdict["errors"]), verdict
    assert not (tmp_path / "new").exists()  # check makes nothing
    # Unshared, the folder does not matter.
    path = tmp_path / "unshared.toml"
    path.write_text(to_toml(gateway_config(1883, [{"name": "bus1", "device": "/dev/null", "share": False}], PROBE,
                                           COUNTER, gateway={"share_dir": str(wide)})))
    assert _check(path, {}).returncode == 0


def test_an_unprivileged_gateway_is_told_where_it_cannot_share(open_folder):
    # An ordinary user without XDG_RUNTIME_DIR: the default is /run/belvan-gateway, which it cannot use.
    config = Path(open_folder) / "gateway.toml"
    config.write_text(to_toml(gateway_config(1883, [{"name": "bus1", "device": "/dev/null"}], PROBE, COUNTER)))
    config.chmod(0o644)
    code = ("import os, sys\n"
            "from belvan_gateway.__main__ import main\n"
            "import belvan_gateway.config, belvan_gateway.share, email.parser, importlib.metadata\n"
            "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
            "sys.exit(main(['check', sys.argv[1]]))\n")
    env = {k: v for k, v in os.environ.items() if k not in ("RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR")}
    for command in ("check", "run"):
        result = subprocess.run([sys.executable, "-c", code.replace("'check'", repr(command)), str(config)],
                                capture_output=True, text=True, timeout=WAIT, env=env)
        assert result.returncode == 2, result
        assert "gateway.share_dir (not set): the buses cannot be shared: /run/belvan-gateway" in result.stderr, result
        assert "set share_dir to a folder of the gateway's user, or share = false for each bus" in result.stderr
