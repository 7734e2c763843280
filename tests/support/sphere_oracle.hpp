// Brute-force answers for the sphere range search.
#ifndef QUORIX_TESTS_SUPPORT_SPHERE_ORACLE_HPP
#define QUORIX_TESTS_SUPPORT_SPHERE_ORACLE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quorix/quorix.hpp>

namespace quorix_test {

template <class P>
Tessary::Solids::Sphere<P> sphere_with_squared_radius(const P& centre, float squared_radius) {
    Tessary::Solids::Sphere<P> sphere;
    sphere.center = centre;
    sphere.radius = -7.0f;  // never read: a search that used it would go wrong
    sphere.squared_radius = squared_radius;
    return sphere;
}

// True when p is not beyond the sphere, measured as the search measures a leaf's
// points: the full sum for the four-float types, the bounded one for N-D points.
template <std::size_t N>
bool within(const Tessary::Solids::Sphere<Quorix::vector4f<N>>& s, const Quorix::vector4f<N>& p) {
    return !(Quorix::distance_squared(s.center, p) > s.squared_radius);
}
inline bool within(const Tessary::Solids::Sphere<Quorix::vectorNf>& s, const Quorix::vectorNf& p) {
    return !(Quorix::distance_squared_bounded(s.center, p, s.squared_radius) > s.squared_radius);
}

// The walk exactly as described: classify the root, then pop (node, flag); an inner
// node with the flag set classifies both children and pushes those that meet the
// sphere, first child first; one without pushes both unclassified; a leaf measures
// its points when flagged and takes them all when not.
template <class Tree>
Quorix::Queries::neighborhood<typename Tree::point_type> sphere_walk_oracle(
    const Tree& tree, const Tessary::Solids::Sphere<typename Tree::point_type>& sphere) {
    using P = typename Tree::point_type;
    using Node = typename Tree::node_type;
    Quorix::Queries::neighborhood<P> found;
    const P* points = tree.points.data();
    std::vector<std::pair<const Node*, bool>> pending;
    auto consider = [&](const Node* node) {
        std::int32_t contained = 0;
        if (Quorix::classify(sphere, node->box, contained)) pending.emplace_back(node, contained == 0);
    };
    // A tree without points finds nothing; its root box may have no coordinates.
    if (tree.points.empty()) return found;
    consider(tree.root().position);
    while (!pending.empty()) {
        const auto [node, partial] = pending.back();
        pending.pop_back();
        if (node->first_child) {
            if (partial) {
                consider(node->first_child);
                consider(node->second_child);
            } else {
                pending.emplace_back(node->first_child, false);
                pending.emplace_back(node->second_child, false);
            }
            continue;
        }
        for (const std::uint64_t i : node->indices)
            if (!partial || within(sphere, points[i])) found.push_back({i, 0.0f, points + i});
    }
    return found;
}

// Every point of the array whose full squared distance is not beyond the sphere,
// by index. Independent of the tree's shape and of classify.
template <class P>
std::vector<std::uint64_t> brute_force_inside(const std::vector<P>& points, const Tessary::Solids::Sphere<P>& sphere) {
    std::vector<std::uint64_t> inside;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!(Quorix::distance_squared(sphere.center, points[i]) > sphere.squared_radius)) inside.push_back(i);
    return inside;
}

template <class P>
std::vector<std::uint64_t> sorted_indices(const Quorix::Queries::neighborhood<P>& records, std::size_t from = 0) {
    std::vector<std::uint64_t> indices;
    for (std::size_t i = from; i < records.size(); ++i) indices.push_back(records[i].index);
    std::sort(indices.begin(), indices.end());
    return indices;
}

// Squared radii worth searching around `centre`: negative, zero, exactly the squared
// distance of some points (so those points lie on the surface) and beyond the cloud.
template <class P>
std::vector<float> interesting_squared_radii(const std::vector<P>& points, const P& centre) {
    std::vector<float> distances;
    for (const P& p : points) distances.push_back(Quorix::distance_squared(centre, p));
    std::sort(distances.begin(), distances.end());
    std::vector<float> radii{-1.0f, 0.0f};
    if (!distances.empty()) {
        const std::size_t n = distances.size();
        for (std::size_t rank : {std::size_t{1}, std::size_t{15}, n / 4, n / 2, n - 1})
            if (rank < n) radii.push_back(distances[rank]);
    }
    radii.push_back(1e30f);
    return radii;
}

}  // namespace quorix_test

#endif
