"""The one-byte signal codes a module answers with instead of data."""

from __future__ import annotations


class Signal(int):
    """A signal code, 0x81 to 0xFF, sent as a one-byte frame without CRC.

    A subclass of ``int``, so it compares and packs like its code. Handlers
    return a ``Signal`` to answer with a signal; the type keeps it apart from
    a plain number that is meant as a data value.
    """

    __slots__ = ()

    def __new__(cls, code: int) -> Signal:
        code = int(code)
        if not 0x81 <= code <= 0xFF:
            raise ValueError(f"a signal code lies in 0x81..0xFF, not {code:#x}")
        return super().__new__(cls, code)

    @property
    def abbrev(self) -> str:
        return signal_name(self)

    def __repr__(self) -> str:
        if int(self) in SIGNALS:
            return self.abbrev
        return f"Signal(0x{int(self):02X})"

    __str__ = __repr__


# code: (type, abbreviation, message); type 0 is a module's answer to a
# command, 1 a failure of the exchange.
SIGNALS: dict[int, tuple[int, str, str]] = {
    0x87: (0, "ACK", "Successful data transmission"),
    0xA5: (0, "NOD", "Required data are not ready"),
    0xB4: (0, "ACN", "This command does not exist"),
    0xC3: (0, "ACY", "Acknowledgement of existing command"),
    0xD2: (0, "ACW", "Command can't be executed now"),
    0x84: (1, "DSC", "Module doesn't respond"),
    0x96: (1, "NAK", "Broken packet was received"),
    0x86: (1, "COL", "Transmission error or packets collision"),
    0x90: (1, "UND", "Unexpected data instead of signal "),
    0x83: (1, "EER", "General exchange error"),
}

ACK = Signal(0x87)
NOD = Signal(0xA5)
ACN = Signal(0xB4)
ACY = Signal(0xC3)
ACW = Signal(0xD2)
DSC = Signal(0x84)
NAK = Signal(0x96)
COL = Signal(0x86)
UND = Signal(0x90)
EER = Signal(0x83)


def signal_name(code: int) -> str:
    """The abbreviation of a code; "EER" for any code without a record,
    which is what the link's exchange log shows for it too."""
    return SIGNALS.get(code, SIGNALS[EER])[1]


def signal_message(code: int) -> str:
    """The one-line message of a code, with the same fallback as ``signal_name``."""
    return SIGNALS.get(code, SIGNALS[EER])[2]
