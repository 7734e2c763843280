// Reads numpy arrays of points (float32 or float64, any strides) into the library's
// point types, refusing what no tree or query can use: a wrong shape or dtype, and
// coordinates that are not finite in single precision. Every error names the row,
// so that a caller can find the bad point in a large cloud.
#ifndef QUORIX_PYTHON_POINT_ARRAYS_HPP
#define QUORIX_PYTHON_POINT_ARRAYS_HPP

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <quorix/detail/point_traits.hpp>

namespace quorix_python {

namespace py = pybind11;

// The dimension count of an (n, d) array of points, after checking its shape and dtype.
inline std::size_t checked_point_array(const py::array& array, const char* what) {
    if (array.ndim() != 2) {
        std::ostringstream message;
        message << what << " must be a 2-D array of shape (n, d), got " << array.ndim() << " dimensions";
        throw py::value_error(message.str());
    }
    if (!py::isinstance<py::array_t<float>>(array) && !py::isinstance<py::array_t<double>>(array))
        throw py::value_error(std::string(what) + " must hold float32 or float64 values, got dtype " +
                              py::str(array.dtype()).cast<std::string>());
    return static_cast<std::size_t>(array.shape(1));
}

namespace detail {

[[noreturn]] inline void refuse_coordinate(const char* what, std::size_t row, std::size_t coordinate, double value) {
    std::ostringstream message;
    message << what << " row " << row << " has coordinate " << coordinate << " = " << value;
    if (std::isfinite(value))
        message << ", beyond the float32 range";
    else
        message << ": coordinates must be finite";
    throw py::value_error(message.str());
}

template <class P, class Scalar>
std::vector<P> points_from(const py::array& array, std::size_t dimension, const char* what) {
    using traits = Quorix::detail::point_traits<P>;
    const auto view = array.unchecked<Scalar, 2>();
    const std::size_t count = static_cast<std::size_t>(view.shape(0));
    std::vector<P> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        P point = traits::make(dimension);
        float* coordinates = traits::coordinates(point);
        for (std::size_t k = 0; k < dimension; ++k) {
            const Scalar value = view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(k));
            const float single = static_cast<float>(value);
            if (!std::isfinite(single)) refuse_coordinate(what, i, k, static_cast<double>(value));
            coordinates[k] = single;
        }
        points.push_back(std::move(point));
    }
    return points;
}

}  // namespace detail

// The rows of an (n, d) float32 or float64 array as points of type P, each coordinate
// rounded to the nearest float. `what` names the array in error messages.
template <class P>
std::vector<P> points_from_array(const py::array& array, std::size_t dimension, const char* what) {
    if (checked_point_array(array, what) != dimension) {
        std::ostringstream message;
        message << what << " must have " << dimension << " columns, got shape (" << array.shape(0) << ", "
                << array.shape(1) << ")";
        throw py::value_error(message.str());
    }
    if (py::isinstance<py::array_t<float>>(array)) return detail::points_from<P, float>(array, dimension, what);
    return detail::points_from<P, double>(array, dimension, what);
}

}  // namespace quorix_python

#endif
