"""belvan_sim: a virtual RS-485 bus on a pseudo-terminal.

Simulated modules answer the host's requests in a process of their own,
with their own CRC-8 and SLIP code, so they check the link rather than
share its bugs. See ``VirtualBus``, ``Module`` and ``belvan_sim.demo``.
"""

from belvan_wire.codec import (
    END,
    ESC,
    ESC_END,
    ESC_ESC,
    answer_text,
    crc8,
    data_frame,
    decode_frame,
    encode_frame,
    exchange_line,
    request_frame,
    signal_frame,
)
from belvan_wire.signals import ACK, ACN, ACW, ACY, COL, DSC, EER, NAK, NOD, SIGNALS, UND, Signal, signal_message, signal_name

from .bus import VirtualBus
from .device import Module, Noise, Reply, Silence, Stream
from .firmware import Firmware
from .server import GARBAGE_MAX, NOISE_GAP, NOISE_MAX, SPLIT_PAUSE, ZEROS_MAX, Faults, Wire

__all__ = [
    "VirtualBus",
    "Module",
    "Firmware",
    "Stream",
    "Reply",
    "Silence",
    "Noise",
    "Faults",
    "Wire",
    "SPLIT_PAUSE",
    "NOISE_GAP",
    "NOISE_MAX",
    "GARBAGE_MAX",
    "ZEROS_MAX",
    "crc8",
    "encode_frame",
    "request_frame",
    "data_frame",
    "signal_frame",
    "decode_frame",
    "answer_text",
    "exchange_line",
    "END",
    "ESC",
    "ESC_END",
    "ESC_ESC",
    "Signal",
    "SIGNALS",
    "signal_name",
    "signal_message",
    "ACK",
    "NOD",
    "ACN",
    "ACY",
    "ACW",
    "DSC",
    "NAK",
    "COL",
    "UND",
    "EER",
]
