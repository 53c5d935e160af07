"""The topic names, in one place.

    <prefix>/<gateway>/status                           online | offline, retained (the gateway's birth and will)
    <prefix>/<gateway>/<bus>/status                     online | offline, retained (the bus's birth and will)
    <prefix>/<gateway>/<bus>/health                     JSON, retained, every health_interval
    <prefix>/<gateway>/<bus>/<module>/availability      online | offline, retained
    <prefix>/<gateway>/<bus>/<module>/<point>           JSON state, retained
    <prefix>/<gateway>/<bus>/<module>/<command>         JSON, retained: the argument last sent and done
    <prefix>/<gateway>/<bus>/<module>/<command>/set     commands in
    <prefix>/<gateway>/<bus>/<module>/<command>/result  JSON outcome (or the MQTT 5 response topic)
    <prefix>/<gateway>/replies/...                      answers to MQTT 5 response topics the senders chose
    <homeassistant>/device/<gateway>_<bus>_<module>/config   discovery, retained

Every level is a validated name (letters, digits, '_', '-'), so no topic
holds a wildcard or an empty level, and the gateway's own levels are
reserved where they meet a configured name (status and health beside bus
and module names, availability beside point and command names).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

ONLINE = "online"
OFFLINE = "offline"
REPLIES = "replies"  # the level under <prefix>/<gateway> where answers may be asked for
MAX_RESPONSE_TOPIC = 1024  # bytes of a response topic, at most
MAX_RESPONSE_LEVELS = 32  # levels of a response topic, at most (Mosquitto refuses more than 200)


def shown(topic: str, most: int = 120) -> str:
    """A topic from outside as a message may quote it: printable, and cut short."""
    text = topic if len(topic) <= most else topic[:most] + "…"
    return text.encode("unicode_escape").decode("ascii") if not text.isprintable() else text


@dataclass(frozen=True)
class Topics:
    prefix: str
    gateway: str
    discovery_prefix: str = "homeassistant"

    @property
    def base(self) -> str:
        return f"{self.prefix}/{self.gateway}"

    @property
    def gateway_status(self) -> str:
        return f"{self.base}/status"

    def bus_status(self, bus: str) -> str:
        return f"{self.base}/{bus}/status"

    def bus_health(self, bus: str) -> str:
        return f"{self.base}/{bus}/health"

    def module_status(self, bus: str, module: str) -> str:
        return f"{self.base}/{bus}/{module}/availability"

    def point(self, bus: str, module: str, point: str) -> str:
        return f"{self.base}/{bus}/{module}/{point}"

    def command_set(self, bus: str, module: str, command: str) -> str:
        return f"{self.base}/{bus}/{module}/{command}/set"

    def command_state(self, bus: str, module: str, command: str) -> str:
        """The argument last sent and done, retained: Home Assistant's state of a number or a text."""
        return f"{self.base}/{bus}/{module}/{command}"

    def command_result(self, bus: str, module: str, command: str) -> str:
        return f"{self.base}/{bus}/{module}/{command}/result"

    def command_filter(self, bus: str) -> str:
        """Every command topic of a bus, configured or not: those that are
        not configured are refused and logged, never sent."""
        return f"{self.base}/{bus}/+/+/set"

    def parse_command(self, bus: str, topic: str) -> tuple[str, str] | None:
        """(module, command) of a command topic of ``bus``, else None."""
        head = f"{self.base}/{bus}/"
        if not topic.startswith(head) or not topic.endswith("/set"):
            return None
        parts = topic[len(head) : -len("/set")].split("/")
        return (parts[0], parts[1]) if len(parts) == 2 else None

    @property
    def replies(self) -> str:
        """Under this, and outside the prefixes, a sender may ask for its answer."""
        return f"{self.base}/{REPLIES}"

    def response_topic_problem(self, topic: object) -> Optional[str]:
        """Why an MQTT 5 response topic is not answered, or None when it is fine.

        It is checked as a broker checks a topic name (length, levels, no
        wildcard, no control characters, not a $ topic), and it may not
        name a topic of the gateway's own: an answer there would pass for a
        state. So it lies outside <prefix>/ and <homeassistant>/, or under
        <prefix>/<gateway>/replies/."""
        if not isinstance(topic, str) or not topic:
            return "it is empty"
        size = len(topic.encode("utf-8", "surrogatepass"))
        if size > MAX_RESPONSE_TOPIC:
            return f"it is {size} bytes long, more than {MAX_RESPONSE_TOPIC}"
        if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or 0xD800 <= ord(c) <= 0xDFFF for c in topic):
            return "it holds control characters"
        if "+" in topic or "#" in topic:
            return "it holds a wildcard"
        if topic.startswith("$"):
            return "it begins with $, where the broker's own topics are"
        levels = topic.count("/") + 1
        if levels > MAX_RESPONSE_LEVELS:
            return f"it has {levels} levels, more than {MAX_RESPONSE_LEVELS}"
        if topic.startswith(self.replies + "/"):
            return None
        for prefix in (self.prefix, self.discovery_prefix):
            if topic == prefix or topic.startswith(prefix + "/"):
                return (f"it lies under {prefix}/, among the gateway's own topics; answers go outside it, "
                        f"or under {self.replies}/")
        return None

    @property
    def discovery_status(self) -> str:
        """Where Home Assistant announces itself online."""
        return f"{self.discovery_prefix}/status"

    def discovery_id(self, bus: str, module: str) -> str:
        return f"{self.gateway}_{bus}_{module}"

    def entity_id(self, bus: str, module: str, name: str) -> str:
        """The unique_id of a point's or command's Home Assistant component."""
        return f"{self.discovery_id(bus, module)}_{name}"

    def discovery_config(self, bus: str, module: str) -> str:
        return f"{self.discovery_prefix}/device/{self.discovery_id(bus, module)}/config"
