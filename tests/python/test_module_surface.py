"""What `import belvan` exposes: names, classes, attributes, docstrings,
signatures, the type stub, and the interpreter check on import."""

from __future__ import annotations

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import belvan
from belvan import RS485

METHODS = [
    "askByte",
    "askWord",
    "askLong",
    "askData",
    "askRaw",
    "sendSimpleCommand",
    "sendByteCommand",
    "sendWordCommand",
    "sendData",
]

# --------------------------------------------------------------------------
# Names, classes and attributes


def test_module_exports_exactly_the_class_and_the_three_exceptions() -> None:
    public = {name for name in dir(belvan) if not name.startswith("_")}
    assert public == {"RS485", "ErrFatal", "ErrDriver", "ErrSignal"}
    assert belvan.__doc__ is None


@pytest.mark.parametrize("name", ["ErrFatal", "ErrDriver", "ErrSignal"])
def test_exceptions_are_plain_runtime_errors_of_the_module(name: str) -> None:
    exc = getattr(belvan, name)
    assert exc.__bases__ == (RuntimeError,)
    assert exc.__name__ == name
    assert exc.__module__ == "belvan"
    assert exc.__doc__ is None
    assert str(exc("NAK")) == "NAK"
    with pytest.raises(RuntimeError):
        raise exc("caught as RuntimeError")


def test_the_three_exceptions_are_unrelated_siblings() -> None:
    kinds = [belvan.ErrFatal, belvan.ErrDriver, belvan.ErrSignal]
    for a in kinds:
        for b in kinds:
            assert issubclass(a, b) == (a is b)


def test_class_identity_and_registration_order() -> None:
    assert RS485.__name__ == "RS485"
    assert RS485.__module__ == "belvan"
    assert len(RS485.__bases__) == 1  # the binding library's object base, nothing of ours
    own = [name for name in vars(RS485) if not name.startswith("_")]
    assert own == METHODS + ["DONE", "BUSY", "NONE"]


def test_result_codes_through_class_and_instance(pty_path: str) -> None:
    device = RS485(pty_path, 115)
    for name, value in [("DONE", 0), ("BUSY", 1), ("NONE", 2)]:
        assert type(getattr(RS485, name)) is int
        assert getattr(RS485, name) == value
        assert getattr(device, name) == value


def test_instances_take_no_new_attributes(pty_path: str) -> None:
    device = RS485(pty_path, 115)
    assert not hasattr(device, "__dict__")
    with pytest.raises(AttributeError):
        device.foo = 1  # type: ignore[attr-defined]
    with pytest.raises(AttributeError):
        device.DONE = 5  # type: ignore[misc]
    assert RS485.DONE == 0


# --------------------------------------------------------------------------
# Docstrings, written out from the texts the module must carry

CLASS_DOC = (
    "\n"
    "RS485 device object\n"
    "\n"
    "Methods\n"
    "-------\n"
    "askByte(address, command)\n"
    "\tAsk the device for a byte of data.\n"
    "askWord(address, command)\n"
    "\tAsk the device for a word of data.\n"
    "askLong(address, command)\n"
    "\tAsk the device for a double word of data.\n"
    "askData(address, command)\n"
    "\tAsk the device for a variable length data.\n"
    "askRaw(bytes)\n"
    "\tAsk the device for a variable length data using raw encoded command.\n"
    "sendSimpleCommand(address, command)\n"
    "\tSend a nullary command to the device.\n"
    "sendByteCommand(address, command, argument)\n"
    "\tSend an unary command to the device.\n"
    "sendWordCommand(address, command, argument)\n"
    "\tSend an unary command to the device.\n"
    "sendData(address, bytes)\n"
    "\tSend variable length data to the device.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "DONE : int\n"
    '\t"Success" result code\n'
    "BUSY : int\n"
    '\t"The device is busy" result code\n'
    "NONE : int\n"
    '\t"None" return code\n'
    "\n"
    "Example\n"
    "-------\n"
    "\n"
    '>>> x = RS485("/dev/ttyUSB0", 115)\n'
    "\n"
)

