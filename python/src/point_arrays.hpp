// Reads numpy arrays of points (float32 or float64, any strides) into the library's
// point types, refusing what no tree or query can use: a wrong shape or dtype, and
// coordinates that are not finite in single precision. Every error names the row,
// so that a caller can find the bad point in a large cloud.
//
// A tree may have an origin (float64, one coordinate per column): every point and query
// is then moved by minus the origin in double precision before it is rounded to float32
// once, so that a cloud far from zero (map coordinates) keeps the float32 precision of
// its own extent. An empty origin moves nothing.
#ifndef QUORIX_PYTHON_POINT_ARRAYS_HPP
#define QUORIX_PYTHON_POINT_ARRAYS_HPP

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <quorix/detail/build_items.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>

namespace quorix_python {

namespace py = pybind11;

// An array's shape as Python writes it: "(5,)", "(2, 3)".
inline std::string shape_text(const py::array& array) { return py::str(array.attr("shape")).cast<std::string>(); }

inline bool holds_float32(const py::array& array) { return py::isinstance<py::array_t<float>>(array); }

// Refuses an array whose dtype is neither float32 nor float64: other dtypes are not
// converted behind the caller's back (integers above 2^24 do not survive float32).
inline void check_float_dtype(const py::array& array, const char* what) {
    if (!holds_float32(array) && !py::isinstance<py::array_t<double>>(array))
        throw py::value_error(std::string(what) + " must hold float32 or float64 values, got dtype " +
                              py::str(array.dtype()).cast<std::string>());
}

// The dimension count of an (n, d) array of points to build a tree from, after
// checking its dtype and shape.
inline std::size_t checked_point_array(const py::array& array, const char* what) {
    check_float_dtype(array, what);
    if (array.ndim() != 2)
        throw py::value_error(std::string(what) + " must be a 2-D array of shape (n, m), got shape " +
                              shape_text(array));
    if (array.shape(1) == 0) throw py::value_error(std::string(what) + " must have at least one column");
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

// The rows of a checked (n, dimension) array. P may hold more coordinates than the
// array has columns (2-D points in a 3-D point type): point_traits::make gives zeroed
// points, so the coordinates beyond `dimension` stay 0.
//
// Four-float points are converted in stretches on up to `threads` threads (the GIL
// held: they read the array's memory only), each stretch noting whether it met a
// coordinate that is not finite; only then is the array read again, in order, to name
// the first.
template <class P, class Scalar>
std::vector<P> points_from(const py::array& array, std::size_t dimension, const char* what,
                           const std::vector<double>& origin, std::size_t threads) {
    using traits = Quorix::detail::point_traits<P>;
    const auto view = array.unchecked<Scalar, 2>();
    const std::size_t count = static_cast<std::size_t>(view.shape(0));
    // Coordinate k of row i, as read and as the tree holds it: moved by minus the origin,
    // if any, in double, then rounded to float once.
    auto value_at = [&view](std::size_t i, std::size_t k) {
        return view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(k));
    };
    auto single_of = [&origin](Scalar value, std::size_t k) {
        return origin.empty() ? static_cast<float>(value) : static_cast<float>(static_cast<double>(value) - origin[k]);
    };
    if constexpr (traits::fixed_dimension) {
        std::vector<P> points(count);
        std::atomic<bool> any_refused{false};
        Quorix::detail::run_parallel_ranges(count, threads, Quorix::detail::parallel_build_min_points,
                                            [&](std::size_t begin, std::size_t end) {
                                                bool finite = true;
                                                for (std::size_t i = begin; i < end; ++i) {
                                                    float* const coordinates = traits::coordinates(points[i]);
                                                    for (std::size_t k = 0; k < dimension; ++k) {
                                                        const float single = single_of(value_at(i, k), k);
                                                        finite = finite & std::isfinite(single);
                                                        coordinates[k] = single;
                                                    }
                                                }
                                                if (!finite) any_refused.store(true, std::memory_order_relaxed);
                                            });
        if (!any_refused.load(std::memory_order_relaxed)) return points;
    }
    std::vector<P> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        P point = traits::make(dimension);
        float* coordinates = traits::coordinates(point);
        for (std::size_t k = 0; k < dimension; ++k) {
            const Scalar value = value_at(i, k);
            const float single = single_of(value, k);
            if (!std::isfinite(single)) refuse_coordinate(what, i, k, static_cast<double>(value));
            coordinates[k] = single;
        }
        points.push_back(std::move(point));
    }
    return points;
}

// The first coordinate of a checked (n, dimension) array that is not finite in single
// precision, once moved by minus the origin, refused: read in order on the caller's
// thread, after a conversion on several threads met one.
template <class Scalar>
void refuse_first_unfit(const py::array& array, std::size_t dimension, const char* what,
                        const std::vector<double>& origin) {
    const auto view = array.unchecked<Scalar, 2>();
    const std::size_t count = static_cast<std::size_t>(view.shape(0));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < dimension; ++k) {
            const Scalar value = view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(k));
            const float single =
                origin.empty() ? static_cast<float>(value) : static_cast<float>(static_cast<double>(value) - origin[k]);
            if (!std::isfinite(single)) refuse_coordinate(what, i, k, static_cast<double>(value));
        }
}

