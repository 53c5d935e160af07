"""The capture's bytes, against a vector worked out by hand from the pcapng
format, and read back by tshark (a reader that is not ours)."""

from __future__ import annotations

import io
from pathlib import Path

from belvan_wire.pcapng import CRC_ERROR, INBOUND, OUTBOUND, PcapngWriter
from tshark_support import tshark

VECTOR = """
0a 0d 0d 0a 2c 00 00 00  4d 3c 2b 1a 01 00 00 00  section: length 44, byte-order magic, version 1.0
ff ff ff ff ff ff ff ff  04 00 06 00 62 65 6c 76   section length unknown; shb_userappl "belvan"
61 6e 00 00 00 00 00 00  2c 00 00 00               padded to 4; end of options; length again
01 00 00 00 3c 00 00 00  fc 00 00 00 00 00 00 00   interface: length 60, link type 252, no snap length
02 00 0a 00 2f 64 65 76  2f 70 74 73 2f 37 00 00   if_name "/dev/pts/7"
08 00 08 00 00 c2 01 00  00 00 00 00               if_speed 115200
09 00 01 00 09 00 00 00  00 00 00 00 3c 00 00 00   if_tsresol 9 (nanoseconds); end; length
06 00 00 00 40 00 00 00  00 00 00 00               packet: length 64, interface 0
76 e2 fa 18 15 cd 0f 9b  12 00 00 00 12 00 00 00   time 0x18fae2769b0fcd15 ns; 18 bytes of 18
00 0c 00 06 62 65 6c 76  61 6e 00 00 00 00         exported PDU: dissector name "belvan", end of tags
05 10 31 c0 00 00                                  the frame as it came, padded to 4
02 00 04 00 02 00 00 00  00 00 00 00 40 00 00 00   epb_flags: outbound; end; length
06 00 00 00 58 00 00 00  00 00 00 00               packet: length 88
76 e2 fa 18 00 17 18 9b  14 00 00 00 14 00 00 00   time 0x18fae2769b181700 ns; 20 bytes
00 0c 00 06 62 65 6c 76  61 6e 00 00 00 00
00 00 34 13 d3 c0                                  the answer with a flipped bit
01 00 12 00 61 6e 73 77  65 72 20 43 52 43 20 66   opt_comment "answer CRC failure"
61 69 6c 75 72 65 00 00
02 00 04 00 01 00 00 01  00 00 00 00 58 00 00 00   epb_flags: inbound, CRC error; end; length
"""


def vector() -> bytes:
    return bytes.fromhex("".join(line[:50] for line in VECTOR.strip().splitlines()))


def write_small_capture(stream) -> None:
    writer = PcapngWriter(stream, "/dev/pts/7", application="belvan", speed=115200)
    writer.packet(bytes.fromhex("051031c0"), 1_800_000_000_123_456_789, OUTBOUND)
    writer.packet(bytes.fromhex("00003413d3c0"), 1_800_000_000_124_000_000, INBOUND | CRC_ERROR, "answer CRC failure")


def test_a_small_capture_is_byte_exact():
    stream = io.BytesIO()
    write_small_capture(stream)
    assert stream.getvalue() == vector()


def test_tshark_reads_the_vector_as_written(tmp_path: Path):
    capture = tmp_path / "small.pcapng"
    capture.write_bytes(vector())
    home = tmp_path / "home"
    home.mkdir()
    result = tshark(["-r", str(capture), "-T", "fields", "-E", "separator=|", "-e", "frame.interface_name",
                     "-e", "frame.time_epoch", "-e", "frame.packet_flags_direction", "-e", "frame.packet_flags_crc_error",
                     "-e", "frame.comment", "-e", "exported_pdu.prot_name", "-e", "belvan.raw"], home)
    assert result.stdout.splitlines() == [
        "/dev/pts/7|1800000000.123456789|0x00000002|0||belvan|051031c0",
        "/dev/pts/7|1800000000.124000000|0x00000001|1|answer CRC failure|belvan|00003413d3c0",
    ]


def test_a_text_beyond_an_options_length_is_cut_and_the_capture_still_reads(tmp_path: Path):
    capture = tmp_path / "long.pcapng"
    with capture.open("wb") as stream:
        writer = PcapngWriter(stream, "/dev/" + "x" * 70_000, application="belvan")
        writer.packet(bytes.fromhex("051031c0"), 1_800_000_000_000_000_000, OUTBOUND, "c" * 70_000)
    home = tmp_path / "home"
    home.mkdir()
    result = tshark(["-r", str(capture), "-T", "fields", "-E", "separator=|", "-e", "frame.interface_name",
                     "-e", "frame.comment", "-e", "belvan.raw"], home)
    name, comment, raw = result.stdout.rstrip("\n").split("|")
    assert (len(name), len(comment), raw) == (0xFFFF, 0xFFFF, "051031c0")