INIT_DOC = (
    "\n"
    "Create RS485 object\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "filenames : str\n"
    "\tThe path to the device file.\n"
    "baudrate : int\n"
    "\tWorking baudrate in Kbps.\n"
    "\n"
    "Example\n"
    "-------\n"
    "\n"
    '>>> x = RS485("/dev/ttyUSB0", 115)\n'
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
)

METHOD_DOCS = {
    "askByte": (
        "\n"
        "Ask the device for a byte of data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tThe 8-bit unsigned integer value associated with the command id.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "askWord, askLong\n"
    ),
    "askWord": (
        "\n"
        "Ask the device for a word of data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tThe 16-bit unsigned integer value associated with the command id.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "askByte, askLong\n"
    ),
    "askLong": (
        "\n"
        "Ask the device for a double word of data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tThe 24-bit signed integer value associated with the command id.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "askByte, askWord\n"
    ),
    "askData": (
        "\n"
        "Ask the device for a variable length data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "bytes\n"
        "\tThe data associated with the command id.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
    ),
    "askRaw": (
        "\n"
        "Ask the device for a variable length data using raw encoded command.\n"
        "\n"
        "You are discouraged to use this function in your code. The only case when the\n"
        "function can be useful is implementing tools similar to ``keft``.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "bytes : bytes\n"
        "\tThe bytes to be send to the device. The bytes must be in a correct\n"
        "\tprocotol format, including the device address and the command id. The SLIP\n"
        "\tencoding are performed by the library.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "bytes\n"
        "\tThe data associated with the request.\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
    ),
    "sendSimpleCommand": (
        "\n"
        "Send a nullary command to the device.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tResult code:\n"
        "\t\t- RS485.DONE = 0\n"
        "\t\t- RS485.BUSY = 1\n"
        "\t\t- RS485.NONE = 2\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "sendByteCommand, sendWordCommand\n"
    ),
    "sendByteCommand": (
        "\n"
        "Send an unary command to the device.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "argument : int\n"
        "\tThe argument for the command, 8-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tResult code:\n"
        "\t\t- RS485.DONE = 0\n"
        "\t\t- RS485.BUSY = 1\n"
        "\t\t- RS485.NONE = 2\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "sendSimpleCommand, sendWordCommand\n"
    ),
    "sendWordCommand": (
        "\n"
        "Send an unary command to the device.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "command : int\n"
        "\tThe command id, 8-bit unsigned integer.\n"
        "argument : int\n"
        "\tThe argument for the command, 16-bit unsigned integer.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tResult code:\n"
        "\t\t- RS485.DONE = 0\n"
        "\t\t- RS485.BUSY = 1\n"
        "\t\t- RS485.NONE = 2\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
        "\n"
        "See Also\n"
        "--------\n"
        "sendSimpleCommand, sendByteCommand\n"
    ),
    "sendData": (
        "\n"
        "Send variable length data to the device.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "address : int\n"
        "\tThe device address, 8-bit unsigned integer.\n"
        "bytes : bytes\n"
        "\tThe data to be sent to the device.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "int\n"
        "\tResult code:\n"
        "\t\t- RS485.DONE = 0\n"
        "\t\t- RS485.BUSY = 1\n"
        "\t\t- RS485.NONE = 2\n"
        "\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "\tAn underlying C++ exception occured during the function call.\n"
    ),
}

# The call signatures as the binding library generates them, self omitted.
SIGNATURES = {
    "__init__": "(filename: str, baudrate: int) -> None",
    "askByte": "(address: int, command: int) -> int",
    "askWord": "(address: int, command: int) -> int",
    "askLong": "(address: int, command: int) -> int",
    "askData": "(address: int, command: int) -> bytes",
    "askRaw": "(bytes: Buffer) -> bytes",
    "sendSimpleCommand": "(address: int, command: int) -> int",
    "sendByteCommand": "(address: int, command: int, argument: int) -> int",
    "sendWordCommand": "(address: int, command: int, argument: int) -> int",
    "sendData": "(address: int, bytes: Buffer) -> int",
}


