// The Python module belvan_engine: the class Engine, one bus's exchanges on
// a thread of their own. Its calls only hand requests over and take
// completions, so they hold the interpreter lock for moments; close(),
// which waits for the exchange in progress, lets go of it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "exchange_engine.h"

namespace py = pybind11;

namespace {

// Turns Python values into engine requests and completions into tuples. The engine's thread never
// runs Python code: it works on copies, and its results become Python objects only in take(), on
// the caller's thread.
class Engine {
public:
    // The quiet time is fixed at 0.01 s, while the time of one byte follows the rate: 115 kbit/s
    // gives 10 / 115000, about 87 microseconds. Settling times out of range are refused by the
    // engine's constructor with std::invalid_argument, which Python sees as ValueError.
    Engine(const std::string& path, int rate, int watch, double settleWait, double settleLimit,
           bool quickSettle, std::vector<std::string> settleAfter, bool adaptive)
        : engine(std::make_unique<engine::ExchangeEngine>(
              RS485ImplFactory(path, rate).create(), watch,
              engine::SettleRule{settleWait, 0.01, settleLimit, quickSettle, std::move(settleAfter), adaptive,
                                 // kbit/s as the link takes them; a byte is 10 bits of 8N1
                                 rate > 0 ? 10.0 / (rate * 1000.0) : 10.0 / 115200})) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        if (inherited()) {
            // Never destroyed in a forked child: joining a thread that is not
            // there aborts, and its condition variable would wait for it.
            static_cast<void>(engine.release());
            return;
        }
        // Waits for at most one exchange and its settling, without the lock.
        if (PyGILState_Check()) {
            // Letting go of the interpreter lock is allowed only to a thread that holds it, hence
            // the check above.
            py::gil_scoped_release release;
            // Closed here and not left to the member's own destruction, which comes after this
            // scope, when the lock is held again. That later close finds the thread joined and the
            // device given back, and has nothing to wait for.
            engine->close();
        } else {
            engine->close();
        }
    }

    // Bad arguments raise before the fork check, so a wrong operation name is a ValueError in a
    // forked child too; a good request there just returns False.
    bool submit(std::uint64_t tag, const std::string& operation, unsigned address, int command,
                int argument, const py::bytes& data,
                std::optional<std::pair<std::size_t, std::size_t>> lengths) {
        engine::Request request;
        // Fills in the operation only on a match; the check of `lengths` below relies on it.
        if (!engine::operationNamed(operation, request.operation))
            throw py::value_error("no operation " + py::repr(py::str(operation)).cast<std::string>());
        request.tag = tag;
        request.address = address;
        request.command = command;
        request.argument = argument;
        // Copied while the interpreter lock is held, so the engine's thread never reads memory
        // that belongs to a Python object.
        const std::string bytes = data;
        request.data.assign(bytes.begin(), bytes.end());
        // None keeps the limits a Request starts with.
        if (lengths) {
            if (request.operation != engine::Operation::AskRaw)
                throw py::value_error("lengths apply to askRaw alone");
            // Equal limits make askRaw a read of a fixed size, which the adaptive rule needs: with
            // (4, 4) a whole answer is 4 + 3 = 7 bytes, and a damaged one of 8 or more bytes that
            // ends in such a frame can be settled short.
            std::tie(request.minLength, request.maxLength) = *lengths;
        }
        if (inherited())
            return false;
        return engine->submit(std::move(request));
    }

    py::list take() {
        py::list out;
        if (inherited())
            return out;
        // The engine hands over its whole list at once under its mutex and clears the descriptor
        // with it. The tuples are built after that, so making Python objects never holds up the
        // engine's thread.
        for (engine::Completion& done : engine->take()) {
            // Stays None when the completion holds neither a number nor bytes, as after a command,
            // whose outcome is in `kind` alone.
            py::object value = py::none();
            if (const int* number = std::get_if<int>(&done.value))
                value = py::int_(*number);
            else if (const auto* bytes = std::get_if<std::vector<unsigned char>>(&done.value))
                value = py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            // Text comes only with "lost" and "refused"; for the other kinds it is empty and
            // becomes None.
            py::object error = done.error.empty() ? py::object(py::none()) : py::object(py::str(done.error));
            // `rtt` times the operation alone, `busy` also the listening before it and the
            // settling after it, both in seconds. `late` counts the bytes those two took off the
            // line.
            out.append(py::make_tuple(done.tag, done.kind, value, done.at, done.rtt, done.busy, done.late, error));
        }
        return out;
    }

    std::size_t withdraw() { return inherited() ? 0 : engine->withdraw(); }
    py::dict settleStats() const {
        // In a forked child the engine's mutex may be held for ever: nothing settled there.
        const engine::SettleStats stats = inherited() ? engine::SettleStats{} : engine->settleStats();
        py::dict out;
        out["short_settles"] = stats.shortSettles;
        out["widened"] = stats.widened;
        out["waited_before_talk"] = stats.waitedBeforeTalk;
        return out;
    }
    // The engine uses the low 8 bits of the address, so 0x105 asks about module 5.
    double settleWindow(unsigned address) const { return inherited() ? 0.0 : engine->settleWindow(address); }
    // The descriptor outlives close(): the engine shuts it only when it is destroyed, so a caller
    // can still wait on it for the last completions.
    int fileno() const noexcept { return engine->fileno(); }
    bool lost() const { return inherited() || engine->lost(); }
    void close() {
        if (inherited())
            return;
        // The join below can last as long as an exchange and its settling; other Python threads
        // run meanwhile. A second close() from one of them waits inside the engine until the first
        // is done.
        py::gil_scoped_release release;
        // The engine object itself stays, so take() still returns the completions of the requests
        // cancelled here.
        engine->close();
    }

private:
    // A forked child has the engine's memory but not its thread, whose locks
    // it may hold for ever: the child never touches the engine. It takes no
    // request, gives nothing, counts as lost, and leaves the device to the
    // process that opened it.
    bool inherited() const noexcept { return ::getpid() != owner; }

