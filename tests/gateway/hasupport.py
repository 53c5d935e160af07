"""A real Home Assistant core for the discovery's test: installed once from
PyPI into a virtual environment of its own (CPython 3.13, which it needs),
cached outside the repository and keyed by the pinned release, then run on
127.0.0.1 at a free port with a configuration folder of the test's own,
set up without its UI: the onboarding API makes the user and its token,
the config-flow API adds the MQTT integration on the test's broker.

What is read back goes through its REST API and, for the registries and
the entity settings, its websocket API (ha_websocket.py, run by Home
Assistant's own interpreter, which has aiohttp)."""

from __future__ import annotations

import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Optional

from gwsupport import WAIT, eventually, free_port

HA_VERSION = "2025.4.4"  # the newest release that installs on CPython 3.13.0
# Installed with it, so that its first start installs nothing: the MQTT
# integration's client, the frontend (a core integration, set up at every
# start) and the image library that onboarding's person integration needs,
# at the versions this release asks for.
REQUIREMENTS = [f"homeassistant=={HA_VERSION}", "paho-mqtt==2.1.0", "home-assistant-frontend==20250411.0",
                "Pillow==11.1.0"]
INSTALL_TIMEOUT = 1200.0  # seconds for the first install; a guard
START_WAIT = 180.0  # seconds for Home Assistant to answer after a start; a guard
WEBSOCKET_SCRIPT = Path(__file__).with_name("ha_websocket.py")
USER, PASSWORD = "belvan", "belvan-test-password"
_LOOPBACK = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # 127.0.0.1 directly, whatever *_proxy says


def python313() -> str:
    """CPython 3.13: pyenv's, else one on PATH; RuntimeError saying what to install."""
    roots = []
    pyenv = shutil.which("pyenv")
    if pyenv:
        found = subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=30).stdout.strip()
        if found:
            roots.append(found)
    roots.append(os.path.expanduser("~/.pyenv"))
    for root in roots:
        for candidate in sorted(glob.glob(f"{root}/versions/3.13.*/bin/python3.13"), reverse=True):
            return candidate
    on_path = shutil.which("python3.13")
    if on_path:
        return on_path
    raise RuntimeError("Home Assistant needs CPython 3.13, and none was found (pyenv install 3.13, or python3.13 "
                       "on PATH)")


