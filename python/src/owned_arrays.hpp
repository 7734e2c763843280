// Hands a std::vector to numpy without copying it: the array's base is a capsule that
// owns the vector and frees it with the last array that uses its buffer.
#ifndef QUORIX_PYTHON_OWNED_ARRAYS_HPP
#define QUORIX_PYTHON_OWNED_ARRAYS_HPP

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quorix_python {

namespace py = pybind11;

// An array of `shape` over the elements of `values`, read as `Element` (same size as
// T: the batches' unsigned indices become numpy's signed intp, as scipy returns them).
template <class Element, class T>
py::array owned_array(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    static_assert(sizeof(Element) == sizeof(T), "the buffer is reinterpreted, not converted");
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    void* data = holder->data();
    py::capsule owner(holder.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    holder.release();  // the capsule owns it now, also if the array cannot be made
    return py::array(py::dtype::of<Element>(), std::move(shape), data, owner);
}

}  // namespace quorix_python

#endif
