// The extension module quorix._quorix: the tree core, with its arguments already
// checked and shaped by the Python package (quorix/__init__.py), which is the
// documented interface. pybind11 turns std::bad_alloc into MemoryError and
// std::invalid_argument and std::length_error into ValueError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tree_core.hpp"

namespace py = pybind11;
using quorix_python::knn_request;
using quorix_python::tree_core;

PYBIND11_MODULE(_quorix, python_module) {
    python_module.doc() = "Quorix kd-trees over float32 points: the compiled core of the quorix package";
    python_module.attr("__version__") = QUORIX_PYTHON_VERSION;

    py::class_<tree_core>(python_module, "TreeCore")
        .def(py::init(
                 [](const py::array& points, std::size_t leaf_size, const std::string& policy, std::size_t threads) {
                     return quorix_python::build_tree_core(points, leaf_size, policy, threads);
                 }),
             py::arg("points"), py::arg("leaf_size"), py::arg("policy"), py::arg("threads"))
        .def_property_readonly("n", &tree_core::size)
        .def_property_readonly("m", &tree_core::dimension)
        .def_property_readonly("has_ball_query", &tree_core::has_ball_query)
        .def("points", &tree_core::points)
        .def(
            "query",
            [](const tree_core& tree, const py::array& x, std::uint64_t k, double distance_upper_bound,
               std::size_t threads, bool squared, bool index_ties) {
                knn_request request;
                request.k = k;
                request.distance_upper_bound = distance_upper_bound;
                request.threads = threads;
                request.squared = squared;
                request.index_ties = index_ties;
                return tree.query(x, request);
            },
            py::arg("x"), py::arg("k"), py::arg("distance_upper_bound"), py::arg("threads"), py::arg("squared"),
            py::arg("index_ties"))
        .def(
            "query_approx",
            [](const tree_core& tree, const py::array& x, std::uint64_t k, double distance_upper_bound, float epsilon,
               std::uint64_t max_leaves, std::size_t threads, bool squared) {
                knn_request request;
                request.k = k;
                request.distance_upper_bound = distance_upper_bound;
                request.epsilon = epsilon;
                request.max_leaves = max_leaves;
                request.threads = threads;
                request.squared = squared;
                return tree.query_approx(x, request);
            },
            py::arg("x"), py::arg("k"), py::arg("distance_upper_bound"), py::arg("epsilon"), py::arg("max_leaves"),
            py::arg("threads"), py::arg("squared"))
        .def("query_ball", &tree_core::query_ball, py::arg("x"), py::arg("radii"), py::arg("threads"),
             py::arg("sorted"));
}
