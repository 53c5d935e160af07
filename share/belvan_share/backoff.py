"""Addresses that stay silent, backed off: the rule that the gateway's
share and the asyncio client both follow.

An address silent (DSC) ``threshold`` times in a row backs off: its calls
are answered DSC at once, without a byte on the line, but for one probe
per back-off step, which starts at ``backoff`` seconds and doubles at each
silent probe up to ``backoff_max``. Any answer ends it; a damaged answer
(EER) is an answer.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

SILENCE = "DSC"


@dataclass
class Backoff:
    """An address that stayed silent."""

    silent: int = 0  # silences in a row
    step: float = 0.0
    until: float = 0.0  # answered DSC at once before this time


class SilentAddresses:
    def __init__(self, threshold: int, backoff: float, backoff_max: float) -> None:
        self.threshold = threshold
        self.backoff_initial = backoff
        self.backoff_max = backoff_max
        self.states: dict[int, Backoff] = {}

    def backed_off(self, address: Optional[int], now: float) -> bool:
        """Whether a call for ``address`` is answered DSC unsent now; a probe
        let through starts the next step."""
        state = self.states.get(address) if address is not None else None
        if state is None or state.silent < self.threshold:
            return False
        if now >= state.until:
            state.until = now + state.step  # this one is the probe; the next waits a step
            return False
        return True

    def answered(self, address: int) -> None:
        """It answered: it backs off no more."""
        self.states.pop(address, None)

    def silence(self, address: int, now: float) -> bool:
        """It was silent once more; whether it has just begun to back off."""
        state = self.states.setdefault(address, Backoff())
        state.silent += 1
        if state.silent == self.threshold:
            state.step = self.backoff_initial
        elif state.silent > self.threshold:
            state.step = min(state.step * 2, self.backoff_max)
        else:
            return False
        state.until = now + state.step
        return state.silent == self.threshold