def cache_dir() -> Path:
    base = os.environ.get("BELVAN_HA_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "belvan-test-ha")
    return Path(base) / HA_VERSION


def environment() -> Path:
    """The virtual environment with Home Assistant, made once (under a
    lock, complete or not at all) and then reused."""
    target = cache_dir()
    stamp = target / "installed"
    if stamp.exists():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target.parent / f"{HA_VERSION}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if stamp.exists():
            return target
        # A venv's scripts name its folder: it is made where it stays, and
        # counts once the stamp says that the install finished.
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run([python313(), "-m", "venv", str(target)], check=True, capture_output=True, timeout=300)
        result = subprocess.run([str(target / "bin" / "python"), "-m", "pip", "install", "--quiet", *REQUIREMENTS],
                                capture_output=True, text=True, timeout=INSTALL_TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"cannot install Home Assistant {HA_VERSION}: {result.stderr[-3000:]}")
        stamp.write_text(" ".join(REQUIREMENTS) + "\n")
    return target


CONFIGURATION = """\
homeassistant:
  name: belvan test
  latitude: 52.0
  longitude: 4.0
  elevation: 0
  unit_system: metric
  time_zone: UTC
  country: NL
  currency: EUR
  internal_url: "http://127.0.0.1:{port}"
http:
  server_host: 127.0.0.1
  server_port: {port}
logger:
  default: warning
"""


class HomeAssistant:
    """Home Assistant core in ``folder``, as ``hass -c folder``."""

    def __init__(self, env: Path, folder: Path) -> None:
        self.env = env
        self.folder = folder
        self.port = free_port()
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "configuration.yaml").write_text(CONFIGURATION.format(port=self.port))
        self.url = f"http://127.0.0.1:{self.port}"
        self.token: Optional[str] = None
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.output = folder / "hass.out"

    @property
    def log_path(self) -> Path:
        return self.folder / "home-assistant.log"

    def start(self) -> HomeAssistant:
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen([str(self.env / "bin" / "hass"), "-c", str(self.folder)],
                                            stdout=out, stderr=out, start_new_session=True)
        eventually(self._answers, START_WAIT, f"Home Assistant answering on {self.url}")
        return self

    def _answers(self) -> bool:
        assert self.process is not None
        if self.process.poll() is not None:
            raise RuntimeError(f"Home Assistant ended: {self.output.read_text(errors='replace')[-3000:]}")
        try:
            status, _ = self.request("GET", "/api/onboarding" if self.token is None else "/api/")
        except OSError:
            return False
        return status == 200

    def stop(self) -> None:
        """SIGTERM, as a service manager stops it, and wait (killed if it hangs)."""
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)
        self.process = None

    def kill(self) -> None:
        if self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(10)
            self.process = None

    # -- the HTTP APIs ----------------------------------------------------------

    def request(self, method: str, path: str, body: Any = None, *, form: bool = False) -> tuple[int, Any]:
        headers = {}
        data = None
        if body is not None:
            if form:
                data = urllib.parse.urlencode(body).encode()
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            else:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
        if self.token is not None:
            headers["Authorization"] = f"Bearer {self.token}"
        request = urllib.request.Request(self.url + path, data=data, headers=headers, method=method)
        try:
            with _LOOPBACK.open(request, timeout=30) as response:
                text = response.read()
                return response.status, json.loads(text) if text else None
        except urllib.error.HTTPError as exc:
            return exc.code, exc.read().decode(errors="replace")

    def call(self, method: str, path: str, body: Any = None, *, form: bool = False) -> Any:
        status, answer = self.request(method, path, body, form=form)
        if status not in (200, 201):
            raise RuntimeError(f"{method} {path}: {status} {answer}")
        return answer

    def onboard(self) -> None:
        """The first user, and its token."""
        client = self.url + "/"
        user = self.call("POST", "/api/onboarding/users", {"client_id": client, "name": "belvan", "username": USER,
                                                           "password": PASSWORD, "language": "en"})
        tokens = self.call("POST", "/auth/token", {"grant_type": "authorization_code", "code": user["auth_code"],
                                                   "client_id": client}, form=True)
        # The token is all the test needs: the other steps of onboarding
        # add integrations that would look for the internet.
        self.token = tokens["access_token"]

    def add_mqtt(self, broker_port: int) -> None:
        flow = self.call("POST", "/api/config/config_entries/flow", {"handler": "mqtt", "show_advanced_options": False})
        result = self.call("POST", f"/api/config/config_entries/flow/{flow['flow_id']}",
                           {"broker": "127.0.0.1", "port": broker_port})
        if result.get("type") != "create_entry":
            raise RuntimeError(f"the MQTT integration was not added: {result}")

    def state(self, entity_id: str) -> Optional[dict[str, Any]]:
        status, answer = self.request("GET", f"/api/states/{entity_id}")
        return answer if status == 200 else None

    def service(self, domain: str, service: str, **data: Any) -> None:
        self.call("POST", f"/api/services/{domain}/{service}", data)

    def websocket(self, *messages: dict[str, Any]) -> list[Any]:
        """The results of ``messages``, sent in order on one websocket
        connection; RuntimeError when one fails."""
        assert self.token is not None
        result = subprocess.run([str(self.env / "bin" / "python"), str(WEBSOCKET_SCRIPT), self.url, self.token],
                                input=json.dumps(list(messages)), capture_output=True, text=True, timeout=WAIT * 3)
        if result.returncode != 0:
            raise RuntimeError(f"websocket: {result.stderr[-2000:]}")
        answers = json.loads(result.stdout)
        for message, answer in zip(messages, answers):
            if not answer.get("success"):
                raise RuntimeError(f"websocket {message}: {answer}")
        return [answer["result"] for answer in answers]

    def log_lines(self, *levels: str) -> list[str]:
        """The lines of its log at these levels (WARNING, ERROR), each with
        the lines of its traceback."""
        records: list[str] = []
        # A start moves the log of the run before to home-assistant.log.1.
        runs = [self.folder / "home-assistant.log.1", self.log_path]
        lines = [line for path in runs if path.exists() for line in path.read_text(errors="replace").splitlines()]
        for line in lines:
            if line[:4].isdigit() and line[4:5] == "-":
                records.append(line)
            elif records:
                records[-1] += "\n" + line
        return [record for record in records if any(f" {level} (" in record.split("]", 1)[0] + "]"
                                                    for level in levels)]


HA_WAIT = 60.0  # seconds for Home Assistant to show what the gateway published; a guard


def wait_state(ha: HomeAssistant, entity_id: str, check: Any, what: str, wait: float = HA_WAIT) -> dict[str, Any]:
    """The entity's state object, once ``check(state)`` holds."""
    return eventually(lambda: (lambda s: s if s is not None and check(s) else None)(ha.state(entity_id)),
                      wait, f"{entity_id}: {what}")