def test_class_docstring() -> None:
    assert RS485.__doc__ == CLASS_DOC


@pytest.mark.parametrize("name, text", [("__init__", INIT_DOC), *METHOD_DOCS.items()])
def test_method_docstring_follows_its_generated_signature(name: str, text: str) -> None:
    # The binding library puts "name(self: belvan.RS485, ...) -> type" and an
    # empty line ahead of the text, and one line break after it.
    signature = SIGNATURES[name].replace("(", "(self: belvan.RS485, ", 1)
    assert getattr(RS485, name).__doc__ == f"{name}{signature}\n\n{text}\n"


def test_every_method_has_a_docstring_and_a_signature() -> None:
    assert set(METHOD_DOCS) == set(METHODS) == set(SIGNATURES) - {"__init__"}


# --------------------------------------------------------------------------
# The type stub


def installed_stub() -> Path:
    stub = Path(belvan.__file__).with_name("belvan.pyi")
    assert stub.is_file(), "belvan.pyi is not installed beside the module"
    return stub


def test_stub_passes_stubtest_against_the_built_module(tmp_path: Path) -> None:
    # mypy finds no stub for a single-file module in site-packages (only stub
    # packages), so the installed stub is checked from a copy on MYPYPATH.
    shutil.copy(installed_stub(), tmp_path / "belvan.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "belvan"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_parameter_names_match_the_generated_signatures() -> None:
    # stubtest cannot read the parameters of compiled methods; the generated
    # signature lines can.
    tree = ast.parse(installed_stub().read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "RS485"]
    stubbed = {
        node.name: [arg.arg for arg in node.args.args[1:]]
        for node in cls.body
        if isinstance(node, ast.FunctionDef)
    }
    generated = {name: re.findall(r"(\w+): ", sig) for name, sig in SIGNATURES.items()}
    assert stubbed == generated


def test_stub_package_is_installed_for_type_checkers() -> None:
    # A single-file module's stub is found only as a stub-only package.
    package = Path(belvan.__file__).with_name("belvan-stubs") / "__init__.pyi"
    assert package.read_text() == installed_stub().read_text()


# --------------------------------------------------------------------------
# The interpreter check


def other_python() -> str:
    """Another CPython than 3.10 that gets as far as the module's version
    check: the one scripts/test names in BELVAN_OTHER_PYTHON, or the one its
    set-up finds (pyenv's, or python3)."""
    python = os.environ.get("BELVAN_OTHER_PYTHON", "")
    if not python:
        lib = Path(__file__).resolve().parents[2] / "scripts" / "lib.sh"
        found = subprocess.run(
            ["bash", "-c", 'source "$1" && find_other_python', "bash", str(lib)],
            capture_output=True, text=True, timeout=60,
        )
        python = found.stdout.strip()
    if not python:
        pytest.fail("no other CPython to import the module with: install a CPython 3.9, 3.11 "
                    "or 3.12 (pyenv has them), or name one in BELVAN_OTHER_PYTHON")
    return python


def test_import_under_another_interpreter_fails_with_the_version_mismatch(tmp_path: Path) -> None:
    python = other_python()
    # A plain .so suffix is one that every CPython loads.
    shutil.copy(belvan.__file__, tmp_path / "belvan.so")
    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import belvan\n"
        "except ImportError as exc:\n"
        "    print(repr(sys.version))\n"
        "    print(repr(str(exc)))\n"
        "else:\n"
        "    print('imported')\n"
    )
    result = subprocess.run(
        [python, "-I", "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    version_line, message_line = result.stdout.splitlines()
    version = ast.literal_eval(version_line)
    assert not version.startswith("3.10")
    assert ast.literal_eval(message_line) == (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version}."
    )
