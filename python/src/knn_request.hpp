// What a k-nearest request asks for beyond its query points, made from the module's
// arguments after checking them: this is where the Python package's k, bounds, eps and
// leaf budget are refused when out of range (ValueError, through pybind11), so that
// every caller of the module gets the same checks and messages.
#ifndef QUORIX_PYTHON_KNN_REQUEST_HPP
#define QUORIX_PYTHON_KNN_REQUEST_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace quorix_python {

namespace py = pybind11;

struct knn_request {
    std::uint64_t k = 1;
    double distance_upper_bound = 0.0;  // +inf: no bound; at or below 0: nothing qualifies
    float epsilon = 0.0f;               // approximate search only
    std::uint64_t max_leaves = 0;       // approximate search only; 0: no budget
    std::size_t threads = 1;            // 0 counts as 1, as in the library
    bool squared = false;               // squared distances instead of distances
    bool index_ties = false;            // exact search only: ties settled by caller index
};

namespace detail {

// A count argument that must be at least 1: taken signed, so that a negative value
// gets this message rather than pybind11's refusal to convert it.
inline std::uint64_t checked_count(std::int64_t value, const char* what) {
    if (value < 1) throw py::value_error(std::string(what) + " must be at least 1, got " + std::to_string(value));
    return static_cast<std::uint64_t>(value);
}

inline double checked_not_nan(double value, const char* what) {
    if (std::isnan(value)) throw py::value_error(std::string(what) + " must not be NaN");
    return value;
}

}  // namespace detail

// The request of an exact search (KdTree.query).
inline knn_request exact_knn_request(std::int64_t k, double distance_upper_bound, std::size_t threads, bool squared,
                                     bool index_ties) {
    knn_request request;
    request.k = detail::checked_count(k, "k");
    request.distance_upper_bound = detail::checked_not_nan(distance_upper_bound, "distance_upper_bound");
    request.threads = threads;
    request.squared = squared;
    request.index_ties = index_ties;
    return request;
}

// The request of an approximate search (KdTree.query_approx); no max_leaves: no budget.
inline knn_request approximate_knn_request(std::int64_t k, double distance_upper_bound, double eps,
                                           std::optional<std::int64_t> max_leaves, std::size_t threads, bool squared) {
    knn_request request = exact_knn_request(k, distance_upper_bound, threads, squared, false);
    if (detail::checked_not_nan(eps, "eps") < 0.0)
        throw py::value_error("eps must be at least 0, got " + py::repr(py::float_(eps)).cast<std::string>());
    request.epsilon = static_cast<float>(eps);
    if (max_leaves) request.max_leaves = detail::checked_count(*max_leaves, "max_leaves");
    return request;
}

}  // namespace quorix_python

#endif
