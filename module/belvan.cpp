// The Python module belvan: the class RS485 over one link object, its
// result codes and the exceptions that the link's error kinds become.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "exchange.h"

namespace py = pybind11;

namespace {

// A read-only strided view of a Python buffer, released on every way out.
// Taken straight from the buffer protocol: it keeps the hot path free of the
// heap allocations that py::buffer_info would add.
class BufferView {
public:
    // Asks for shape and strides but not for a writable buffer, so read-only objects such as bytes
    // are accepted. Suboffsets are not asked for either, so an exporter that cannot do without
    // them has to refuse, and shape and strides alone describe the memory. When the request fails,
    // the Python error already set is carried on as a C++ exception; the destructor then does not
    // run, which fits, as there is no view to release.
    explicit BufferView(const py::buffer& source) {
        if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
            throw py::error_already_set();
    }
    // Runs only after a successful constructor, so each acquired view is released exactly once. It
    // calls into Python and therefore needs the GIL.
    ~BufferView() { PyBuffer_Release(&view); }
    // A copy would hold the same Py_buffer and release it a second time.
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // The number of items: the product of the shape (1 for a scalar view).
    std::size_t items() const noexcept {
        // Starting from 1 makes the empty product of a zero-dimensional view one item. A shape of
        // (3, 4) gives 12, and a zero in any dimension gives 0.
        std::size_t n = 1;
        for (int d = 0; d < view.ndim; ++d)
            n *= static_cast<std::size_t>(view.shape[d]);
        return n;
    }

    // N items give N bytes. A contiguous view, in C or Fortran order, gives
    // the first N bytes of its memory (for one-byte items in C order, exactly
    // its content). Other views are never read outside their memory:
    // one-byte items are gathered in the order the view shows them, and wider
    // items are refused, since their first N bytes of memory need not belong
    // to the view at all.
    std::vector<unsigned char> bytes() {
        const std::size_t n = items();
        // The result is an owned copy, so it outlives the view. Four contiguous two-byte items
        // occupy 8 bytes, and the vector takes the first 4 of them. Reading n bytes stays inside
        // the memory because an item is at least one byte wide. A view without items counts as
        // contiguous, so it ends here with an empty vector.
        if (PyBuffer_IsContiguous(&view, 'A')) {
            const auto* first = static_cast<const unsigned char*>(view.buf);
            return std::vector<unsigned char>(first, first + n);
        }
        // Past this check an item is one byte, so n is also the view's length in bytes, which the
        // gathering call below relies on.
        if (view.itemsize != 1)
            throw py::buffer_error("cannot send a non-contiguous buffer of " +
                                   std::to_string(view.itemsize) +
                                   "-byte items; pass a contiguous copy, for example bytes(view)");
        std::vector<unsigned char> out(n);
        // PyBuffer_ToContiguous demands a length equal to the view's own and fails otherwise. It
        // walks the strides: memoryview(b"abcdef")[::2] has 3 items with stride 2, and out becomes
        // "ace".
        if (PyBuffer_ToContiguous(out.data(), &view, static_cast<Py_ssize_t>(n), 'C') != 0)
            throw py::error_already_set();
        return out;
    }

private:
    // Filled in by the constructor and held until the destructor. While it is held the exporter
    // has to keep the memory in place; a bytearray, for instance, refuses to be resized.
    Py_buffer view{};
};

// Copies the data into a new Python object. The explicit size keeps zero bytes inside the data,
// which a C string would end at.
py::bytes toBytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

// The object behind each RS485 instance: owns one open link for its lifetime.
class rs485 {
public:
    // The factory is a temporary that is gone once create() has returned; only the link it made is
    // kept. If either step throws, no RS485 object comes into being and the exception goes to the
    // Python caller.
    rs485(const std::string& filename, int baudrate)
        : impl(RS485ImplFactory(filename, baudrate).create()) {}
    rs485(const rs485&) = delete;
    rs485& operator=(const rs485&) = delete;

