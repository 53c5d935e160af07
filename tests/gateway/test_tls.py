"""TLS with a CA made here, a client certificate, and a password that comes
from a file or the environment and is never shown."""

from __future__ import annotations

import os
from pathlib import Path

from belvan_sim.demo import demo_modules
from gwsupport import SECRET, eventually, gateway_config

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
