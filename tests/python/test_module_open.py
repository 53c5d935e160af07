"""Opening a device: argument conversion, the refusals and their exception
kinds, the accepted rates, and what the device looks like afterwards."""

from __future__ import annotations

import errno
import os
import termios
from pathlib import Path
from typing import Iterator

import pytest

import belvan
from belvan import RS485
from module_helpers import open_fd_count

NOT_A_TTY = "Device file is neither tty nor legacy rs485 device"


@pytest.fixture
def fds_kept() -> Iterator[None]:
    """Fails the test if it leaves more descriptors open than it found."""
    before = open_fd_count()
    yield
    assert open_fd_count() == before, "a descriptor leaked"


def termios_of(path: str) -> list:
    """The terminal settings of `path`, read on a descriptor of our own."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


@pytest.mark.usefixtures("fds_kept")
class TestRefusals:
    def test_missing_path_is_fatal_with_the_system_text(self, tmp_path: Path) -> None:
        with pytest.raises(belvan.ErrFatal) as info:
            RS485(str(tmp_path / "no-such-device"), 115)
        assert str(info.value) == os.strerror(errno.ENOENT)
        assert isinstance(info.value, RuntimeError)

    def test_directory_is_fatal_with_the_system_text(self, tmp_path: Path) -> None:
        with pytest.raises(belvan.ErrFatal, match=f"^{os.strerror(errno.EISDIR)}$"):
            RS485(str(tmp_path), 115)

    @pytest.mark.parametrize("kind", ["/dev/null", "regular file"])
    def test_a_file_that_is_no_terminal_gives_plain_runtime_error(
        self, kind: str, tmp_path: Path
    ) -> None:
        path = kind
        if kind == "regular file":
            path = str(tmp_path / "plain")
            Path(path).write_bytes(b"")
        with pytest.raises(RuntimeError) as info:
            RS485(path, 115)
        assert type(info.value) is RuntimeError
        assert str(info.value) == NOT_A_TTY

    @pytest.mark.parametrize("path", ["/dev/null\0/junk", b"{pty}\0"])
    def test_a_path_with_a_null_byte_is_refused_before_opening(
        self, pty_path: str, path: str | bytes
    ) -> None:
        # open() would stop at the NUL and open some other file.
        if isinstance(path, bytes):
            path = path.replace(b"{pty}", pty_path.encode())
        before = termios_of(pty_path)
        with pytest.raises(ValueError, match="null byte"):
            RS485(path, 115)
        assert termios_of(pty_path) == before

    @pytest.mark.parametrize(
        "rate", [57, 289, 403, 519, 863, 980, 1000, 0, -1, -115, 2**31 - 1, -(2**31)]
    )
    def test_unsupported_rate_is_fatal_and_closes_the_device(
        self, pty_path: str, rate: int
    ) -> None:
        before = termios_of(pty_path)
        with pytest.raises(belvan.ErrFatal, match="^Unsupported exchange rate$"):
            RS485(pty_path, rate)
        assert termios_of(pty_path) == before

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            ((5, 115), {}),
            (("{pty}",), {}),
            (("{pty}", 115.0), {}),
            (("{pty}", "115"), {}),
            (("{pty}", None), {}),
            (("{pty}", 2**31), {}),
            (("{pty}", -(2**31) - 1), {}),
            ((None, 115), {}),
            (("{pty}", 115, 1), {}),
            ((), {"filename": "{pty}", "rate": 115}),
        ],
    )
    def test_wrong_arguments_are_type_errors_that_touch_no_device(
        self, pty_path: str, args: tuple, kwargs: dict
    ) -> None:
        def fill(value: object) -> object:
            return pty_path if value == "{pty}" else value

        before = termios_of(pty_path)
        with pytest.raises(TypeError):
            RS485(*map(fill, args), **{key: fill(value) for key, value in kwargs.items()})
        assert termios_of(pty_path) == before


# The accepted ranges of kbit/s and the line speed each gives; the edges are
# where rounding to a multiple of 115.2 goes to the even neighbour.
ACCEPTED_RATES = [
    (58, termios.B115200),
    (115, termios.B115200),
    (172, termios.B115200),
    (173, termios.B230400),
    (230, termios.B230400),
    (288, termios.B230400),
    (404, termios.B460800),
    (460, termios.B460800),
    (518, termios.B460800),
    (864, termios.B921600),
    (921, termios.B921600),
    (979, termios.B921600),
]


@pytest.mark.parametrize("rate, speed", ACCEPTED_RATES)
def test_accepted_rates_set_the_line_speed(pty_path: str, rate: int, speed: int) -> None:
    device = RS485(pty_path, rate)
    attrs = termios_of(pty_path)
    assert (attrs[4], attrs[5]) == (speed, speed)
    del device


class IndexLike:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda path: RS485(path, 115), id="positional"),
        pytest.param(lambda path: RS485(filename=path, baudrate=115), id="keywords"),
        pytest.param(lambda path: RS485(baudrate=115, filename=path), id="keywords-reversed"),
        pytest.param(lambda path: RS485(os.fsencode(path), 115), id="bytes-path"),
        pytest.param(lambda path: RS485(bytearray(os.fsencode(path)), 115), id="bytearray-path"),
        pytest.param(lambda path: RS485(path, IndexLike(115)), id="index-rate"),
        pytest.param(lambda path: RS485(path, True * 115), id="int-expression"),
    ],
)
def test_ways_of_opening_put_the_line_in_raw_mode(pty_path: str, make) -> None:
    device = make(pty_path)
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios_of(pty_path)
    assert lflag & (termios.ICANON | termios.ECHO | termios.ISIG) == 0
    assert oflag & termios.OPOST == 0
    assert cflag & termios.CSIZE == termios.CS8
    assert cflag & (termios.CLOCAL | termios.CREAD) == termios.CLOCAL | termios.CREAD
    assert (cc[termios.VMIN], cc[termios.VTIME]) == (0, 0)
    assert (ispeed, ospeed) == (termios.B115200, termios.B115200)
    del device


def test_dropping_the_object_restores_the_terminal_and_closes_it(pty_path: str) -> None:
    fds = open_fd_count()
    before = termios_of(pty_path)
    device = RS485(pty_path, 921)
    assert open_fd_count() == fds + 1
    assert termios_of(pty_path) != before
    del device
    assert termios_of(pty_path) == before
    assert open_fd_count() == fds
    # The same path opens again afterwards.
    again = RS485(pty_path, 115)
    del again
    assert termios_of(pty_path) == before


def test_two_objects_on_one_path_hold_two_descriptors(pty_path: str) -> None:
    fds = open_fd_count()
    first = RS485(pty_path, 115)
    second = RS485(pty_path, 115)
    assert open_fd_count() == fds + 2
    del first
    assert open_fd_count() == fds + 1
    del second
    assert open_fd_count() == fds
