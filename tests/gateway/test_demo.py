"""`./scripts/demo --gateway`, run as a user runs it, twice in a row: the
messages show, a command goes through, and nothing it started is left."""

from __future__ import annotations

import os
import re
import socket
import subprocess
from pathlib import Path

from gwsupport import ROOT

RUN_LIMIT = 300.0  # a guard against a demo that never ends; it takes seconds


def session_processes(sid: int) -> list[str]:
    """The processes still in session ``sid``, as "pid command"."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_text().replace("\0", " ").strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()  # after the command's name, which may hold spaces
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(f"{entry.name} {command}")
    return found


def run_demo(env: dict[str, str]) -> str:
    process = subprocess.Popen([str(ROOT / "scripts" / "demo"), "--gateway", "--seconds", "4"], cwd=ROOT, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=RUN_LIMIT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    text = output.decode(errors="replace")
    assert process.returncode == 0, text
    assert session_processes(process.pid) == [], text  # the broker, the bus, the gateway, the subscriber: all gone
    return text


def test_the_gateway_demo_shows_the_messages_and_leaves_nothing_running(tmp_path):
    link = tmp_path / "belvan-demo"
    with socket.socket() as taken:  # the port the demo tries first is taken: it picks another
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        env = {**os.environ, "BELVAN_DEMO_PORT": str(busy), "BELVAN_DEMO_LINK": str(link)}
        for _ in range(2):  # and again, after the first has cleaned up
            text = run_demo(env)
            chosen = re.search(rf"127\.0\.0\.1:{busy} is taken .*? listens on port (\d+) instead", text)
            assert chosen, text
            port = int(chosen.group(1))
            work = re.search(r"^(\S+/gateway\.toml): valid \(1 bus, 1 module, 5 points, 3 commands\)$", text, re.M)
            assert work, text
            assert re.search(r'^belvan/demo/demo/probe/counter \{"value":4660,"time":"[^"]+Z"', text, re.M), text
            assert re.search(r'^belvan/demo/demo/probe/trigger/result \{.*"outcome":"DONE".*"read_back":\{"value":4661,',
                             text, re.M), text
            assert text.index("belvan/demo/demo/status online") < text.index("belvan/demo/demo/status offline")
            assert "belvan/demo/status offline" in text
            assert "the gateway ended with status 0 (0: a clean stop)" in text
            assert not link.exists() and not Path(work.group(1)).parent.exists()
            with socket.socket() as probe:  # the demo's broker is gone from its port
                assert probe.connect_ex(("127.0.0.1", port)) != 0
