"""Publish on change: whether a point's fresh value goes to the broker.

A point with a deadband or a ``max_interval`` is read at its period as any
other, but its value is published only when it moved by more than the
deadband (absolute, or a share of the value last published), or when
``max_interval`` has passed since the last publish, whichever comes first.
The first value is always published, and so is the first value after a
failed read (a failure itself always is: it changes the state). Without a
deadband, any change counts. Times are those of the reads, as published:
what a subscriber sees between two states is what max_interval bounds
(a clock set back lets the next value go).
"""

from __future__ import annotations

from typing import Optional, Union

from .config import Point

Value = Union[int, float, str]


class OnChange:
    def __init__(self, point: Point) -> None:
        self.deadband = point.deadband or 0.0
        self.share = point.deadband_share
        self.max_interval = point.max_interval
        self.last: Optional[Value] = None  # the value last published; None: none, or a failure since
        self.at = 0.0  # when the value published was read

    def wanted(self, value: Value, read: float) -> bool:
        """Whether ``value``, read at ``read``, is to be published; if so it
        is taken as published."""
        last = self.last
        if last is None or self._moved(last, value) or (
                self.max_interval is not None and not 0 <= read - self.at < self.max_interval):
            self.last, self.at = value, read
            return True
        return False

    def _moved(self, last: Value, value: Value) -> bool:
        if isinstance(value, str) or isinstance(last, str):
            return value != last
        band = self.deadband if self.share is None else self.share * abs(last)
        return abs(value - last) > band if band else value != last

    def forget(self) -> None:
        """The next value goes out, whatever it is: a failure was published,
        the bus came back, or a command's read-back asks for it."""
        self.last = None
