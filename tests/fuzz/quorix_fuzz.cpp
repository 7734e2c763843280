// libFuzzer target: turns its input into a small tree (made by build_tree, or laid out
// by hand with arbitrary splits and loose boxes), a few queries and their options, and
// checks the three queries against brute force and the tree against check_tree.
//
// The query bodies are compiled here from src/, so that the fuzzer's coverage and
// sanitizers see inside them; they are the same sources the shared library compiles.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <quorix/quorix.hpp>

#include <quorix/queries/search_approx.hpp>
#include <quorix/queries/search_exact.hpp>
#include <quorix/queries/sphere_search.hpp>
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"

namespace {

using namespace quorix_test;
using Quorix::Queries::inside_volume;
using Quorix::Queries::nclosest;
using Quorix::Queries::neighborhood;

[[noreturn]] void fail(const char* what, int line) {
    std::fprintf(stderr, "quorix_fuzz: check failed at line %d: %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(condition)                         \
    do {                                              \
        if (!(condition)) fail(#condition, __LINE__); \
    } while (0)

// Coordinates: small integer grids (ties and duplicates everywhere), halves, plain
// floats, or any finite float (overflowing squared distances).
float coordinate(FuzzedDataProvider& in, int mode) {
    switch (mode) {
        case 0: return static_cast<float>(in.ConsumeIntegralInRange<int>(0, 3));
        case 1: return 0.5f * static_cast<float>(in.ConsumeIntegralInRange<int>(-4, 4));
        case 2: return in.ConsumeFloatingPointInRange<float>(-1000.0f, 1000.0f);
        default: return in.ConsumeFloatingPoint<float>();
    }
}

template <class P>
P make_point(FuzzedDataProvider& in, int mode, std::size_t dimension) {
    std::vector<float> c(4, 0.0f);
    c.resize(std::max<std::size_t>(dimension, 4));
    for (std::size_t k = 0; k < dimension; ++k) c[k] = coordinate(in, mode);
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension) {
        P p;
        for (std::size_t k = 0; k < 4; ++k) p[k] = c[k];
        // Junk in the padding: no kernel may read it.
        if (dimension < 4) p[3] = static_cast<float>(in.ConsumeIntegral<std::int8_t>());
        return p;
    } else {
        P p(dimension);
        for (std::size_t k = 0; k < dimension; ++k) p[k] = c[k];
        return p;
    }
}

// A hand-made layout over `indices`: arbitrary split dimensions and values, children
// that need not follow the split, empty leaves, and boxes that may be looser than
// their points. Returns the node's position in `nodes`.
template <class P>
std::size_t lay_out(FuzzedDataProvider& in, const std::vector<P>& points, std::vector<std::uint64_t> indices,
                    std::size_t dimension, std::size_t depth, std::vector<Quorix::KdTreeNode<P>>& nodes,
                    std::vector<std::pair<std::size_t, std::size_t>>& links, bool must_be_leaf = false) {
    using traits = Quorix::detail::point_traits<P>;
    const std::size_t at = nodes.size();
    nodes.emplace_back();
    links.emplace_back(0, 0);

    // The box: tight around the points, then widened a little on either side.
    P lower = indices.empty() ? (points.empty() ? make_point<P>(in, 0, dimension) : points[0]) : points[indices[0]];
    P upper = lower;
    for (const std::uint64_t i : indices) {
        const float* c = traits::coordinates(points[i]);
        for (std::size_t k = 0; k < dimension; ++k) {
            traits::coordinates(lower)[k] = std::min(traits::coordinates(lower)[k], c[k]);
            traits::coordinates(upper)[k] = std::max(traits::coordinates(upper)[k], c[k]);
        }
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        for (std::size_t k = 0; k < dimension; ++k) {
            traits::coordinates(lower)[k] -= static_cast<float>(in.ConsumeIntegralInRange<int>(0, 2));
            traits::coordinates(upper)[k] += static_cast<float>(in.ConsumeIntegralInRange<int>(0, 2));
        }
    nodes[at].box.lower = lower;
    nodes[at].box.upper = upper;

    const bool leaf = depth > 10 || indices.size() <= 1 ? in.ConsumeIntegralInRange<int>(0, 3) != 0
                                                        : in.ConsumeIntegralInRange<int>(0, 4) == 0;
    if (leaf || must_be_leaf || in.remaining_bytes() == 0) {
        nodes[at].indices = std::move(indices);
        return at;
    }
    nodes[at].split_dimension = in.ConsumeIntegralInRange<std::size_t>(0, dimension - 1);
    nodes[at].split_value = coordinate(in, in.ConsumeIntegralInRange<int>(0, 1));
    // Mostly a real split on that coordinate; sometimes any partition at all.
    std::vector<std::uint64_t> first, second;
    const bool honest = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    for (const std::uint64_t i : indices) {
        const bool goes_first = honest
                                    ? traits::coordinates(points[i])[nodes[at].split_dimension] <= nodes[at].split_value
                                    : in.ConsumeBool();
        (goes_first ? first : second).push_back(i);
    }
    const std::size_t a = lay_out(in, points, std::move(first), dimension, depth + 1, nodes, links);
    const std::size_t b = lay_out(in, points, std::move(second), dimension, depth + 1, nodes, links);
    links[at] = {a, b};
    return at;
}

template <class P, class Policy>
Quorix::KdTree<P, Policy> hand_made(FuzzedDataProvider& in, std::vector<P> points, std::size_t dimension) {
    std::vector<std::uint64_t> indices(points.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    // Leaves list their points in any order.
    for (std::size_t i = indices.size(); i > 1; --i)
        std::swap(indices[i - 1], indices[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);

    std::vector<Quorix::KdTreeNode<P>> nodes;
    std::vector<std::pair<std::size_t, std::size_t>> links;
    // The header is the root only when it has no child: then it is the one leaf.
    const bool header_is_root = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    if (!header_is_root) {
        nodes.emplace_back();  // the header: a link to the root only
        links.emplace_back(0, 0);
    }
    lay_out(in, points, std::move(indices), dimension, 0, nodes, links, header_is_root);
    if (!header_is_root) nodes[0].box = nodes[1].box;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (links[i].first == 0 && links[i].second == 0) continue;
        nodes[i].first_child = &nodes[links[i].first];
        nodes[i].second_child = &nodes[links[i].second];
    }
    if (!header_is_root) {
        nodes[0].first_child = &nodes[1];
        nodes[0].second_child = nullptr;
    }
    Quorix::KdTree<P, Policy> tree;
    tree.points = std::move(points);
    tree.adopt_nodes(std::move(nodes));
    return tree;
}

float any_radius(FuzzedDataProvider& in, int mode) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return 0.0f;
        case 1: return -coordinate(in, 0);
        case 2: return std::numeric_limits<float>::infinity();
        case 3: return 1e30f;
        case 4: return std::sqrt(std::numeric_limits<float>::max());
        default: return coordinate(in, mode);
    }
}

template <class P>
bool valid_record(const Quorix::Queries::neighbor<P>& r, const std::vector<P>& points, const P& query) {
    return r.index < points.size() && r.point == &points[r.index] &&
           bits(r.squared_distance) == bits(Quorix::distance_squared(query, points[r.index]));
}

template <class Tree>
void check_queries(FuzzedDataProvider& in, const Tree& tree, int mode, std::size_t dimension) {
    using P = typename Tree::point_type;
    Quorix::check_tree(tree);  // both makers give valid trees: a throw ends the run as a finding

    const Quorix::Queries::neighbor<P> earlier{99, -1.0f, nullptr};
    inside_volume<Tree> handle(tree);
    Quorix::TraversalStack<P> stack;
    for (int round = in.ConsumeIntegralInRange<int>(1, 4); round > 0 && in.remaining_bytes() > 0; --round) {
        const P query = !tree.points.empty() && in.ConsumeBool()
                            ? tree.points[in.ConsumeIntegralInRange<std::size_t>(0, tree.points.size() - 1)]
                            : make_point<P>(in, mode, dimension);
        nclosest::options options(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 12)
                                                   : in.ConsumeIntegral<std::uint64_t>());
        if (in.ConsumeBool()) options.max_distance = any_radius(in, mode);
        const float r2 = options.max_distance * options.max_distance;

        // Exact: exactly the oracle's records, ties in walk order, behind the earlier ones.
        const neighborhood<P> expected = brute_force_exact(tree, query, options);
        neighborhood<P> found{earlier};
        nclosest::search_exact(tree, query, options, found, stack);
        FUZZ_CHECK(stack.empty());
        FUZZ_CHECK(found.size() == expected.size() + 1 && found[0].index == earlier.index);
        FUZZ_CHECK(same_records(expected, neighborhood<P>(found.begin() + 1, found.end())));

        // Approximate: valid sorted records; with no budget and epsilon <= 0 the same
        // squared distances as the exact search, with epsilon > 0 as many and a last
        // one within (1 + epsilon) of the true one.
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: options.epsilon = 0.0f; break;
            case 1: options.epsilon = -0.5f; break;
            case 2: options.epsilon = 0.5f; break;
            default: options.epsilon = static_cast<float>(in.ConsumeIntegralInRange<int>(0, 20)); break;
        }
        const bool budget = in.ConsumeBool();
        if (budget) options.max_leaves = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
        // An n beyond any vector's size is refused before anything is read; a
        // merely huge one would only exhaust memory, so it is not tried.
        if (options.n > (std::uint64_t{1} << 20)) {
            neighborhood<P> none{earlier};
            if (options.n > none.max_size()) {
                bool refused = false;
                try {
                    nclosest::search_approx(tree, query, options, none);
                } catch (const std::length_error& e) {
                    refused = std::string(e.what()) == "vector<T> too long";
                }
                FUZZ_CHECK(refused);
                FUZZ_CHECK(none.size() == 1 && none[0].index == earlier.index);
            }
            options.n = in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
        }
        const neighborhood<P> exact = brute_force_exact(tree, query, options);
        neighborhood<P> approx{earlier};
        nclosest::search_approx(tree, query, options, approx);
        FUZZ_CHECK(approx.size() >= 1 && approx[0].index == earlier.index);
        FUZZ_CHECK(approx.size() - 1 <= options.n);
        std::set<std::uint64_t> seen;
        for (std::size_t i = 1; i < approx.size(); ++i) {
            FUZZ_CHECK(valid_record(approx[i], tree.points, query));
            FUZZ_CHECK(approx[i].squared_distance < r2);
            FUZZ_CHECK(seen.insert(approx[i].index).second);
            if (i > 1) FUZZ_CHECK(approx[i - 1].squared_distance <= approx[i].squared_distance);
        }
        if (!budget) {
            FUZZ_CHECK(approx.size() - 1 == exact.size());
            if (options.epsilon <= 0.0f) {
                for (std::size_t i = 0; i < exact.size(); ++i)
                    FUZZ_CHECK(bits(exact[i].squared_distance) == bits(approx[i + 1].squared_distance));
            } else if (!exact.empty()) {
                const double bound = (1.0 + static_cast<double>(options.epsilon)) *
                                     static_cast<double>(exact.back().squared_distance) * (1.0 + 1e-6);
                FUZZ_CHECK(static_cast<double>(approx.back().squared_distance) <= bound ||
                           std::isinf(approx.back().squared_distance));
            }
        }

        // Sphere: the walk oracle's records in its order, and the brute-force set.
        auto sphere = sphere_with_squared_radius(query, 0.0f);
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: sphere.squared_radius = -static_cast<float>(in.ConsumeIntegralInRange<int>(0, 4)); break;
            case 1: sphere.squared_radius = std::numeric_limits<float>::infinity(); break;
            case 2: sphere.squared_radius = std::numeric_limits<float>::max(); break;
            default: sphere.squared_radius = std::fabs(coordinate(in, mode)); break;
        }
        neighborhood<P> inside{earlier};
        handle.search(sphere, inside);
        FUZZ_CHECK(handle.ws->stack.empty());
        FUZZ_CHECK(inside.size() >= 1 && inside[0].index == earlier.index);
        FUZZ_CHECK(same_records(sphere_walk_oracle(tree, sphere), neighborhood<P>(inside.begin() + 1, inside.end())));
        const std::vector<std::uint64_t> in_sphere = brute_force_inside(tree.points, sphere);
        if (sorted_indices(inside, 1) != in_sphere) {
            using traits = Quorix::detail::point_traits<P>;
            std::fprintf(stderr, "squared radius %a, centre", static_cast<double>(sphere.squared_radius));
            for (std::size_t k = 0; k < dimension; ++k)
                std::fprintf(stderr, " %a", static_cast<double>(traits::coordinates(sphere.center)[k]));
            std::fprintf(stderr, "\nfound:");
            for (const std::uint64_t i : sorted_indices(inside, 1))
                std::fprintf(stderr, " %llu", static_cast<unsigned long long>(i));
            std::fprintf(stderr, "\ninside:");
            for (const std::uint64_t i : in_sphere) std::fprintf(stderr, " %llu", static_cast<unsigned long long>(i));
            std::fprintf(stderr, "\n");
            for (std::size_t i = 0; i < tree.points.size(); ++i) {
                std::fprintf(stderr, "point %zu:", i);
                for (std::size_t k = 0; k < dimension; ++k)
                    std::fprintf(stderr, " %a", static_cast<double>(traits::coordinates(tree.points[i])[k]));
                std::fprintf(stderr, "  distance %a\n",
                             static_cast<double>(Quorix::distance_squared(sphere.center, tree.points[i])));
            }
            fail("the sphere search differs from brute force", __LINE__);
        }
    }
}