    // pybind11 converts the arguments before this runs: a negative address does not fit unsigned
    // and is refused with a TypeError, while command is a plain int and may arrive negative. Each
    // ask and send method wraps its number in a different BaseRS485 type, so the wrapper has to
    // match the link method called.
    int askByte(unsigned address, int command) {
        return impl->askByte(address, BaseRS485::AByte(command));
    }
    int askWord(unsigned address, int command) {
        return impl->askWord(address, BaseRS485::AWord(command));
    }
    int askLong(unsigned address, int command) {
        return impl->askLong(address, BaseRS485::ALong(command));
    }
    py::bytes askData(unsigned address, int command) {
        return toBytes(impl->askData(address, BaseRS485::AData(command)));
    }
    // The view is a temporary of the whole return expression, so the caller's buffer stays
    // exported until the exchange is over and the answer has been copied.
    py::bytes askRaw(const py::buffer& bytes) {
        return toBytes(impl->askRaw(BufferView(bytes).bytes()));
    }
    int sendSimpleCommand(unsigned address, int command) {
        return impl->sendSimpleCommand(address, BaseRS485::SComm(command));
    }
    // The cast keeps the low 8 bits: 200 goes on as the bit pattern C8, even where char is signed
    // and the value reads as -56.
    int sendByteCommand(unsigned address, int command, int argument) {
        return impl->sendByteCommand(address, BaseRS485::SByte(command),
                                     static_cast<char>(argument));
    }
    // As with the byte argument, the bit pattern is what counts: 40000 is 9C40 and goes on as the
    // short -25536, which has the same 16 bits.
    int sendWordCommand(unsigned address, int command, int argument) {
        return impl->sendWordCommand(address, BaseRS485::SWord(command),
                                     static_cast<short>(argument));
    }
    // Here the view is released as soon as data is filled, before anything is sent; the link works
    // on the copy. Without the clamp, a size of 4294967301 (2^32 + 5) would turn into a length of
    // 5.
    int sendData(unsigned address, const py::buffer& bytes) {
        const std::vector<unsigned char> data = BufferView(bytes).bytes();
        // Sizes beyond int are far past the link's limit; saturating keeps the
        // core's refusal instead of wrapping into a small length.
        const auto n = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        // Gets the real size, not the clamped n. Its result is not used, so it can stop the send
        // only by throwing, and it has to come before the send.
        BaseRS485::checkFramedData(data.size());  // the limit that applies on this link
        return impl->sendData(address, BaseRS485::SData(n), data);
    }

