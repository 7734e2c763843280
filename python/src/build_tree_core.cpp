// Chooses the tree type for a cloud: 2-D and 3-D points go in the four-float types,
// whose searches are the fastest; every other dimension count in the N-D type.
#include <cstddef>
#include <memory>
#include <string>

#include "typed_tree_core.hpp"

namespace quorix_python {

namespace {

split_policy policy_named(const std::string& name) {
    if (name == "balanced") return split_policy::balanced;
    if (name == "approximate_balanced") return split_policy::approximate_balanced;
    if (name == "highest_variance") return split_policy::highest_variance;
    throw py::value_error("policy must be \"balanced\", \"approximate_balanced\" or \"highest_variance\", got \"" +
                          name + "\"");
}

}  // namespace

std::unique_ptr<tree_core> build_tree_core(const py::array& points, std::size_t leaf_size, const std::string& policy,
                                           std::size_t threads) {
    const split_policy rule = policy_named(policy);
    if (leaf_size == 0) throw py::value_error("leaf_size must be at least 1");
    const std::size_t dimension = checked_point_array(points, "points");
    if (dimension == 0) throw py::value_error("points must have at least one column");
    Quorix::BuildOptions options;
    options.max_leaf_size = leaf_size;
    options.threads = threads;
    if (dimension == 2) return build_typed_tree_core<Quorix::vector2f>(points, dimension, rule, options);
    if (dimension == 3) return build_typed_tree_core<Quorix::vector3f>(points, dimension, rule, options);
    return build_typed_tree_core<Quorix::vectorNf>(points, dimension, rule, options);
}

}  // namespace quorix_python
