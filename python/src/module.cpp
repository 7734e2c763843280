// The extension module quorix._quorix: the tree core. It checks every argument it
// receives (dtypes, shapes, coordinates, counts, bounds, radii, policy names), so that
// any caller gets the same refusals; the Python package (quorix/__init__.py), the
// documented interface, only shapes Python objects into these arguments (lists into
// arrays, workers=-1 into a thread count, tie_break into a flag). pybind11 turns
// std::bad_alloc into MemoryError and std::invalid_argument and std::length_error
// into ValueError. A search stopped by Ctrl-C raises KeyboardInterrupt (interrupts.hpp).
// Index files: OSError when one cannot be read or written, ValueError when what is read
// is not a sound index file (index_source.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "index_source.hpp"
#include "tree_core.hpp"

namespace py = pybind11;
using quorix_python::index_source;
using quorix_python::tree_core;

PYBIND11_MODULE(_quorix, python_module) {
    python_module.doc() = "Quorix kd-trees over float32 points: the compiled core of the quorix package";
    python_module.attr("__version__") = QUORIX_PYTHON_VERSION;

    py::class_<tree_core>(python_module, "TreeCore")
        .def(py::init([](const py::array& points, std::int64_t leaf_size, const std::string& policy,
                         std::size_t threads, const py::object& origin) {
                 return quorix_python::build_tree_core(points, leaf_size, policy, threads, origin);
             }),
             py::arg("points"), py::arg("leaf_size"), py::arg("policy"), py::arg("threads"), py::arg("origin"))
        .def_property_readonly("n", &tree_core::size)
        .def_property_readonly("m", &tree_core::dimension)
        .def_property_readonly("node_count", &tree_core::node_count)
        .def_property_readonly("origin", &tree_core::origin)
        .def("points", &tree_core::points)
        .def(
            "query",
            [](const tree_core& tree, const py::array& x, std::int64_t k, double distance_upper_bound,
               std::size_t threads, bool squared, bool index_ties) {
                return tree.query(
                    x, quorix_python::exact_knn_request(k, distance_upper_bound, threads, squared, index_ties));
            },
            py::arg("x"), py::arg("k"), py::arg("distance_upper_bound"), py::arg("threads"), py::arg("squared"),
            py::arg("index_ties"))
        .def(
            "query_approx",
            [](const tree_core& tree, const py::array& x, std::int64_t k, double distance_upper_bound, double eps,
               std::optional<std::int64_t> max_leaves, std::size_t threads, bool squared) {
                return tree.query_approx(x, quorix_python::approximate_knn_request(k, distance_upper_bound, eps,
                                                                                   max_leaves, threads, squared));
            },
            py::arg("x"), py::arg("k"), py::arg("distance_upper_bound"), py::arg("eps"), py::arg("max_leaves"),
            py::arg("threads"), py::arg("squared"))
        .def("query_sphere", &tree_core::query_sphere, py::arg("x"), py::arg("radii"), py::arg("threads"),
             py::arg("sorted"))
        .def_property_readonly("largest_leaf", &tree_core::largest_leaf)
        .def("save", &tree_core::save, py::arg("path"), py::arg("metadata"))
        .def("index_bytes", &tree_core::index_bytes, py::arg("metadata"));

    // Paths come as the file system's bytes (os.fsencode), so that any name opens.
    py::class_<index_source>(python_module, "IndexSource")
        .def_static("from_file", &index_source::from_file, py::arg("path"), py::arg("map"))
        .def_static("from_buffer", &index_source::from_buffer, py::arg("bytes"))
        .def_property_readonly("info", &index_source::info)
        .def("open", &index_source::open, py::arg("dimension"), py::arg("origin"), py::arg("verify"));
}
