"""The gateway's page in a headless Chromium (Debian's chromium and
chromium-driver), driven through Selenium: what the page shows is read
from its tables, and what the browser asked for and logged from its logs."""

from __future__ import annotations

import json
from typing import Any, Callable

from gwsupport import WAIT
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
ARGUMENTS = ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900",
             "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-default-apps", "--mute-audio")


def chromium(downloads: str | None = None) -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ARGUMENTS:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    if downloads is not None:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def rows(driver: webdriver.Chrome, table: str) -> list[list[str]]:
    """The text of each cell of each row of a table's body, in one call."""
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0] + ' tbody tr')]"
        ".map(tr => [...tr.cells].map(td => td.textContent))", f"#table-{table}")


def until(driver: webdriver.Chrome, check: Callable[[], Any], what: str, wait: float = WAIT) -> Any:
    """Wait for a state of the page; its value."""
    return WebDriverWait(driver, wait, poll_frequency=0.1).until(lambda _: check(), message=what)


def when(value: Any, check: Callable[[Any], bool]) -> Any:
    """``value`` if it passes ``check``, else None: a state read once and
    judged, so that what a wait returns is what it judged (a second read
    could find the page changed in between)."""
    return value if value and check(value) else None


def requested(driver: webdriver.Chrome) -> list[str]:
    """Every URL the page asked for since the last call."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def console_errors(driver: webdriver.Chrome) -> list[dict[str, Any]]:
    return [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]