template <class P>
void run(FuzzedDataProvider& in) {
    std::size_t dimension;
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        dimension = P::size();
    else
        dimension = in.ConsumeIntegralInRange<std::size_t>(1, 5);
    const int mode = in.ConsumeIntegralInRange<int>(0, 3);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    std::vector<P> points;
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
        points.push_back(make_point<P>(in, mode, dimension));

    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const std::size_t leaf = in.ConsumeIntegralInRange<std::size_t>(1, 9);
            check_queries(in, Quorix::build_tree<Quorix::BalancedSplitPolicy>(std::move(points), leaf), mode,
                          dimension);
            break;
        }
        case 1: {
            const std::size_t leaf = in.ConsumeIntegralInRange<std::size_t>(1, 9);
            check_queries(in, Quorix::build_tree<Quorix::ApproximateBalancedSplitPolicy>(std::move(points), leaf), mode,
                          dimension);
            break;
        }
        case 2: {
            const std::size_t leaf = in.ConsumeIntegralInRange<std::size_t>(1, 9);
            check_queries(in, Quorix::build_tree<Quorix::BalancedHighestVarianceSplitPolicy>(std::move(points), leaf),
                          mode, dimension);
            break;
        }
        default:
            // An empty hand-made tree still needs a box of the right dimension.
            check_queries(in, hand_made<P, Quorix::BalancedSplitPolicy>(in, std::move(points), dimension), mode,
                          dimension);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: run<Quorix::vector2f>(in); break;
        case 1: run<Quorix::vector3f>(in); break;
        default: run<Quorix::vectorNf>(in); break;
    }
    return 0;
}