// The rows of a checked array written straight into the builder's records, as
// points_from converts them; the records are only set where every coordinate is
// finite, else the first that is not is refused as points_from refuses it.
template <class P, class Scalar>
Quorix::detail::prepared_records<P> records_from(const py::array& array, std::size_t dimension, const char* what,
                                                 const std::vector<double>& origin, std::size_t threads) {
    Quorix::detail::prepared_records<P> records(static_cast<std::size_t>(array.shape(0)));
    // Coordinates past the array's columns (2-D points held as 3-D ones) are 0. All it
    // reads is held by value: the records' stores, made as bytes, would otherwise make
    // the compiler read the array's address and strides again for every coordinate.
    const char* const data = static_cast<const char*>(array.data());
    const py::ssize_t row_stride = array.strides(0), column_stride = array.strides(1);
    const double* const shift = origin.empty() ? nullptr : origin.data();
    auto coordinate = [data, row_stride, column_stride, dimension, shift](std::size_t i, std::size_t k) {
        if (k >= dimension) return 0.0f;
        Scalar value;
        std::memcpy(&value,
                    data + static_cast<py::ssize_t>(i) * row_stride + static_cast<py::ssize_t>(k) * column_stride,
                    sizeof value);
        return shift == nullptr ? static_cast<float>(value) : static_cast<float>(static_cast<double>(value) - shift[k]);
    };
    if (!records.fill(threads, coordinate)) refuse_first_unfit<Scalar>(array, dimension, what, origin);
    return records;
}

template <class P>
std::vector<P> converted_points(const py::array& array, std::size_t dimension, const char* what,
                                const std::vector<double>& origin, std::size_t threads) {
    if (holds_float32(array)) return points_from<P, float>(array, dimension, what, origin, threads);
    return points_from<P, double>(array, dimension, what, origin, threads);
}

}  // namespace detail

// The rows of an (n, dimension) array checked by checked_point_array as points of
// type P, each coordinate moved by minus the origin and rounded to the nearest float;
// large arrays of 2-D and 3-D points are read on up to `threads` threads.
template <class P>
std::vector<P> points_from_array(const py::array& array, std::size_t dimension, const char* what,
                                 const std::vector<double>& origin, std::size_t threads = 1) {
    return detail::converted_points<P>(array, dimension, what, origin, threads);
}

// Whether records_from_array takes the `count` rows of an array of points of type P:
// four-float points whose records fit in their memory.
template <class P>
bool records_take(std::size_t count) {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        return Quorix::detail::prepared_records<P>::available(count);
    else
        return false;
}

// The rows of an (n, dimension) array checked by checked_point_array, as points_from_array
// converts them, written straight into the builder's records (on up to `threads`
// threads), where records_take(n). Refuses what points_from_array refuses, naming the
// same coordinate.
template <class P>
Quorix::detail::prepared_records<P> records_from_array(const py::array& array, std::size_t dimension, const char* what,
                                                       const std::vector<double>& origin, std::size_t threads) {
    if (holds_float32(array)) return detail::records_from<P, float>(array, dimension, what, origin, threads);
    return detail::records_from<P, double>(array, dimension, what, origin, threads);
}

// An origin argument: None (no origin: an empty vector) or `dimension` finite float64
// coordinates.
inline std::vector<double> checked_origin(const py::object& origin, std::size_t dimension) {
    if (origin.is_none()) return {};
    const auto values = py::array_t<double, py::array::forcecast>::ensure(origin);
    if (!values || values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != dimension) {
        std::ostringstream message;
        message << "origin must be None or " << dimension << " coordinates, got "
                << py::repr(origin).cast<std::string>();
        throw py::value_error(message.str());
    }
    std::vector<double> coordinates(dimension);
    for (std::size_t k = 0; k < dimension; ++k) {
        coordinates[k] = values.at(static_cast<py::ssize_t>(k));
        if (!std::isfinite(coordinates[k])) {
            std::ostringstream message;
            message << "origin coordinate " << k << " is " << coordinates[k] << ": it must be finite";
            throw py::value_error(message.str());
        }
    }
    return coordinates;
}

// Queries for a tree of `dimension` coordinates: a (q, dimension) array, or one point
// of shape (dimension,), as points of type P. `what` names the array in error messages.
template <class P>
std::vector<P> query_points_from_array(const py::array& array, std::size_t dimension, const char* what,
                                       const std::vector<double>& origin, std::size_t threads = 1) {
    check_float_dtype(array, what);
    const auto columns = static_cast<py::ssize_t>(dimension);
    const bool one_point = array.ndim() == 1 && array.shape(0) == columns;
    if (!one_point && !(array.ndim() == 2 && array.shape(1) == columns)) {
        std::ostringstream message;
        message << what << " must have shape (" << dimension << ",) or (..., " << dimension << "), got shape "
                << shape_text(array);
        throw py::value_error(message.str());
    }
    if (one_point)
        return detail::converted_points<P>(py::array(array).reshape({py::ssize_t{1}, columns}), dimension, what, origin,
                                           1);
    return detail::converted_points<P>(array, dimension, what, origin, threads);
}

}  // namespace quorix_python

#endif
