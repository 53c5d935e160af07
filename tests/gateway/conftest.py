"""Fixtures of the gateway's tests: brokers, subscribers, virtual buses and
gateways, each made on demand and ended at the end of its test, even when
ending another failed."""

from __future__ import annotations

import contextlib
import itertools
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

import pytest
from belvan_sim import VirtualBus
from gwsupport import Broker, Gateway, Subscriber, make_pki


@pytest.fixture(scope="session")
def pki(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A CA, a server certificate for 127.0.0.1, a client certificate and a
    password file, all made here (see gwsupport.make_pki)."""
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def make_broker(tmp_path: Path) -> Iterator[Callable[..., Broker]]:
    with contextlib.ExitStack() as stack:

        def make(extra: str = "", port: int | None = None, anonymous: bool = True) -> Broker:
            broker = Broker(tmp_path, extra, port, anonymous).start()
            stack.callback(broker.stop)
            return broker

        yield make


@pytest.fixture
def broker(make_broker: Callable[..., Broker]) -> Broker:
    return make_broker()


@pytest.fixture
def subscribe() -> Iterator[Callable[..., Subscriber]]:
    with contextlib.ExitStack() as stack:

        def make(port: int, topics: tuple[str, ...] = ("#",), **options: Any) -> Subscriber:
            subscriber = Subscriber(port, topics, **options)
            stack.callback(subscriber.close)
            return subscriber

        yield make


@pytest.fixture
def start_bus(tmp_path: Path) -> Iterator[Callable[..., VirtualBus]]:
    """Start a virtual bus linked at tmp_path/<link> (default "bus"): the
    gateway's configuration names the link, as a user names a by-id link."""
    with contextlib.ExitStack() as stack:

        def start(*args: Any, link: str = "bus", **options: Any) -> VirtualBus:
            bus = VirtualBus(*args, link=str(tmp_path / link), **options)
            bus.start()
            stack.callback(bus.close)
            return bus

        yield start


@pytest.fixture
def start_gateway(tmp_path: Path) -> Iterator[Callable[..., Gateway]]:
    names = itertools.count()
    with contextlib.ExitStack() as stack:

        def start(config: dict[str, Any], **options: Any) -> Gateway:
            gateway = Gateway(tmp_path, config, name=f"gateway{next(names)}", **options).start()
            stack.callback(gateway.kill)
            return gateway

        yield start
