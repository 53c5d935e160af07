"""A module's own firmware on the virtual bus.

A firmware built with the module library (``device/``) and its host port
(``device/host/belvan_host.c``) as a shared object runs here as a module of
the bus: it hears every byte on the wire at the time it is off the wire
(requests for others, noise, collisions, other modules' answers), and what
it writes goes on the wire paced, with the bus's faults, at the time the
firmware's main loop wrote it. Its clock is the wire's time in
microseconds, so its turnaround, and a late answer, count on the paced
wire as they would on a board.
"""

from __future__ import annotations

import ctypes
import os

ABI = 1
"""The version of the shared object's interface (``BELVAN_FW_ABI``)."""

_IDLE = 0xFFFFFFFF
_TAKE_SIZE = 512
TAKE_LIMIT = 4096
"""Most bytes taken from one step of the main loop. The host port holds
256 and the library writes one frame of at most 128 before transmission
complete; a firmware that claims more is babbling, and the rest is lost."""
SIZE_LIMIT = 16 * 1024 * 1024
"""Most bytes of state a firmware may ask for: a board has far less."""


class Firmware:
    """A firmware shared object, loaded with ctypes: one module of the bus.

    Each start of the bus powers the module up afresh, as a Python
    ``Module`` starts from the state it had when the bus started.
    """

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        try:
            lib = ctypes.CDLL(os.path.abspath(self.path), mode=os.RTLD_LOCAL)
        except OSError as exc:
            raise ValueError(f"--firmware {self.path}: cannot load it: {exc}") from None
        try:
            lib.belvan_fw_abi.restype = ctypes.c_uint32
            abi = lib.belvan_fw_abi()
        except AttributeError:
            raise ValueError(f"--firmware {self.path}: no belvan_fw_abi: not built with belvan_host.c") from None
        if abi != ABI:
            raise ValueError(f"--firmware {self.path}: interface version {abi}, this bus takes {ABI}")
        self._lib = lib
        self._declare()
        self._size = lib.belvan_fw_size()
        if not 0 < self._size <= SIZE_LIMIT:
            raise ValueError(f"--firmware {self.path}: asks for {self._size} bytes of state, not 1 to {SIZE_LIMIT}")
        self._mem: ctypes.Array[ctypes.c_char] | None = None
        self._out = ctypes.create_string_buffer(_TAKE_SIZE)
        self.power_up()

    def _declare(self) -> None:
        lib, vp = self._lib, ctypes.c_void_p
        for name, restype, argtypes in (
            ("belvan_fw_size", ctypes.c_size_t, []),
            ("belvan_fw_init", ctypes.c_int, [vp, ctypes.c_size_t]),
            ("belvan_fw_feed", None, [vp, ctypes.c_char_p, ctypes.c_size_t]),
            ("belvan_fw_poll", ctypes.c_uint32, [vp, ctypes.c_uint32]),
            ("belvan_fw_take", ctypes.c_size_t, [vp, ctypes.c_char_p, ctypes.c_size_t]),
            ("belvan_fw_tx_done", None, [vp]),
            ("belvan_fw_driver", ctypes.c_int, [vp]),
            ("belvan_fw_address", ctypes.c_uint8, [vp]),
        ):
            try:
                function = getattr(lib, name)
            except AttributeError:
                raise ValueError(f"--firmware {self.path}: no {name}: not built with belvan_host.c") from None
            function.restype, function.argtypes = restype, argtypes

    def power_up(self) -> None:
        """Fresh state, as the board's reset gives it."""
        self._mem = ctypes.create_string_buffer(self._size)
        if self._lib.belvan_fw_init(self._mem, self._size) != 0:
            raise ValueError(f"--firmware {self.path}: its init refused {self._size} bytes")

    @property
    def address(self) -> int:
        """The module's address now (the firmware may change it)."""
        return self._lib.belvan_fw_address(self._mem)

    @property
    def driver(self) -> bool:
        """Whether the module's driver is on (it is sending)."""
        return bool(self._lib.belvan_fw_driver(self._mem))

    def feed(self, data: bytes) -> None:
        if data:
            self._lib.belvan_fw_feed(self._mem, data, len(data))

    def poll(self, now_us: int) -> int | None:
        """Run one step of the main loop at ``now_us``; the microseconds
        until it must run again, or None while it waits for bytes."""
        delay = self._lib.belvan_fw_poll(self._mem, now_us & 0xFFFFFFFF)
        return None if delay == _IDLE else delay

    def take(self) -> bytes:
        """What the module has written since the last take, at most
        ``TAKE_LIMIT`` bytes: a firmware that writes without end does not
        hold up the bus."""
        out = bytearray()
        while len(out) < TAKE_LIMIT:
            count = min(self._lib.belvan_fw_take(self._mem, self._out, _TAKE_SIZE), _TAKE_SIZE)
            out += self._out.raw[:count]
            if count < _TAKE_SIZE:
                break
        return bytes(out[:TAKE_LIMIT])

    def tx_done(self) -> None:
        """The last byte written is off the wire (transmission complete)."""
        self._lib.belvan_fw_tx_done(self._mem)

    def __repr__(self) -> str:
        return f"Firmware({self.path!r})"
