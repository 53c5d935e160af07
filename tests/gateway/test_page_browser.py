"""The gateway's page in a real browser (headless Chromium): it loads from
the gateway alone without a console error, shows values as they change,
a module going offline and back, every exchange with who asked for it,
and hands out a capture that tshark reads with the shipped dissector."""

from __future__ import annotations

import os
import subprocess
import urllib.request
from pathlib import Path

import pytest
from belvan_share import SharedRS485
from belvan_sim import Module, Silence
from gwsupport import WAIT, eventually, free_port, gateway_config
from pagesupport import chromium, console_errors, requested, rows, until, when

DISSECTOR = Path(__file__).parents[2] / "cli" / "belvan_cli" / "wireshark" / "belvan.lua"
TICKING, SWITCHABLE = 5, 9
THRESHOLD = 3


class Ticking(Module):
    """A word that grows by one at every read; silent while its flag file exists."""

    def __init__(self, address: int, flag: str) -> None:
        super().__init__(address, ask_words={0x10: self.next_value}, ask_longs={0x11: -12345})
        self.value = 100
        self.flag = flag

    def next_value(self) -> int:
        self.value += 1
        return self.value

    def handle(self, request: bytes):
        return Silence() if os.path.exists(self.flag) else super().handle(request)


@pytest.fixture
def browser(tmp_path):
    driver = chromium(downloads=str(tmp_path / "downloads"))
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def page(tmp_path, broker, start_bus, start_gateway):
    """A gateway on a virtual bus with a ticking module and one to make
    silent; (its page's address, the flag that silences the second module,
    the gateway)."""
    flag = tmp_path / "silent"
    start_bus([Ticking(TICKING, "/nonexistent"), Ticking(SWITCHABLE, str(flag))])
    port = free_port()
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "ticking", "bus": "bus1", "address": TICKING},
         {"name": "switchable", "bus": "bus1", "address": SWITCHABLE}],
        [{"module": "ticking", "name": "count", "operation": "word", "command": 0x10, "period": 0.2, "unit": "pcs"},
         {"module": "ticking", "name": "temperature", "operation": "long", "command": 0x11, "period": 0.5,
          "scale": 0.001, "unit": "°C"},
         {"module": "switchable", "name": "count", "operation": "word", "command": 0x10, "period": 0.1}],
        gateway={"failure_threshold": THRESHOLD}, page={"port": port})
    gateway = start_gateway(config)
    url = f"http://127.0.0.1:{port}/"

    def up() -> bool:
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    eventually(up, what="the page")
    return url, flag, gateway


def point(driver, module: str, name: str) -> list[str]:
    return next((row for row in rows(driver, "points") if row[1:3] == [module, name]), [])


def test_the_page_comes_from_the_gateway_alone_and_its_values_change_live(page, browser):
    url, _, _ = page
    browser.get(url + "#points")
    browser.execute_script("window.loadedOnce = true")  # gone if the page reloaded itself
    first = until(browser, lambda: when(point(browser, "ticking", "count"), lambda row: row[3:4] not in ([], [""])),
                  "a value of the ticking point")
    assert first[3].endswith(" pcs"), first
    until(browser, lambda: point(browser, "ticking", "count")[3] != first[3], "the value changing")
    assert until(browser, lambda: point(browser, "ticking", "temperature")[3], "the temperature") == "-12.345 °C"
    until(browser, lambda: browser.execute_script(
        "return [...document.querySelectorAll('#table-points canvas')].some(c => "
        "c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some(v => v !== 0))"), "a chart drawn")
    browser.get(url + "#buses")  # the same page: a change of view loads nothing
    bus = until(browser, lambda: next((r for r in rows(browser, "buses") if r[0] == "bus1" and r[1] == "up"), None),
                "the bus up")
    assert bus[9] == "connected" and bus[10] == "0", bus
    assert browser.execute_script("return window.loadedOnce") is True
    asked = requested(browser)
    assert asked and all(u.startswith(url) for u in asked), asked
    assert console_errors(browser) == []


