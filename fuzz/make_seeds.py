#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the codec's worked examples and the edge cases of the
transaction, the stream reader and the command operations, laid out in each
target's input format (described at the top of its source). Run it again
after changing a format; the files are small and kept in git.
"""

from __future__ import annotations

import shutil
import struct
from pathlib import Path

END, ESC = 0xC0, 0xDB
ACK, NOD, ACY, ACW = 0x87, 0xA5, 0xC3, 0xD2


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def wire(content: bytes) -> bytes:
    """A frame as a device sends it: content, CRC, escaped, then END."""
    out = bytearray()
    for byte in content + bytes([crc8(content)]):
        out += {END: b"\xdb\xdc", ESC: b"\xdb\xdd"}.get(byte, bytes([byte]))
    return bytes(out) + bytes([END])


def decode_seeds() -> dict[str, bytes]:
    return {
        "request_0102": h("01021BC0"),
        "request_c002": h("DBDC02E3C0"),
        "request_01db": h("01DBDD1AC0"),
        "request_crc_c0": h("0146DBDCC0"),
        "request_crc_db": h("0143DBDDC0"),
        "request_empty": h("00C0"),
        "data_answer": h("01022A97C0"),
        "signal_ack": h("87C0"),
        "escaped_end": h("DBDCC0"),
        "unescaped_codes": h("DCDDC0"),
        "stray_escape": h("DB41DCC0"),
        "leading_end": h("C00102"),
        "crc_check": b"123456789",
    }


def transaction_input(answer: list[bytes], request: bytes = h("0102"), dst_cap: int = 128,
                      terminated: bool = True) -> bytes:
    chunks = b"".join(bytes([len(chunk)]) + chunk for chunk in answer)
    flags = (0x00 if terminated else 0x0F) | (0xF0 if len(request) >= 16 else 0x00)
    return bytes([dst_cap, flags, len(request)]) + request + chunks


def transaction_seeds() -> dict[str, bytes]:
    largest = wire(h("0102") + bytes(range(1, 125)))
    return {
        "ack": transaction_input([h("87C0")]),
        "ack_split": transaction_input([h("87"), h("C0")]),
        "leading_ends": transaction_input([h("C0C0"), h("01022A97C0")]),
        "only_ends": transaction_input([h("C0C0")], terminated=False),
        "bad_crc": transaction_input([h("01022A98C0")]),
        "no_data": transaction_input([h("01021BC0")]),  # also an adapter's echo
        "no_end_in_128": transaction_input([bytes([0x55]) * 128]),
        "bytes_after_end": transaction_input([h("01022A97C05566")]),
        "empty_request": transaction_input([h("87C0")], request=b""),
        "small_dst": transaction_input([wire(h("01022A2B2C"))], dst_cap=1),
        "escaped_data": transaction_input([wire(h("0102C0DB"))]),
        "long_request": transaction_input([h("87C0")], request=bytes([END]) * 64),
        # 124 data bytes fill the working buffer up to its END; one more is EER.
        "largest_answer": transaction_input([largest[:-1], largest[-1:]]),
        "answer_too_long": transaction_input([wire(h("0102") + bytes(range(1, 126)))]),
    }


def stream_input(chunks: list[bytes], max_bytes: int = 8, twice: bool = False) -> bytes:
    return bytes([max_bytes]) + b"".join(
        bytes([len(chunk) | (0x80 if twice else 0)]) + chunk for chunk in chunks)


def stream_frame(seq: int, data: bytes, field: int = 0x05) -> bytes:
    return wire(bytes([seq << 5 | field, 0x00]) + data)


def stream_seeds() -> dict[str, bytes]:
    four = stream_frame(0, h("11223344"))
    twelve = stream_frame(2, bytes(range(1, 13)))
    return {
        "one_frame": stream_input([four]),
        "max_bytes_3": stream_input([four], max_bytes=3),
        "odd_data": stream_input([stream_frame(1, h("1122334455"))]),
        "split_frame": stream_input([twelve[:10], twelve[10:]]),
        "two_frames_one_read": stream_input([four + stream_frame(1, h("5566"))], twice=True),
        "bad_crc_then_good": stream_input([four[:-2] + bytes([four[-2] ^ 1, END]) + four], twice=True),
        "sequence_run": stream_input([stream_frame(s % 4, h("0102")) for s in range(5)]),
        "sequence_wrap": stream_input([stream_frame(3, b""), stream_frame(1, b"")]),
        "leading_end": stream_input([bytes([END]) + four]),
        "full_buffer": stream_input([bytes([0x55]) * 127, bytes([0x55]) * 2, four]),
    }


def operation(op: int, result: int, reply: bytes = b"", address: int = 5, command: int = 0x10,
              args: bytes = b"", wide: bool = False) -> bytes:
    result_bytes = struct.pack("<i", result) if wide else bytes([result])
    return (bytes([op | (0x20 if wide else 0)]) + result_bytes + bytes([len(reply)]) + reply
            + struct.pack("<Ii", address, command) + args)


def commands_seeds() -> dict[str, bytes]:
    ask_byte, ask_word, ask_long, ask_data, ask_raw = 0, 1, 2, 3, 4
    send_simple, send_byte, send_word, send_data = 5, 6, 7, 8
    return {
        "ask_values": operation(ask_byte, 1, h("FF")) + operation(ask_word, 2, h("3412"))
        + operation(ask_long, 3, h("000080")) + operation(ask_long, 3, h("FFFF7F")),
        "ask_data": operation(ask_data, NOD) + operation(ask_data, 0)
        + operation(ask_data, 31, bytes(range(31))) + operation(ask_data, 32, bytes(range(32))),
        "ask_raw": operation(ask_raw, ACK, args=h("03010203"))
        + operation(ask_raw, 2, h("AABB"), args=h("020102")),
        "send_codes": operation(send_simple, ACK) + operation(send_simple, ACY)
        + operation(send_simple, ACW) + operation(send_simple, NOD) + operation(send_simple, 0x81),
        "send_arguments": operation(send_word, ACK, command=0x20, args=h("3412"))
        + operation(send_byte, ACK, command=0x21, args=h("FF")),
        "send_data": operation(send_data, ACK, args=struct.pack("<i", 0) + b"\x00")
        + operation(send_data, ACK, args=struct.pack("<i", 3) + h("03C0DB01")),
        "beyond_limits": operation(send_data, ACK, args=struct.pack("<i", 127) + bytes([130]) + bytes(130))
        + operation(send_data, ACK, args=struct.pack("<i", 4) + h("03010203"))
        + operation(ask_raw, 0, args=bytes([129]) + bytes(129)),
        "odd_results": operation(ask_word | 0x10, 2) + operation(ask_data, -1, wide=True)
        + operation(ask_byte, 0x100, wide=True),
    }


def device_input(steps: list[bytes], address: int = 5, setup: int = 0) -> bytes:
    """The module library's script: set-up, address, a clock, then steps."""
    return bytes([setup, address]) + struct.pack("<I", 0xFFFFFF00) + b"".join(steps)


