// The builders of every tree type the module builds: build_typed_tree_core<Tree> (and
// open_typed_tree_core<Tree>, which opens an index file of one) for each tree type of
// the library's table that has the sphere search, so that every KdTree of the package
// has query_ball_point. Each is compiled once, in the source of
// its point type (build_tree_core_2d.cpp, _3d, _nd, which build in parallel); a policy
// added to the table gets its builders there without an edit here.
#ifndef QUORIX_PYTHON_TREE_CORE_BUILDERS_HPP
#define QUORIX_PYTHON_TREE_CORE_BUILDERS_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include <quorix/build_options.hpp>
#include <quorix/tree_types.hpp>

#include "tree_core.hpp"

namespace quorix_python {

// The tree_core of Tree over `points`, an array that checked_point_array accepted with
// `dimension` columns (fewer than Tree's point type may hold; see point_arrays.hpp),
// moved by minus `origin` (empty: not moved).
// Defined in typed_tree_core.hpp.
template <class Tree>
std::unique_ptr<tree_core> build_typed_tree_core(const py::array& points, std::size_t dimension,
                                                 const std::vector<double>& origin,
                                                 const Quorix::BuildOptions& options);

// The tree_core of the index file `name` (mapped), or of the index bytes `*bytes`
// (taken; `name` stands for them in messages), which must hold a Tree; the caller's
// points have `dimension` coordinates moved by minus `origin`. Throws
// Quorix::index_file_error for bytes that are not a sound index of a Tree.
// Defined in typed_tree_core.hpp.
template <class Tree>
std::unique_ptr<tree_core> open_typed_tree_core(const std::string& name, std::vector<unsigned char>* bytes,
                                                std::size_t dimension, const std::vector<double>& origin, bool verify);

// The explicit instantiations of one tree type's builder and opener; the EXTERN form
// declares them.
#define QUORIX_PYTHON_DETAIL_BUILD(P, Policy)                                                                \
    template std::unique_ptr<::quorix_python::tree_core> build_typed_tree_core<::Quorix::KdTree<P, Policy>>( \
        const ::pybind11::array&, std::size_t, const std::vector<double>&, const ::Quorix::BuildOptions&);
#define QUORIX_PYTHON_DETAIL_OPEN(P, Policy)                                                                \
    template std::unique_ptr<::quorix_python::tree_core> open_typed_tree_core<::Quorix::KdTree<P, Policy>>( \
        const std::string&, std::vector<unsigned char>*, std::size_t, const std::vector<double>&, bool);
#define QUORIX_PYTHON_BUILDER(P, Policy) QUORIX_PYTHON_DETAIL_BUILD(P, Policy) QUORIX_PYTHON_DETAIL_OPEN(P, Policy)

#define QUORIX_PYTHON_DETAIL_EXTERN_BUILDER(P, Policy) \
    extern QUORIX_PYTHON_DETAIL_BUILD(P, Policy) extern QUORIX_PYTHON_DETAIL_OPEN(P, Policy)
QUORIX_FOR_EACH_SPHERE_TREE(QUORIX_PYTHON_DETAIL_EXTERN_BUILDER)
#undef QUORIX_PYTHON_DETAIL_EXTERN_BUILDER

// The builders of one point type: a row of the policy table gives one where its
// sphere-search column for that point type is 1.
#define QUORIX_PYTHON_BUILDERS_2D QUORIX_SPLIT_POLICY_TABLE(QUORIX_PYTHON_DETAIL_ROW_2D, ::Quorix::vector4f<2>)
#define QUORIX_PYTHON_BUILDERS_3D QUORIX_SPLIT_POLICY_TABLE(QUORIX_PYTHON_DETAIL_ROW_3D, ::Quorix::vector4f<3>)
#define QUORIX_PYTHON_BUILDERS_ND QUORIX_SPLIT_POLICY_TABLE(QUORIX_PYTHON_DETAIL_ROW_ND, ::Quorix::vectorNf)

#define QUORIX_PYTHON_DETAIL_ROW_2D(P, Policy, name, alias, sphere2, sphere3, sphereN) \
    QUORIX_PYTHON_DETAIL_BUILDER_IF(sphere2, P, Policy)
#define QUORIX_PYTHON_DETAIL_ROW_3D(P, Policy, name, alias, sphere2, sphere3, sphereN) \
    QUORIX_PYTHON_DETAIL_BUILDER_IF(sphere3, P, Policy)
#define QUORIX_PYTHON_DETAIL_ROW_ND(P, Policy, name, alias, sphere2, sphere3, sphereN) \
    QUORIX_PYTHON_DETAIL_BUILDER_IF(sphereN, P, Policy)
#define QUORIX_PYTHON_DETAIL_BUILDER_IF(sphere, P, Policy) QUORIX_PYTHON_DETAIL_BUILDER_IF_##sphere(P, Policy)
#define QUORIX_PYTHON_DETAIL_BUILDER_IF_1(P, Policy) QUORIX_PYTHON_BUILDER(P, Policy)
#define QUORIX_PYTHON_DETAIL_BUILDER_IF_0(P, Policy)

}  // namespace quorix_python

#endif