    // Taken when the object is built; after a fork the child's getpid() differs from this copy,
    // which is how inherited() tells.
    const pid_t owner = ::getpid();
    std::unique_ptr<engine::ExchangeEngine> engine;
};

}  // namespace

// Runs on import and needs the module belvan: if that cannot be imported, neither can this one.
PYBIND11_MODULE(belvan_engine, m) {
    m.doc() = "One bus's exchanges on a thread of their own, apart from the interpreter.";
    // A device that cannot be opened fails as the module's RS485 does.
    py::object errFatal = py::module_::import("belvan").attr("ErrFatal");
    m.attr("ErrFatal") = errFatal;
    // The reference is given up to this static pointer and never dropped, so the type stays valid
    // for as long as the translator may run. It is static because the translator is a plain
    // function and cannot capture it.
    static PyObject* errFatalType = errFatal.release().ptr();
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            // Rethrowing a null pointer is undefined, hence the test. An exception other than
            // ErrFatal leaves this function and goes on to the translators registered before it,
            // so ValueError and the like still work.
            if (thrown)
                std::rethrow_exception(thrown);
        } catch (const BaseRS485::ErrFatal& e) {
            PyErr_SetString(errFatalType, e.what());
        }
    });

    m.attr("CAPACITY") = engine::ExchangeEngine::Capacity;

    // In a `with` block __enter__ returns the same object, not a copy, and __exit__ closes it but
    // returns None, so an exception raised in the block still reaches the caller.
    py::class_<Engine>(m, "Engine",
                       "The exchanges of one bus, run on a thread of the engine's own.\n\n"
                       "The engine opens the device and is the only writer of it; ``watch`` is a\n"
                       "read-only descriptor of the same terminal, on which it settles the line\n"
                       "after a silent or damaged answer (it keeps a duplicate). Requests wait in\n"
                       "a queue of CAPACITY, the exchange in progress included; completions wait\n"
                       "until taken, while ``fileno()`` is readable.")
        .def(py::init<const std::string&, int, int, double, double, bool, std::vector<std::string>, bool>(),
             py::arg("path"), py::arg("rate"), py::arg("watch"), py::arg("settle_wait"),
             py::arg("settle_limit"), py::arg("quick_settle") = false,
             py::arg("settle_after") = std::vector<std::string>{"DSC", "EER", "interrupted"},
             py::arg("adaptive") = false,
             "Open the device at ``path`` at ``rate`` kbit/s. ``settle_wait`` and\n"
             "``settle_limit``: 0 to 3600 seconds (ValueError otherwise). ``settle_after``:\n"
             "the outcomes after which the line is settled; ``quick_settle``: after a\n"
             "damaged answer, settle only until the line is quiet; ``adaptive``: let bytes\n"
             "that are arriving end before each request, and after a damaged answer to a\n"
             "read of a fixed size that ends in a whole answer, at a module that has\n"
             "answered in time often enough since it last answered late, settle only until\n"
             "the line is quiet for a few bytes' time.")
        .def("submit", &Engine::submit, py::arg("tag"), py::arg("operation"), py::arg("address") = 0,
             py::arg("command") = 0, py::arg("argument") = 0, py::arg("data") = py::bytes(),
             py::arg("lengths") = py::none(),
             "Queue one of the module's nine operations, by its method name. ``data``:\n"
             "askRaw's request or sendData's block; ``lengths``: askRaw's fewest and most\n"
             "data bytes of a right answer. False when the queue is full, or the engine\n"
             "stopped or lost its adapter.")
        .def("take", &Engine::take,
             "Every completion that waits, in order: tuples (tag, kind, value, at, rtt,\n"
             "busy, late, error); ``at`` is the wall-clock time the exchange began.")
        .def("withdraw", &Engine::withdraw,
             "Take back the requests that wait and have not begun; each completes as\n"
             "\"cancelled\". The number taken back.")
        .def("fileno", &Engine::fileno, "Readable while completions wait.")
        .def("settle_stats", &Engine::settleStats,
             "What the adaptive rule did so far: short_settles (damaged answers settled\n"
             "short, the module's answer having come whole), widened (late answers taken\n"
             "off the line, each of which widens its module's settling back to\n"
             "``settle_wait``) and waited_before_talk (requests held while bytes were\n"
             "arriving).")
        .def("settle_window", &Engine::settleWindow, py::arg("address"),
             "Seconds the line is settled now after a damaged answer of ``address`` that\n"
             "ends in a whole answer.")
        .def_property_readonly("lost", &Engine::lost,
                               "Whether the adapter failed; always, in a forked child, where the engine\n"
                               "takes no request and its thread is not there.")
        .def("close", &Engine::close,
             "Let the exchange in progress finish, cancel the queued ones, stop the thread\n"
             "and give the device back.")
        .def("__enter__", [](Engine& self) -> Engine& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Engine& self, const py::args&) { self.close(); });
}