def feed(frame: bytes, one_by_one: bool = False) -> bytes:
    return bytes([0 if one_by_one else 1, len(frame)]) + frame


POLL, TX_DONE = bytes([2, 0]), bytes([3])


def device_seeds() -> dict[str, bytes]:
    ask = lambda command: wire(bytes([5, command]))  # noqa: E731
    return {
        "every_kind": device_input([feed(ask(c)) + POLL + TX_DONE for c in range(1, 9)]),
        "arguments": device_input([feed(wire(h("0506C0"))), POLL, TX_DONE, feed(wire(h("0507DBC0"))), POLL, TX_DONE,
                                   feed(wire(h("0508C0DB01"))), POLL, TX_DONE]),
        "data_block": device_input([feed(wire(h("0503AABBCC")), True), POLL, TX_DONE]),
        "worked_examples": device_input([feed(h("01021BC0")), POLL, TX_DONE, feed(h("DBDC02E3C0")), POLL, TX_DONE,
                                         feed(h("0146DBDCC0")), POLL, TX_DONE], address=1),
        "malformed": device_input([feed(h("C0C0050131")), feed(h("0501DB41C0")), feed(h("0501DBC0")),
                                   feed(bytes(200)), feed(h("C0")), feed(ask(1)), POLL, TX_DONE]),
        "long_answers": device_input([bytes([5, 0, 124, 0xC0]), feed(ask(8)), POLL, TX_DONE,
                                      bytes([5, 0, 125, 0]), feed(ask(4)), POLL, TX_DONE]),
        "turnaround_and_overlap": device_input([feed(ask(2)), bytes([2, 10]), feed(ask(2)), bytes([2, 250]),
                                                feed(ask(2)[:2]), TX_DONE, feed(ask(2)), POLL], setup=40),
        "stream": device_input([bytes([4, 1, 0, 8]) + h("C0DB0102030405C0"), TX_DONE, bytes([4, 0xFF, 0xC0, 0]),
                                TX_DONE, bytes([4, 1, 0, 124]) + bytes([0xC0]) * 124]),
        "signals": device_input([bytes([5, 0xC0, 0, 0]), feed(ask(5)), POLL, TX_DONE, bytes([5, 0xDB, 0, 0]),
                                 feed(ask(5)), POLL, TX_DONE, bytes([5, 1, 0, 0]), feed(ask(5)), POLL]),
    }


def main() -> None:
    root = Path(__file__).resolve().parent / "corpus"
    for target, seeds in {
        "fuzz_decode": decode_seeds(),
        "fuzz_transaction": transaction_seeds(),
        "fuzz_stream": stream_seeds(),
        "fuzz_commands": commands_seeds(),
        "fuzz_device": device_seeds(),
    }.items():
        folder = root / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
