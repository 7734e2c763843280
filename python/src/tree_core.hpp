// The tree behind a Python KdTree, whatever its point type and split policy: a
// leaf-ordered tree with its batch queries, reached through one interface so that the
// bindings need not know which of the library's tree types was built.
//
// Every method takes numpy arrays, checks and converts them with the GIL held,
// releases the GIL while it builds or searches, and returns arrays that own their
// buffers. The tree is never changed after it is built, so any number of Python
// threads may search it at once.
#ifndef QUORIX_PYTHON_TREE_CORE_HPP
#define QUORIX_PYTHON_TREE_CORE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "knn_request.hpp"

namespace quorix_python {

namespace py = pybind11;

class tree_core {
public:
    virtual ~tree_core() = default;

    virtual std::size_t size() const noexcept = 0;
    // The nodes of the tree, leaves included.
    virtual std::size_t node_count() const noexcept = 0;
    // The dimension count of the caller's points, also where the tree stores more
    // coordinates (2-D points held as 3-D points with z = 0).
    virtual std::size_t dimension() const noexcept = 0;

    // The origin the points and queries are moved by (minus it), float64 (d,), or None.
    virtual py::object origin() const = 0;

    // The points as the tree holds them (float32, moved by minus the origin), in the
    // caller's order: (n, d).
    virtual py::array points() const = 0;

    // Exact and approximate k-nearest rows for the queries `x`, (q, d) or (d,) for one
    // point: (distances (q, k) float32, indices (q, k) intp); missing neighbours are inf
    // and n. Every search stops at Ctrl-C (interrupts.hpp).
    virtual py::tuple query(const py::array& x, const knn_request& request) const = 0;
    virtual py::tuple query_approx(const py::array& x, const knn_request& request) const = 0;

    // The sphere search: the points within radii of each query (distance at most the
    // radius), as (offsets (q + 1) intp, indices intp). `radii` holds one radius, or
    // one per query; each run is in ascending index order when `sorted`, in the
    // search's order otherwise.
    virtual py::tuple query_sphere(const py::array& x, const py::array_t<double>& radii, std::size_t threads,
                                   bool sorted) const = 0;

    // The most points a leaf holds.
    virtual std::size_t largest_leaf() const noexcept = 0;

    // The tree as an index file (docs/index_format.md), with `metadata` in its metadata
    // section: written to `path` (OSError when it cannot be), or returned as a read-only
    // uint8 array of the file's bytes.
    virtual void save(const std::string& path, const std::string& metadata) const = 0;
    virtual py::array index_bytes(const std::string& metadata) const = 0;
};

// Builds the tree of the (n, d) float32 or float64 array `points` with the split
// policy of that name (one of the policy table's names, split_policies.hpp), leaves of
// at most `leaf_size` points, on `threads` threads; `origin` is None or d float64
// coordinates (point_arrays.hpp). Every tree it builds has the sphere search. Throws
// ValueError (through pybind11) for a bad array, origin, name or leaf size, and
// std::bad_alloc when memory runs out.
std::unique_ptr<tree_core> build_tree_core(const py::array& points, std::int64_t leaf_size, const std::string& policy,
                                           std::size_t threads, const py::object& origin);

}  // namespace quorix_python

#endif
