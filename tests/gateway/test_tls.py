"""TLS with a CA made here, a client certificate, and a password that comes
from a file or the environment and is never shown."""

from __future__ import annotations

import os
import select
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest
from belvan_gateway.config import ConfigError, parse
from belvan_sim.demo import demo_modules
from gwsupport import SECRET, WAIT, eventually, gateway_config, openssl, to_toml

COUNTER = "belvan/gw/bus1/probe/counter"


def tls_broker(make_broker, pki: Path):
    return make_broker(f"cafile {pki / 'ca.crt'}\ncertfile {pki / 'server.crt'}\nkeyfile {pki / 'server.key'}\n"
                       f"require_certificate true\npassword_file {pki / 'passwd'}\n", anonymous=False)


def tls_config(tmp_path: Path, port: int, pki: Path, **credentials) -> dict:
    return gateway_config(
        port, [{"name": "bus1", "device": str(tmp_path / "bus")}], [{"name": "probe", "bus": "bus1", "address": 5}],
        [{"module": "probe", "name": "counter", "operation": "word", "command": 0x10, "period": 0.2}],
        broker={"username": "gateway", **credentials,
                "tls": {"ca_file": str(pki / "ca.crt"), "cert_file": str(pki / "client.crt"),
                        "key_file": str(pki / "client.key")}})


def tls_subscriber(subscribe, port: int, pki: Path):
    subscriber = subscribe(port, ("belvan/#",), tls={"ca_certs": str(pki / "ca.crt"),
                                                     "certfile": str(pki / "client.crt"),
                                                     "keyfile": str(pki / "client.key")},
                           credentials=("gateway", SECRET))
    return subscriber


def test_values_over_tls_with_a_client_certificate_and_a_password_file(
        tmp_path, make_broker, subscribe, start_bus, start_gateway, pki):
    broker = tls_broker(make_broker, pki)
    start_bus(demo_modules())
    password = tmp_path / "password"
    password.write_text(SECRET + "\n")
    password.chmod(0o640)
    gateway = start_gateway(tls_config(tmp_path, broker.port, pki, password_file=str(password)))
    live = tls_subscriber(subscribe, broker.port, pki)
    assert live.wait_for(COUNTER).json()["value"] == 4660
    assert gateway.stop() == 0
    assert SECRET not in gateway.log_text()
    assert SECRET not in " ".join(open(f"/proc/{os.getpid()}/cmdline").read().split("\0"))


def test_the_password_from_the_environment_and_a_refusal_that_is_logged_once(
        tmp_path, make_broker, subscribe, start_bus, start_gateway, pki):
    broker = tls_broker(make_broker, pki)
    start_bus(demo_modules())
    good = start_gateway(tls_config(tmp_path, broker.port, pki, password_env="BELVAN_TEST_PASSWORD"),
                         env={"BELVAN_TEST_PASSWORD": SECRET})
    live = tls_subscriber(subscribe, broker.port, pki)
    live.wait_for(COUNTER)
    good.kill()
    # A wrong password: refused by the broker, said once, retried, never crashed, never shown.
    config = tls_config(tmp_path, broker.port, pki, password_env="BELVAN_TEST_PASSWORD")
    wrong = start_gateway(config, env={"BELVAN_TEST_PASSWORD": "wrong-" + SECRET})
    eventually(lambda: [r for r in wrong.events("broker") if "refused" in r["message"]], what="the refusal logged")
    log = wrong.log_text()
    assert SECRET not in log and log.count("refused the connection") <= 2  # the supervisor's and the worker's
    assert wrong.process is not None and wrong.process.poll() is None


def test_an_unknown_ca_is_refused(tmp_path, make_broker, start_bus, start_gateway, pki):
    broker = tls_broker(make_broker, pki)
    start_bus(demo_modules())
    config = tls_config(tmp_path, broker.port, pki, password_env="BELVAN_TEST_PASSWORD")
    config["broker"]["tls"]["ca_file"] = str(pki / "client.crt")  # not the CA that signed the broker's certificate
    gateway = start_gateway(config, env={"BELVAN_TEST_PASSWORD": SECRET})
    problem = eventually(lambda: [r for r in gateway.events("broker") if "cannot connect" in r["message"]],
                         what="the TLS failure logged")
    assert "certificate" in problem[0]["message"].lower()


