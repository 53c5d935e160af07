"""The exception classes and result codes of the share's clients.

Where the belvan module is installed they are its own, so that code
written against ``belvan.RS485`` catches them unchanged. On another Python
(the module is built for 3.10 alone) the clients still run, as they speak
only the socket: classes of the same names stand in for the module's."""

from __future__ import annotations

try:
    import belvan
except ImportError:  # no module on this interpreter: the share's own classes, with the module's names
    class ErrFatal(RuntimeError):  # type: ignore[no-redef]
        """A failure of the link or of the system."""

    class ErrDriver(RuntimeError):  # type: ignore[no-redef]
        """A failure of the terminal's driver."""

    class ErrSignal(RuntimeError):  # type: ignore[no-redef]
        """What the module answered instead of a value: its abbreviation."""

    DONE, BUSY, NONE = 0, 1, 2
    HAS_MODULE = False
else:
    ErrFatal = belvan.ErrFatal  # type: ignore[misc]
    ErrDriver = belvan.ErrDriver  # type: ignore[misc]
    ErrSignal = belvan.ErrSignal  # type: ignore[misc]
    DONE, BUSY, NONE = belvan.RS485.DONE, belvan.RS485.BUSY, belvan.RS485.NONE
    HAS_MODULE = True


class ShareError(ErrFatal):
    """The share could not make the call: it timed out waiting for its turn
    (and was not sent), the bus is offline, the gateway stopped or went away."""


ERRORS: dict[str, type[Exception]] = {
    "ErrSignal": ErrSignal,
    "ErrFatal": ErrFatal,
    "ErrDriver": ErrDriver,
    "TypeError": TypeError,
    "ValueError": ValueError,
    "OverflowError": OverflowError,
    "ShareError": ShareError,
}
"""The classes an answer may name, by name."""
