// Python exceptions raised from C++ with messages that may hold a file name in the
// file system's bytes (decoded as Python decodes file names, so that any name shows).
#ifndef QUORIX_PYTHON_PYTHON_ERRORS_HPP
#define QUORIX_PYTHON_PYTHON_ERRORS_HPP

#include <cerrno>
#include <string>

#include <pybind11/pybind11.h>

namespace quorix_python {

namespace py = pybind11;

// Raises `type` (PyExc_ValueError, PyExc_OSError, ...) with `message`.
[[noreturn]] inline void raise_error(PyObject* type, const std::string& message) {
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

// Raises the OSError of the system error `error` (FileNotFoundError for ENOENT, ...)
// for the file `path`, as Python's own calls do.
[[noreturn]] inline void raise_os_error(int error, const std::string& path) {
    const py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name) throw py::error_already_set();
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

}  // namespace quorix_python

#endif
