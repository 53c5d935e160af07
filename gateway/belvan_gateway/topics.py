"""The topic names, in one place.

    <prefix>/<gateway>/status                           online | offline, retained (the gateway's birth and will)
    <prefix>/<gateway>/<bus>/status                     online | offline, retained (the bus's birth and will)
    <prefix>/<gateway>/<bus>/health                     JSON, retained, every health_interval
    <prefix>/<gateway>/<bus>/<module>/availability      online | offline, retained
    <prefix>/<gateway>/<bus>/<module>/<point>           JSON state, retained
    <prefix>/<gateway>/<bus>/<module>/<command>/set     commands in
    <prefix>/<gateway>/<bus>/<module>/<command>/result  JSON outcome (or the MQTT 5 response topic)
    <homeassistant>/device/<gateway>_<bus>_<module>/config   discovery, retained

Every level is a validated name (letters, digits, '_', '-'), so no topic
holds a wildcard or an empty level, and the gateway's own levels are
reserved where they meet a configured name (status and health beside bus
and module names, availability beside point and command names).
"""

from __future__ import annotations

from dataclasses import dataclass

ONLINE = "online"
OFFLINE = "offline"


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
    def discovery_status(self) -> str:
        """Where Home Assistant announces itself online."""
        return f"{self.discovery_prefix}/status"

    def discovery_id(self, bus: str, module: str) -> str:
        return f"{self.gateway}_{bus}_{module}"

    def discovery_config(self, bus: str, module: str) -> str:
        return f"{self.discovery_prefix}/device/{self.discovery_id(bus, module)}/config"
