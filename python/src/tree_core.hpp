// The tree behind a Python KdTree, whatever its point type and split policy: a
// leaf-ordered tree with its batch queries, reached through one interface so that the
// bindings need not know which of the library's tree types was built.
//
// Every method takes numpy arrays, converts them with the GIL held, releases the GIL
// while it builds or searches, and returns arrays that own their buffers. The tree is
// never changed after it is built, so any number of Python threads may search it at
// once.
#ifndef QUORIX_PYTHON_TREE_CORE_HPP
#define QUORIX_PYTHON_TREE_CORE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quorix_python {

namespace py = pybind11;

enum class split_policy {
    balanced,              // widest dimension, at the median
    approximate_balanced,  // widest dimension, at the median of a sample
    highest_variance,      // dimension of highest variance, at the median
};

// What a k-nearest request asks for, beyond its query points.
struct knn_request {
    std::uint64_t k = 1;
    double distance_upper_bound = 0.0;  // +inf: no bound; at or below 0: nothing qualifies
    float epsilon = 0.0f;               // approximate search only
    std::uint64_t max_leaves = 0;       // approximate search only; 0: no budget
    std::size_t threads = 1;
    bool squared = false;     // squared distances instead of distances
    bool index_ties = false;  // exact search only: ties settled by caller index
};

class tree_core {
public:
    virtual ~tree_core() = default;

    virtual std::size_t size() const noexcept = 0;
    virtual std::size_t dimension() const noexcept = 0;
    // False for the one tree type the library has no sphere search for.
    virtual bool has_ball_query() const noexcept = 0;

    // The points as the tree holds them (float32), in the caller's order: (n, d).
    virtual py::array points() const = 0;

    // Exact and approximate k-nearest rows for the (m, d) queries `x`:
    // (distances (m, k) float32, indices (m, k) intp); missing neighbours are inf and n.
    virtual py::tuple query(const py::array& x, const knn_request& request) const = 0;
    virtual py::tuple query_approx(const py::array& x, const knn_request& request) const = 0;

    // The points within radii[q] of each query (distance at most the radius), as
    // (offsets (m + 1) intp, indices intp); each run in ascending index order when
    // `sorted`, in the search's order otherwise.
    virtual py::tuple query_ball(const py::array& x, const py::array_t<double>& radii, std::size_t threads,
                                 bool sorted) const = 0;
};

// Builds the tree of the (n, d) float32 or float64 array `points` with the split
// policy named "balanced", "approximate_balanced" or "highest_variance", leaves of at
// most `leaf_size` points, on `threads` threads. Throws ValueError (through
// pybind11) for a bad array, name or leaf size, and std::bad_alloc when memory runs out.
std::unique_ptr<tree_core> build_tree_core(const py::array& points, std::size_t leaf_size, const std::string& policy,
                                           std::size_t threads);

}  // namespace quorix_python

#endif
