"""Screenshots of each view of the gateway's page, for the docs.

    ./scripts/screenshots            # writes docs/images/page-<view>.png

Runs Mosquitto on a free port, the virtual bus with the demo probe and a
module that has gone silent, a gateway on it, one exchange through the
bus's share, and a headless Chromium (Debian's chromium and
chromium-driver) that opens each view once it shows what it is for.
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from belvan_share import SharedRS485
from belvan_sim import Module, Silence, VirtualBus
from belvan_sim.demo import demo_modules
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

ROOT = Path(__file__).resolve().parents[1]
IMAGES = ROOT / "docs" / "images"
VIEWS = ("buses", "modules", "points", "live", "log", "config")
WAIT = 30.0


class Gone(Module):
    """A module that never answers: the modules view shows it offline."""

    def handle(self, request: bytes):
        return Silence()


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(check, what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"screenshots: no {what} within {WAIT:g} s")
        time.sleep(0.1)


CONFIG = """\
[gateway]
id = "cabinet-3"
share_dir = "{folder}"

[broker]
port = {broker}

[homeassistant]
discovery = false

[page]
port = {page}
commands = true

[[buses]]
name = "line-a"
device = "{bus}"
rate = 115

[[modules]]
name = "probe"
bus = "line-a"
address = 5

[[modules]]
name = "pump"
bus = "line-a"
address = 7

[[points]]
module = "probe"
name = "counter"
operation = "word"
command = 0x10
period = 0.5

[[points]]
module = "probe"
name = "temperature"
operation = "long"
command = 0x11
period = 1.0
scale = 0.001
unit = "°C"

[[points]]
module = "probe"
name = "pressure"
operation = "long"
command = 0x12
period = 1.0
unit = "Pa"

[[points]]
module = "pump"
name = "speed"
operation = "word"
command = 0x10
period = 1.0
unit = "rpm"

[[commands]]
module = "probe"
name = "trigger"
operation = "simple"
command = 0x30
"""


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="belvan-screens-") as name:
        folder = Path(name)
        broker_port, page_port = free_port(), free_port()
        broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-p", str(broker_port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus = VirtualBus([*demo_modules(), Gone(7)], link=str(folder / "bus"))
        bus.start()
        config = folder / "gateway.toml"
        config.write_text(CONFIG.format(folder=folder, broker=broker_port, page=page_port, bus=folder / "bus"))
        gateway = subprocess.Popen([sys.executable, "-m", "belvan_gateway", "run", str(config)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1400,700", "--hide-scrollbars"):
            options.add_argument(argument)
        driver = None
        try:
            url = f"http://127.0.0.1:{page_port}/"

            def up() -> bool:
                try:
                    return urllib.request.urlopen(url, timeout=2).status == 200
                except OSError:
                    return False

            wait_for(up, "page")
            wait_for((folder / "line-a.sock").exists, "share socket")
            time.sleep(4)  # the pump's failures in a row, and a few values for the charts
            with SharedRS485(str(folder / "line-a.sock")) as shared:
                shared.askData(5, 0x01)
                shared.sendSimpleCommand(5, 0x30)
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
            IMAGES.mkdir(parents=True, exist_ok=True)
            for view in VIEWS:
                driver.get(url + "#" + view)
                # Shown once the view has rows, and the buses once a second state gave the rate.
                WebDriverWait(driver, WAIT).until(lambda d: d.execute_script(
                    "const rows = document.querySelectorAll('#view-' + arguments[0] + ' tbody tr');"
                    "return rows.length > 0 && (arguments[0] !== 'buses' || rows[0].cells[4].textContent !== '')",
                    view))
                time.sleep(1.5 if view == "points" else 0.5)  # the second state, for the rates and charts
                driver.save_screenshot(str(IMAGES / f"page-{view}.png"))
                print(IMAGES / f"page-{view}.png")
        finally:
            if driver is not None:
                driver.quit()
            gateway.terminate()
            gateway.wait(30)
            bus.close()
            broker.terminate()
            broker.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