def test_a_silent_module_shows_offline_after_its_threshold_and_back_when_it_answers(page, browser):
    url, flag, _ = page
    browser.get(url + "#modules")

    def module() -> list[str]:
        return next((r for r in rows(browser, "modules") if r[1] == "switchable"), [])

    until(browser, lambda: module()[3:4] == ["answering"], "the module answering")
    flag.touch()
    offline = until(browser, lambda: when(module(), lambda row: row[3:4] == ["offline"]), "the module offline")
    assert int(offline[6]) >= THRESHOLD and offline[4], offline  # failures in a row, and since when
    assert next(r for r in rows(browser, "modules") if r[1] == "ticking")[3] == "answering"
    flag.unlink()
    until(browser, lambda: module()[3:4] == ["answering"], "the module back")
    assert console_errors(browser) == []


def test_a_share_clients_exchange_shows_in_the_live_view_with_its_client(page, browser):
    url, _, gateway = page
    browser.get(url + "#live")
    until(browser, lambda: any(r[6] == "poll" for r in rows(browser, "live")), "the polls")
    socket_path = gateway.run_dir / "bus1.sock"
    eventually(socket_path.exists, what="the bus's socket")
    with SharedRS485(str(socket_path)) as bus:
        answer = bus.askLong(TICKING, 0x11)
    mine = f"pid {os.getpid()} "
    row = until(browser, lambda: next((r for r in rows(browser, "live") if r[6].startswith(mine)), None),
                "the share client's exchange")
    assert row[1:5] == [str(TICKING), "0x11", "05 11", f"value {answer}"], row
    # The filters: only the share's clients, then only address 9, which this client never asked.
    browser.find_element("id", "live-who").send_keys("share client")
    until(browser, lambda: when(rows(browser, "live"), lambda shown: all(r[6].startswith("pid ") for r in shown)),
          "only the share's clients")
    address = browser.find_element("id", "live-address")
    address.send_keys(str(SWITCHABLE))
    until(browser, lambda: rows(browser, "live") == [], "no exchange of the client with address 9")
    browser.find_element("id", "live-pause").click()
    assert "paused" in browser.find_element("id", "live-count").text
    assert console_errors(browser) == []


def test_the_capture_download_reads_back_in_tshark_with_the_shipped_dissector(page, browser, tmp_path):
    url, _, _ = page
    browser.get(url + "#live")
    until(browser, lambda: len(rows(browser, "live")) >= 5, "some exchanges")
    browser.find_element("id", "live-download").click()
    downloads = tmp_path / "downloads"
    capture = eventually(lambda: next((p for p in downloads.glob("*.pcapng")), None), what="the download")
    assert capture.name.startswith("belvan-gw-bus1-")
    shown = subprocess.run(["tshark", "-r", str(capture), "-X", f"lua_script:{DISSECTOR}", "-T", "fields",
                            "-e", "belvan.role", "-e", "belvan.address", "-e", "frame.comment"],
                           capture_output=True, text=True, timeout=WAIT)
    assert shown.returncode == 0 and "Lua" not in shown.stderr, shown.stderr
    lines = [line.split("\t") for line in shown.stdout.splitlines()]
    assert len(lines) >= 5
    assert any(line[1] in ("5", "0x05") and "asked by poll" in line[2] for line in lines), lines[:5]
    assert console_errors(browser) == []


def test_markup_in_a_log_line_is_shown_as_text(page, browser, broker, subscribe):
    url, _, gateway = page
    browser.get(url + "#log")
    markup = '<img src=x onerror="window.injected=1">'
    client = subscribe(broker.port, ("belvan/gw/bus1/#",))
    client.publish(f"belvan/gw/bus1/ticking/{markup}/set", b"1")
    line = until(browser, lambda: next((r for r in rows(browser, "log") if markup in r[3]), None), "the refused line")
    assert line[1] == "warning"
    assert browser.execute_script("return window.injected") is None
    assert browser.execute_script("return document.querySelectorAll('#table-log img').length") == 0
    browser.find_element("id", "log-filter").send_keys("no such text anywhere")
    until(browser, lambda: rows(browser, "log") == [], "the filter")


