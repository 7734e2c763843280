// Brute-force answers to compare the queries with.
#ifndef QUORIX_TESTS_SUPPORT_ORACLE_HPP
#define QUORIX_TESTS_SUPPORT_ORACLE_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/quorix.hpp>

namespace quorix_test {

inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

template <class P>
float coordinate_of(const P& p, std::uint64_t k) {
    return Quorix::detail::point_traits<P>::coordinates(p)[k];
}

// The order in which a complete depth-first walk reaches the points when it enters
// the first child first exactly when split_value >= query[split_dimension]. Points
// named twice appear twice.
template <class Tree>
std::vector<std::uint64_t> exact_walk_order(const Tree& tree, const typename Tree::point_type& query) {
    using Node = typename Tree::node_type;
    std::vector<std::uint64_t> order;
    std::vector<const Node*> pending{tree.root().position};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (node->first_child) {
            const bool first_near = node->split_value >= coordinate_of(query, node->split_dimension);
            pending.push_back(first_near ? node->second_child : node->first_child);
            pending.push_back(first_near ? node->first_child : node->second_child);
        } else {
            order.insert(order.end(), node->indices.begin(), node->indices.end());
        }
    }
    return order;
}

// What search_exact must return: every point strictly within max_distance, ordered
// by squared distance and, among equal ones, by walk order; the first n of them.
template <class Tree>
Quorix::Queries::neighborhood<typename Tree::point_type> brute_force_exact(
    const Tree& tree, const typename Tree::point_type& query, const Quorix::Queries::nclosest::options& options) {
    using P = typename Tree::point_type;
    const float r2 = options.max_distance * options.max_distance;
    Quorix::Queries::neighborhood<P> all;
    for (std::uint64_t i : exact_walk_order(tree, query)) {
        const float s = Quorix::distance_squared(query, tree.points[i]);
        if (s < r2) all.push_back({i, s, &tree.points[i]});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.squared_distance < b.squared_distance; });
    if (all.size() > options.n) all.resize(options.n);
    return all;
}

// Record by record: index, squared-distance bits and point address.
template <class P>
::testing::AssertionResult same_records(const Quorix::Queries::neighborhood<P>& expected,
                                        const Quorix::Queries::neighborhood<P>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "expected " << expected.size() << " records, got " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].index != actual[i].index ||
            bits(expected[i].squared_distance) != bits(actual[i].squared_distance) ||
            expected[i].point != actual[i].point)
            return ::testing::AssertionFailure()
                   << "record " << i << ": expected {" << expected[i].index << ", " << expected[i].squared_distance
                   << "}, got {" << actual[i].index << ", " << actual[i].squared_distance << "}";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quorix_test

#endif
