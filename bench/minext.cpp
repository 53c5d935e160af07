// The least an extension can cost: one bare CPython function, exchange(fd),
// that makes the link's system calls with a precomputed request frame,
// decodes and tests the answer with the core's codec and returns its word.
// No binding library, no log, no encoding.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <system_error>

#include "calls.h"
#include "exchange.h"

namespace {

PyObject* exchange(PyObject*, PyObject* fdObject) {
    const int fd = PyObject_AsFileDescriptor(fdObject);
    if (fd < 0)
        return nullptr;
    try {
        bench::Buffer buf;
        const std::size_t frameLen = bench::exchangeFrame(fd, buf);
        const std::size_t len = decodeFrame(buf.data(), frameLen, buf.data());
        if (len != 5 || crc8(buf.data(), len) != 0) {
            PyErr_SetString(PyExc_ValueError, "broken answer");
            return nullptr;
        }
        return PyLong_FromLong(buf[2] | buf[3] << 8);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"exchange", exchange, METH_O, "exchange(fd) -> int: one askWord exchange on fd."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "minext", nullptr, -1, methods,
                         nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_minext() { return PyModule_Create(&moduleDef); }
