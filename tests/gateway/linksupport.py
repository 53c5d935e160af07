"""What the tests that drive an MqttLink themselves share: a link with
short back-offs, and a loop that services it as a worker's idle loop does."""

from __future__ import annotations

import io
import select
import time
from collections.abc import Callable
from typing import Any

from belvan_gateway.config import Broker as BrokerSettings
from belvan_gateway.log import Log
from belvan_gateway.mqtt import MqttLink
from gwsupport import WAIT


def make_link(port: int, name: str, *, stream: Any = None, construct: bool = False, **settings: Any) -> MqttLink:
    values = {"port": port, "reconnect_backoff": 0.05, "reconnect_backoff_max": 0.2, **settings}
    # construct: settings beyond what the configuration's check lets through, for the runtime's own bounds
    broker = BrokerSettings.model_construct(**values) if construct else BrokerSettings(**values)
    return MqttLink(broker, name, f"{name}/status", Log(name, stream=stream or io.StringIO()))


def serve(link: MqttLink, until: Callable[[], Any], what: str, wait: float = WAIT) -> Any:
    """Service the link as a worker's idle loop does (select on its socket)
    until ``until()`` is true; TimeoutError after ``wait`` seconds."""
    deadline = time.monotonic() + wait
    while not (result := until()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"did not happen within {wait:g} s: {what}")
        fd = link.fileno()
        if fd is None:
            time.sleep(0.005)
        else:
            select.select([fd], [fd] if link.want_write() else [], [], 0.005)
        link.service()
    return result


def settled(link: MqttLink) -> bool:
    """Connected, and everything handed to the broker and acknowledged."""
    return (link.connected and not link.queue and not link._due and not link.client._out_messages
            and not link.client.want_write())