    // Defined below the class from string literals. They need no code at run time to be set, so
    // they are ready when the module's init function reads them.
    static const char* const docstring;
    static const char* const init_docstring;
    static const char* const askByte_docstring;
    static const char* const askWord_docstring;
    static const char* const askLong_docstring;
    static const char* const askData_docstring;
    static const char* const askRaw_docstring;
    static const char* const sendSimpleCommand_docstring;
    static const char* const sendByteCommand_docstring;
    static const char* const sendWordCommand_docstring;
    static const char* const sendData_docstring;

private:
    // Set once by the constructor and not replaced later. The methods use it without a null check,
    // so they depend on create() either returning a link or throwing.
    std::unique_ptr<BaseRS485> impl;
};

// Pieces that several docstrings share word for word.
#define BELVAN_DOC_EXAMPLE \
    "Example\n"            \
    "-------\n"            \
    "\n"                   \
    ">>> x = RS485(\"/dev/ttyUSB0\", 115)\n"
#define BELVAN_DOC_RAISES \
    "Raises\n"            \
    "------\n"            \
    "RuntimeError\n"      \
    "\tAn underlying C++ exception occured during the function call.\n"
// Ends directly after the command entry, with no blank line, so that a docstring can add further
// parameters such as argument. The blank line between sections comes from the docstrings
// themselves.
#define BELVAN_DOC_ADDRESS_COMMAND                       \
    "Parameters\n"                                       \
    "----------\n"                                       \
    "address : int\n"                                    \
    "\tThe device address, 8-bit unsigned integer.\n"    \
    "command : int\n"                                    \
    "\tThe command id, 8-bit unsigned integer.\n"
// These numbers repeat the class attributes set at the end of the module's init function; change
// both together.
#define BELVAN_DOC_RESULT_CODES \
    "Returns\n"                 \
    "-------\n"                 \
    "int\n"                     \
    "\tResult code:\n"          \
    "\t\t- RS485.DONE = 0\n"    \
    "\t\t- RS485.BUSY = 1\n"    \
    "\t\t- RS485.NONE = 2\n"

// The method list is kept by hand, so a method added to the bindings needs an entry here too.
const char* const rs485::docstring =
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
    "\t\"Success\" result code\n"
    "BUSY : int\n"
    "\t\"The device is busy\" result code\n"
    "NONE : int\n"
    "\t\"None\" return code\n"
    "\n" BELVAN_DOC_EXAMPLE "\n";

const char* const rs485::init_docstring =
    "\n"
    "Create RS485 object\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "filenames : str\n"
    "\tThe path to the device file.\n"
    "baudrate : int\n"
    "\tWorking baudrate in Kbps.\n"
    "\n" BELVAN_DOC_EXAMPLE "\n" BELVAN_DOC_RAISES;

const char* const rs485::askByte_docstring =
    "\n"
    "Ask the device for a byte of data.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 8-bit unsigned integer value associated with the command id.\n"
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "askWord, askLong\n";

const char* const rs485::askWord_docstring =
    "\n"
    "Ask the device for a word of data.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 16-bit unsigned integer value associated with the command id.\n"
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "askByte, askLong\n";

// Unlike the byte and word answers, this one is documented as signed. In the device tests -12345
// travels as C7 CF FF, low byte first: FFCFC7 is 2^24 - 12345.
const char* const rs485::askLong_docstring =
    "\n"
    "Ask the device for a double word of data.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 24-bit signed integer value associated with the command id.\n"
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "askByte, askWord\n";

const char* const rs485::askData_docstring =
    "\n"
    "Ask the device for a variable length data.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "\tThe data associated with the command id.\n"
    "\n" BELVAN_DOC_RAISES;

const char* const rs485::askRaw_docstring =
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
    "\n" BELVAN_DOC_RAISES;

const char* const rs485::sendSimpleCommand_docstring =
    "\n"
    "Send a nullary command to the device.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "\n" BELVAN_DOC_RESULT_CODES
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "sendByteCommand, sendWordCommand\n";

const char* const rs485::sendByteCommand_docstring =
    "\n"
    "Send an unary command to the device.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "argument : int\n"
    "\tThe argument for the command, 8-bit unsigned integer.\n"
    "\n" BELVAN_DOC_RESULT_CODES
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "sendSimpleCommand, sendWordCommand\n";

const char* const rs485::sendWordCommand_docstring =
    "\n"
    "Send an unary command to the device.\n"
    "\n" BELVAN_DOC_ADDRESS_COMMAND
    "argument : int\n"
    "\tThe argument for the command, 16-bit unsigned integer.\n"
    "\n" BELVAN_DOC_RESULT_CODES
    "\n" BELVAN_DOC_RAISES
    "\n"
    "See Also\n"
    "--------\n"
    "sendSimpleCommand, sendByteCommand\n";

// Parameters are written out here because the method takes no command id, which the shared text
// would list.
const char* const rs485::sendData_docstring =
    "\n"
    "Send variable length data to the device.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "bytes : bytes\n"
    "\tThe data to be sent to the device.\n"
    "\n" BELVAN_DOC_RESULT_CODES
    "\n" BELVAN_DOC_RAISES;

#undef BELVAN_DOC_EXAMPLE
#undef BELVAN_DOC_RAISES
#undef BELVAN_DOC_ADDRESS_COMMAND
#undef BELVAN_DOC_RESULT_CODES

PYBIND11_MODULE(belvan, m) {
    // Each call creates a Python exception in the module and registers a translator for the C++
    // type. RuntimeError as the base keeps the docstrings true and lets one except clause catch
    // all three. pybind11 tries the latest translator first, so a type derived from another one
    // here has to be registered after it.
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    // The py::arg names are part of the Python interface, since callers may pass them as keywords.
    // No call guard is given, so the methods are entered with the GIL held, which BufferView and
    // toBytes need.
    cls.def(py::init<const std::string&, int>(), py::arg("filename"), py::arg("baudrate"),
            rs485::init_docstring)
        .def("askByte", &rs485::askByte, py::arg("address"), py::arg("command"),
             rs485::askByte_docstring)
        .def("askWord", &rs485::askWord, py::arg("address"), py::arg("command"),
             rs485::askWord_docstring)
        .def("askLong", &rs485::askLong, py::arg("address"), py::arg("command"),
             rs485::askLong_docstring)
        .def("askData", &rs485::askData, py::arg("address"), py::arg("command"),
             rs485::askData_docstring)
        .def("askRaw", &rs485::askRaw, py::arg("bytes"), rs485::askRaw_docstring)
        .def("sendSimpleCommand", &rs485::sendSimpleCommand, py::arg("address"),
             py::arg("command"), rs485::sendSimpleCommand_docstring)
        .def("sendByteCommand", &rs485::sendByteCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendByteCommand_docstring)
        .def("sendWordCommand", &rs485::sendWordCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"), rs485::sendWordCommand_docstring)
        .def("sendData", &rs485::sendData, py::arg("address"), py::arg("bytes"),
             rs485::sendData_docstring);

    // The send methods return the link's int unchanged, so these values have to agree with what
    // the link returns. DONE is 0 and thus false in a Python condition, while BUSY and NONE are
    // true.
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}
