"""The demo bus: one small temperature and pressure probe at ``DEMO_ADDRESS``.

Everything it does is deterministic, so a tour or a test can rely on it;
the only state is what its commands change, and each bus start is a
power-up.
"""

from __future__ import annotations

from typing import NamedTuple

from belvan_wire.signals import ACK, ACW, ACY, NAK, NOD

from .device import Module

DEMO_ADDRESS = 0x05

# Command ids, with the device method that sends each.
IDENTITY = 0x01  # askData: the identity string
STATUS = 0x02  # askByte: the STATUS_* bits
LABEL = 0x03  # askData: the label last sent with sendData
COUNTER = 0x10  # askWord: measurements taken, 4660 at power-up
TEMPERATURE = 0x11  # askLong: milli-degrees Celsius, -12345 (-12.345 degrees)
PRESSURE = 0x12  # askLong: pascal, 101325
SAMPLES = 0x18  # askData: NOD first after power-up and after TRIGGER, then the samples
SET_INTERVAL = 0x20  # sendWordCommand: sampling interval in ms; ACW the first time, then ACK
SET_GAIN = 0x21  # sendByteCommand: amplifier gain, any byte; ACK
STREAM = 0x22  # sendWordCommand: stream rate in Hz, 0 stops; ACK, NAK above MAX_STREAM_HZ
TRIGGER = 0x30  # sendSimpleCommand: take a measurement; ACK
IDENTIFY = 0x31  # sendSimpleCommand: blink the LED; ACY
READ_MEMORY = 0x40  # askRaw with (address, READ_MEMORY, offset, count): memory bytes; NAK if out of range

STATUS_SAMPLES_READY = 0x01
STATUS_STREAMING = 0x02
STATUS_CONFIGURED = 0x04  # a sampling interval has been accepted

IDENTITY_TEXT = b"belvan demo probe fw1.2"
SERIAL_NUMBER = 31337
MEMORY_SIZE = 64
MAX_LABEL = 16
MAX_STREAM_HZ = 1000
STREAM_FIELD = 1  # header field of the probe's stream frames
SAMPLE_VALUES = (-1234, -1236, -1233, -1235)  # hundredths of a degree, 16-bit little-endian


class DemoCommand(NamedTuple):
    command: int
    method: str
    name: str
    answer: str


COMMANDS = (
    DemoCommand(IDENTITY, "askData", "IDENTITY", f"{IDENTITY_TEXT.decode()!r}"),
    DemoCommand(STATUS, "askByte", "STATUS", "bits: 1 samples ready, 2 streaming, 4 configured"),
    DemoCommand(LABEL, "askData", "LABEL", "the label last sent with sendData, b'probe-1' at power-up"),
    DemoCommand(COUNTER, "askWord", "COUNTER", "measurements taken: 4660 at power-up, +1 per TRIGGER"),
    DemoCommand(TEMPERATURE, "askLong", "TEMPERATURE", "-12345 (milli-degrees Celsius)"),
    DemoCommand(PRESSURE, "askLong", "PRESSURE", "101325 (pascal)"),
    DemoCommand(SAMPLES, "askData", "SAMPLES", "NOD once after power-up and each TRIGGER, then four int16 (8 bytes)"),
    DemoCommand(SET_INTERVAL, "sendWordCommand", "SET_INTERVAL", "ACW the first time (BUSY), then ACK (DONE)"),
    DemoCommand(SET_GAIN, "sendByteCommand", "SET_GAIN", "ACK for any byte"),
    DemoCommand(STREAM, "sendWordCommand", "STREAM", f"rate in Hz, 0 stops: ACK; above {MAX_STREAM_HZ}: NAK"),
    DemoCommand(TRIGGER, "sendSimpleCommand", "TRIGGER", "ACK; COUNTER + 1, SAMPLES not ready once more"),
    DemoCommand(IDENTIFY, "sendSimpleCommand", "IDENTIFY", "ACY"),
    DemoCommand(
        READ_MEMORY, "askRaw", "READ_MEMORY", "args offset, count: memory bytes; NAK outside 64 bytes or over 31"
    ),
)
"""What each command id of the probe does; any other id is answered with ACN.
A data block (sendData) of up to 16 bytes becomes the LABEL (ACK); a longer one gets NAK."""


class DemoProbe(Module):
    """A temperature and pressure probe with a sample buffer and a stream."""

    def __init__(self, address: int = DEMO_ADDRESS) -> None:
        super().__init__(
            address,
            ask_bytes={STATUS: self.status},
            ask_words={COUNTER: lambda: self.counter},
            ask_longs={TEMPERATURE: -12345, PRESSURE: 101325},
            ask_blocks={IDENTITY: IDENTITY_TEXT, LABEL: lambda: self.label, SAMPLES: self.samples},
            commands={TRIGGER: self.trigger, IDENTIFY: ACY},
            byte_commands={SET_GAIN: self.set_gain},
            word_commands={SET_INTERVAL: self.set_interval, STREAM: self.set_stream},
            raw={READ_MEMORY: self.read_memory},
            on_data=self.set_label,
        )
        self.counter = 0x1234
        self.label = b"probe-1"
        self.gain = 1
        self.interval_ms = 0
        self.warmed_up = False
        self.samples_ready = False
        # Identity, serial number, then erased cells.
        memory = IDENTITY_TEXT.ljust(32, b"\0") + SERIAL_NUMBER.to_bytes(4, "little")
        self.memory = memory.ljust(MEMORY_SIZE, b"\xff")
        self.sampling = self.stream(100, STREAM_FIELD, self.stream_values, start=False)

    def status(self) -> int:
        return (
            STATUS_SAMPLES_READY * self.samples_ready
            | STATUS_STREAMING * self.sampling.running
            | STATUS_CONFIGURED * (self.interval_ms > 0)
        )

    def samples(self):
        # A conversion takes one request cycle: the first ask finds it running.
        if not self.samples_ready:
            self.samples_ready = True
            return NOD
        return b"".join((value & 0xFFFF).to_bytes(2, "little") for value in SAMPLE_VALUES)

    def trigger(self):
        self.counter = (self.counter + 1) & 0xFFFF
        self.samples_ready = False
        return ACK

    def set_gain(self, gain: int):
        self.gain = gain
        return ACK

    def set_interval(self, interval_ms: int):
        if not self.warmed_up:
            self.warmed_up = True  # busy warming up on the first try
            return ACW
        self.interval_ms = interval_ms
        return ACK

    def set_stream(self, rate_hz: int):
        if rate_hz > MAX_STREAM_HZ:
            return NAK
        if rate_hz == 0:
            self.sampling.stop()
        else:
            self.sampling.start(rate_hz)
        return ACK

    @staticmethod
    def stream_values(index: int) -> list[int]:
        # A slow triangle wave, four values per frame.
        return [abs((4 * index + k) % 400 - 200) - 100 for k in range(4)]

    def read_memory(self, args: bytes):
        if len(args) != 2:
            return NAK
        offset, count = args
        if count > 31 or offset + count > MEMORY_SIZE:
            return NAK
        return self.memory[offset : offset + count]

    def set_label(self, data: bytes):
        if len(data) > MAX_LABEL:
            return NAK
        self.label = data
        return ACK


def demo_modules() -> list[Module]:
    """The modules of the demo bus."""
    return [DemoProbe()]
