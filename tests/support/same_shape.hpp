// Node-by-node comparison of two trees' blocks: the same nodes in the same order,
// linked the same way, with the same splits and boxes bit for bit, and (unless told
// otherwise) the same index lists.
#ifndef QUORIX_TESTS_SUPPORT_SAME_SHAPE_HPP
#define QUORIX_TESTS_SUPPORT_SAME_SHAPE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>

namespace quorix_test {

// The same coordinates bit for bit (a point's padding floats are not compared).
template <class P>
bool same_corner(const P& a, const P& b) {
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t dimension = traits::dimension(a);
    return dimension == traits::dimension(b) &&
           (dimension == 0 ||
            std::memcmp(traits::coordinates(a), traits::coordinates(b), dimension * sizeof(float)) == 0);
}

enum class Indices { compared, ignored };

// Compares the owned blocks of `expected` and `actual`; links are compared by position
// in the block.
template <class Tree>
::testing::AssertionResult same_shape(const Tree& expected, const Tree& actual, Indices indices = Indices::compared) {
    using Node = typename Tree::node_type;
    const auto& a = expected.owned_nodes();
    const auto& b = actual.owned_nodes();
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "expected " << a.size() << " nodes, got " << b.size();
    if (expected.header != a.data() || actual.header != b.data())
        return ::testing::AssertionFailure() << "the header is not the first node of its block";
    auto position = [](const std::vector<Node>& block, const Node* link) -> std::ptrdiff_t {
        return link == nullptr ? -1 : link - block.data();
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Node& x = a[i];
        const Node& y = b[i];
        auto failure = [&]() { return ::testing::AssertionFailure() << "node " << i << ": "; };
        if (position(a, x.first_child) != position(b, y.first_child) ||
            position(a, x.second_child) != position(b, y.second_child))
            return failure() << "children at " << position(a, x.first_child) << ", " << position(a, x.second_child)
                             << " expected, got " << position(b, y.first_child) << ", " << position(b, y.second_child);
        if (x.split_dimension != y.split_dimension) return failure() << "split dimension differs";
        std::uint32_t vx, vy;
        std::memcpy(&vx, &x.split_value, sizeof vx);
        std::memcpy(&vy, &y.split_value, sizeof vy);
        if (vx != vy) return failure() << "split value " << x.split_value << " expected, got " << y.split_value;
        if (!same_corner(x.box.lower, y.box.lower) || !same_corner(x.box.upper, y.box.upper))
            return failure() << "box differs";
        if (x.indices.size() != y.indices.size())
            return failure() << x.indices.size() << " indices expected, got " << y.indices.size();
        if (indices == Indices::compared && x.indices != y.indices) return failure() << "index list differs";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quorix_test

#endif