def test_a_command_from_the_page_goes_through_the_allow_list_and_checks_of_mqtts(
        tmp_path, broker, subscribe, start_bus, start_gateway, browser):
    start_bus([Ticking(TICKING, "/nonexistent")])
    port = free_port()
    config = gateway_config(
        broker.port, [{"name": "bus1", "device": str(tmp_path / "bus")}],
        [{"name": "ticking", "bus": "bus1", "address": TICKING}],
        [{"module": "ticking", "name": "count", "operation": "word", "command": 0x10, "period": 0.5}],
        [{"module": "ticking", "name": "limit", "operation": "byte", "command": 0x40, "max": 10}],
        page={"port": port, "commands": True})
    start_gateway(config)
    results = subscribe(broker.port, ("belvan/gw/bus1/ticking/limit/result",))
    eventually(lambda: _serves(port), what="the page")
    browser.get(f"http://127.0.0.1:{port}/#modules")
    row = until(browser, lambda: browser.find_elements("css selector", '#table-commands tr[data-key="ticking/limit"]'),
                "the command's row")[0]
    argument, send = row.find_element("tag name", "input"), row.find_element("tag name", "button")

    def result() -> str:
        return row.find_element("class name", "result").text

    argument.send_keys("11")  # above its max: refused before anything is sent, as over MQTT
    send.click()
    assert until(browser, lambda: when(result(), lambda text: text.startswith("refused")), "the refusal") == \
        "refused: the argument 11 is outside 0..10"
    argument.clear()
    argument.send_keys("7")
    send.click()
    # The module has no such command: it answers with a signal, which the page shows as MQTT gets it.
    shown = until(browser, lambda: when(result(), lambda text: not text.startswith(("sent", "refused"))), "the outcome")
    published = results.wait_for("belvan/gw/bus1/ticking/limit/result", lambda m: m.json()["outcome"] != "refused")
    assert shown.split(":")[0] == published.json()["outcome"]
    browser.get(f"http://127.0.0.1:{port}/#live")
    until(browser, lambda: any(r[3] == "05 40 07" and r[6] == "command" for r in rows(browser, "live")),
          "the command's exchange in the live view")
    assert console_errors(browser) == []


def _serves(port: int) -> bool:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as answer:
            return answer.status == 200
    except OSError:
        return False


@pytest.mark.parametrize("fragment", ["#__proto__", "#constructor", "#toString", "#hasOwnProperty", "#no-such-view"])
def test_a_link_to_a_view_the_page_has_not_shows_the_buses(page, browser, fragment):
    # Names every object has are no views: such a link shows the first view, not a blank page that throws.
    url, _, _ = page
    browser.get(url + fragment)
    until(browser, lambda: next((r for r in rows(browser, "buses") if r[0] == "bus1" and r[1] == "up"), None),
          "the bus up")
    assert browser.execute_script("return document.getElementById('view-buses').hidden") is False
    assert console_errors(browser) == []


def test_names_that_every_object_has_are_shown_as_any_other(tmp_path, broker, start_bus, start_gateway, browser):
    start_bus([Ticking(TICKING, "/nonexistent")])
    port = free_port()
    start_gateway(gateway_config(
        broker.port, [{"name": "__proto__", "device": str(tmp_path / "bus")}],
        [{"name": "constructor", "bus": "__proto__", "address": TICKING}],
        [{"module": "constructor", "name": "toString", "operation": "word", "command": 0x10, "period": 0.2}],
        page={"port": port}))
    url = f"http://127.0.0.1:{port}/"

    def up() -> bool:
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    eventually(up, what="the page")
    browser.get(url + "#live")
    until(browser, lambda: len(rows(browser, "live")) >= 3, "the bus's exchanges")
    browser.get(url + "#points")
    until(browser, lambda: next((r for r in rows(browser, "points")
                                 if r[:3] == ["__proto__", "constructor", "toString"] and r[3]), None), "the value")
    assert console_errors(browser) == []