@pytest.fixture(scope="module")
def locked_key(pki: Path) -> Path:
    """The client's key, protected by a passphrase."""
    openssl("pkey", "-in", "client.key", "-aes256", "-passout", "pass:the passphrase", "-out", "locked.key", cwd=pki)
    return pki / "locked.key"


def tls_text(**tls: str) -> str:
    return to_toml({"gateway": {"id": "gw"}, "broker": {"tls": tls},
                    "buses": [{"name": "bus1", "device": "/dev/ttyS0"}]})


# Each TLS file is loaded at check time, as the connection will load it.
@pytest.mark.parametrize("files, expected", [
    ({"ca_file": "passwd"}, "broker.tls.ca_file: {pki}/passwd holds no PEM certificate (NO_CERTIFICATE_OR_CRL_FOUND)"),
    ({"cert_file": "client.key", "key_file": "client.key"},
     "broker.tls.cert_file: {pki}/client.key holds no PEM certificate (NO_CERTIFICATE_OR_CRL_FOUND)"),
    ({"cert_file": "client.crt", "key_file": "server.key"},
     "broker.tls.key_file: the key {pki}/server.key does not match the certificate {pki}/client.crt"),
    ({"cert_file": "client.crt", "key_file": "ca.crt"}, "broker.tls.key_file: {pki}/ca.crt holds no PEM private key"),
    ({"cert_file": "client.crt", "key_file": "locked.key"},
     "broker.tls.key_file: the key is protected by a passphrase, which the service cannot type: give it the key "
     "without one"),
])
def test_check_loads_the_tls_files_and_matches_the_key(pki, locked_key, files, expected):
    with pytest.raises(ConfigError) as info:
        parse(tls_text(**{key: str(pki / name) for key, name in files.items()}))
    (error,) = info.value.errors
    assert error.startswith(expected.format(pki=pki))


def test_the_connection_uses_the_context_the_check_loaded(pki):
    config = parse(tls_text(ca_file=str(pki / "ca.crt"), cert_file=str(pki / "client.crt"),
                            key_file=str(pki / "client.key")))
    assert config.broker.tls is not None
    context = config.broker.tls.context()
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
    assert [c["subject"] for c in context.get_ca_certs()] == [((("commonName", "belvan test CA"),),)]


PTY_CHILD = """
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)  # a session leader's first terminal becomes its controlling one
for target in (0, 1, 2):
    os.dup2(fd, target)
from belvan_gateway.__main__ import main
sys.exit(main(sys.argv[2:]))
"""


def test_a_key_with_a_passphrase_stops_run_with_status_2_and_no_prompt(tmp_path, pki, locked_key):
    config = tmp_path / "gateway.toml"
    config.write_text(tls_text(ca_file=str(pki / "ca.crt"), cert_file=str(pki / "client.crt"),
                               key_file=str(locked_key)))
    master, slave = os.openpty()
    child = subprocess.Popen([sys.executable, "-c", PTY_CHILD, os.ttyname(slave), "run", str(config)],
                             start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    output = b""
    deadline = time.monotonic() + WAIT
    try:
        # What the terminal shows, until the child has ended and said all, or it asks for a passphrase and waits.
        # The slave stays open here too, so that reading never fails before the child has opened it.
        while time.monotonic() < deadline and b"phrase:" not in output:
            if select.select([master], [], [], 0.1)[0]:
                output += os.read(master, 4096)
            elif child.poll() is not None:
                break
    finally:
        os.close(master)
        os.close(slave)
        if child.poll() is None:
            child.kill()
        status = child.wait(10)
    text = output.decode(errors="replace")
    assert b"Enter PEM pass phrase" not in output, text
    assert status == 2 and "the key is protected by a passphrase, which the service cannot type" in text, text
