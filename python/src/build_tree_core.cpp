// Checks the build arguments and builds the tree type that with_tree_type picks for the
// dimension count and policy name: 2-D and 3-D points in the four-float types, whose
// searches are the fastest, every other dimension count in the N-D type. The module
// asks for the sphere search, so a 2-D cloud whose policy has none for 2-D points is
// held as 3-D points with z = 0, whose distances are bit-identical.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <quorix/build_options.hpp>
#include <quorix/tree_types.hpp>

#include "point_arrays.hpp"
#include "tree_core_builders.hpp"

namespace quorix_python {

namespace {

template <class... Policies>
bool names_a_policy(const std::string& name, Quorix::type_list<Policies...>) {
    return ((name == Quorix::split_policy_name<Policies>) || ...);
}

// "\"a\", \"b\" or \"c\"": the policies' names as a Python caller writes them.
template <class... Policies>
std::string quoted_policy_names(Quorix::type_list<Policies...>) {
    const std::string names[] = {std::string("\"") + Quorix::split_policy_name<Policies> + "\"" ...};
    std::string text;
    const std::size_t count = sizeof...(Policies);
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : (i + 1 == count ? " or " : ", ")) + names[i];
    return text;
}

// The package takes each policy's one name; the older spellings some front-ends still
// accept are refused here, so that KdTree.policy always reads one way.
void check_policy_name(const std::string& policy) {
    if (names_a_policy(policy, Quorix::split_policy_types{})) return;
    throw py::value_error("policy must be " + quoted_policy_names(Quorix::split_policy_types{}) + ", got \"" + policy +
                          "\"");
}

}  // namespace

std::unique_ptr<tree_core> build_tree_core(const py::array& points, std::int64_t leaf_size, const std::string& policy,
                                           std::size_t threads, const py::object& origin) {
    const std::size_t dimension = checked_point_array(points, "points");
    const std::vector<double> shift = checked_origin(origin, dimension);
    if (leaf_size < 1) throw py::value_error("leaf_size must be at least 1, got " + std::to_string(leaf_size));
    check_policy_name(policy);
    Quorix::BuildOptions options;
    options.max_leaf_size = static_cast<std::size_t>(leaf_size);
    options.threads = threads;
    return Quorix::with_tree_type(
        dimension, policy, Quorix::tree_needs::sphere_search, [&](auto tree) -> std::unique_ptr<tree_core> {
            using Tree = typename decltype(tree)::type;
            if constexpr (Quorix::has_sphere_search<typename Tree::point_type, typename Tree::split_policy>) {
                return build_typed_tree_core<Tree>(points, dimension, shift, options);
            } else {
                throw std::logic_error("with_tree_type picked a tree type without the sphere search");
            }
        });
}

}  // namespace quorix_python
