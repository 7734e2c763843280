// Approximate k-nearest search: trades accuracy for fewer leaves scanned, and shows
// how far each setting's answer is from the exact one.
//
// The approximate search descends first into the child on the query's side when the
// tree is built upper-first, which is what lets a small leaf budget or a positive
// epsilon find good neighbours early; the exact search gives the same results on
// either order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include <quorix/quorix.hpp>

int main() {
    using Point = Quorix::vector3f;
    using Policy = Quorix::BalancedSplitPolicy;
    using Quorix::Queries::nclosest;

    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<Point> cloud(200000);
    for (Point& p : cloud) p = Point(coordinate(rng), coordinate(rng), coordinate(rng));
    std::vector<Point> queries(1000);
    for (Point& q : queries) q = Point(coordinate(rng), coordinate(rng), coordinate(rng));

    const auto tree =
        Quorix::build_tree<Policy>(std::move(cloud), Quorix::default_max_leaf_size, Quorix::ChildOrder::upper_first);

    constexpr std::uint64_t k = 8;
    Quorix::Queries::neighborhood<Point> found;
    Quorix::TraversalStack<Point> stack;

    // The exact answer for every query: the k-th smallest squared distance.
    const nclosest::options exact(k);
    std::vector<float> exact_kth(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        found.clear();
        nclosest::search_exact(tree, queries[q], exact, found, stack);
        exact_kth[q] = found.back().squared_distance;
    }

    struct setting {
        float epsilon;
        std::uint64_t max_leaves;  // 0 for no budget
    };
    const setting settings[] = {{0.0f, 0}, {0.0f, 1}, {0.0f, 4}, {0.5f, 0}, {1.0f, 0}, {1.0f, 2}};
    std::printf("%-8s %-10s %-16s %s\n", "epsilon", "max_leaves", "same k-th", "worst k-th squared distance / exact");
    for (const setting& s : settings) {
        nclosest::options options(k);
        options.epsilon = s.epsilon;  // the k-th distance may be up to (1 + epsilon) times the true one
        if (s.max_leaves != 0) options.max_leaves = s.max_leaves;  // stop after this many leaves, once k are known
        std::size_t same = 0;
        double worst = 1.0;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            found.clear();
            nclosest::search_approx(tree, queries[q], options, found);
            const float kth = found.back().squared_distance;
            if (kth == exact_kth[q]) ++same;
            const double ratio = static_cast<double>(kth) / static_cast<double>(exact_kth[q]);
            if (ratio > worst) worst = ratio;
        }
        char budget[24] = "none";
        if (s.max_leaves != 0)
            std::snprintf(budget, sizeof budget, "%llu", static_cast<unsigned long long>(s.max_leaves));
        std::printf("%-8g %-10s %5zu / %-8zu %.4f\n", static_cast<double>(s.epsilon), budget, same, queries.size(),
                    worst);
    }
    return 0;
}
