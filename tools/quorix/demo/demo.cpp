/*
 * Times exact, approximate, batch and sphere searches over one random 3-D cloud and checks them
 * against brute force or against each other. run_demo turns the policy name into a tree type and
 * demo_with does the rest: it draws the points, builds the tree and sends each search through
 * time_queries, except the batch, which brings its own threading. The exact results come first
 * because every recall figure is measured against them. A failed check ends the demo with an
 * exception after all lines are printed.
 */
#include "demo/demo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <quorix/detail/thread_runner.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

#include "demo/searcher.hpp"

namespace quorix_tools {
namespace {

using Quorix::vector3f;
namespace Queries = Quorix::Queries;

// Runs body(state, i) for i in [begin, end), split into one contiguous slice per
// state, the slices side by side on as many threads.
template <class State, class Body>
void run_parallel(std::vector<std::unique_ptr<State>>& states, std::size_t begin, std::size_t end, Body body) {
    // Must not be zero, as the slice bounds divide by it.
    const std::size_t slices = states.size();
    const std::size_t count = end - begin;
    // The body refers to locals of this call and callers read the states right after it, so all
    // slices have to be finished when it returns.
    Quorix::detail::run_parallel_tasks(slices, slices, [&](std::size_t s) {
        // Neighbouring slices share a bound, so no item is missed or done twice: 7 items over 3
        // states give [0,2), [2,4) and [4,7).
        const std::size_t first = begin + count * s / slices, last = begin + count * (s + 1) / slices;
        for (std::size_t i = first; i < last; ++i) body(*states[s], i);
    });
}

// Measures with the monotonic clock, so a change of the system time cannot distort a result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per query, the records one search found (for the first `kept` queries), for
// comparisons between the searches.
template <class P>
struct recorded {
    std::vector<Queries::neighborhood<P>> per_query;
    // Covers all queries, whereas per_query stops at the kept ones.
    std::size_t total = 0;
    double seconds = 0.0;
};

// Each thread searches into its own neighborhood, reused from query to query, so the
// timing measures the searches rather than the growth of a fresh vector per query.
template <class Tree>
recorded<typename Tree::point_type> time_queries(const Tree& tree,
                                                 const std::vector<typename Tree::point_type>& queries,
                                                 search_kind kind, const Queries::nclosest::options& options,
                                                 float radius, unsigned threads, std::size_t kept) {
    using P = typename Tree::point_type;
    struct state {
        state(const Tree& t, search_kind k, const Queries::nclosest::options& o, float r) : search(t, k, o, r) {}
        searcher<Tree> search;
        Queries::neighborhood<P> result;
        std::size_t total = 0;
    };
    // Each searcher refers to the tree, which must outlive these states.
    std::vector<std::unique_ptr<state>> states;
    for (unsigned t = 0; t < threads; ++t) states.push_back(std::make_unique<state>(tree, kind, options, radius));
    recorded<P> out;
    out.per_query.resize(std::min(kept, queries.size()));
    // The states are already built, so their construction stays out of the measured time.
    const auto start = std::chrono::steady_clock::now();
    run_parallel(states, 0, queries.size(), [&](state& st, std::size_t i) {
        st.result.clear();
        st.search(queries[i], st.result);
        st.total += st.result.size();
        // Safe without a lock: the vector is not resized any more and each i is handled by one
        // slice. The copy is part of the measured time.
        if (i < out.per_query.size()) out.per_query[i] = st.result;
    });
    out.seconds = seconds_since(start);
    for (const auto& st : states) out.total += st->total;
    return out;
}

// The time is raised to at least 1e-9 s, so a run too short for the clock does not divide by zero.
void print_rate(const char* what, std::size_t queries, double seconds, const std::string& note) {
    std::printf("  %-34s %7zu queries in %7.4f s  %10.0f queries/s  %s\n", what, queries, seconds,
                static_cast<double>(queries) / std::max(seconds, 1e-9), note.c_str());
}

// Every search gets the same queries, so the printed rates and recalls can be compared with each
// other.
template <class Tree>
void demo_with(const demo_settings& s) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    // The seed fixes the whole run for a given build; the queries are drawn after the cloud and so
    // also depend on its size.
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<P> cloud(s.points);
    for (P& p : cloud) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
    std::vector<P> queries(s.queries);
    for (P& p : queries) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
    // Has to be copied before the build below moves cloud away.
    const std::vector<P> points = cloud;  // for the upper-first tree further down
    std::printf("cloud: %zu uniform 3-D points in [0, 100)^3, %zu query points (seed %u), %u thread%s\n", s.points,
                s.queries, static_cast<unsigned>(s.seed), s.threads, s.threads == 1 ? "" : "s");

    const auto start = std::chrono::steady_clock::now();
    const Tree tree = Quorix::build_tree<Policy>(std::move(cloud), s.leaf_size);
    const double build_seconds = seconds_since(start);
    std::printf("  %-34s %.3f s (%zu nodes)\n",
                ("build (" + std::string(Quorix::split_policy_name<Policy>) + ", leaf size " +
                 std::to_string(s.leaf_size) + ")")
                    .c_str(),
                build_seconds, tree.owned_nodes().size());

    // Also passed to the sphere search, which is bounded by the radius argument.
    Queries::nclosest::options exact_options(s.k);
    const auto exact = time_queries(tree, queries, search_kind::exact, exact_options, 0.0f, s.threads, s.queries);

    // A few queries checked against a scan of every point.
    const std::size_t checked = std::min<std::size_t>(s.queries, 16);
    bool exact_ok = true;
    std::vector<float> all(tree.points.size());
    for (std::size_t q = 0; q < checked; ++q) {
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = Quorix::distance_squared(queries[q], tree.points[i]);
        // A cloud smaller than k can yield no more records than it has points: k = 8 with 5 points
        // expects 5.
        const std::size_t n = std::min<std::size_t>(s.k, all.size());
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
        if (exact.per_query[q].size() != n) exact_ok = false;
        // An exact comparison of distances, not of indices, because points equally far away may
        // swap ranks. After a size mismatch the loop is not entered, so no rank is out of range.
        for (std::size_t r = 0; exact_ok && r < n; ++r) exact_ok = exact.per_query[q][r].squared_distance == all[r];
    }
    print_rate(("exact k-NN (k = " + std::to_string(s.k) + ")").c_str(), s.queries, exact.seconds,
               std::string("brute-force check of ") + std::to_string(checked) + ": " + (exact_ok ? "ok" : "MISMATCH"));

    // With the exact search's options the approximate one must match it at each rank, for every
    // query and not just the checked ones.
    const auto approx =
        time_queries(tree, queries, search_kind::approximate, exact_options, 0.0f, s.threads, s.queries);
    bool same = true;
    for (std::size_t q = 0; q < s.queries && same; ++q) {
        same = approx.per_query[q].size() == exact.per_query[q].size();
        for (std::size_t r = 0; same && r < exact.per_query[q].size(); ++r)
            same = approx.per_query[q][r].squared_distance == exact.per_query[q][r].squared_distance;
    }
    print_rate("approximate k-NN (epsilon 0)", s.queries, approx.seconds,
               same ? "same distances as exact" : "DIFFERS from exact");

    Queries::nclosest::options loose(s.k);
    loose.epsilon = s.epsilon;
    const auto rough = time_queries(tree, queries, search_kind::approximate, loose, 0.0f, s.threads, s.queries);
    // Recall is the share of exact neighbours found again: 20 queries with k = 5 give a total of
    // 100, so 90 hits print as 0.9000. The total is raised to at least 1 to avoid 0/0.
    std::size_t hits = 0;
    for (std::size_t q = 0; q < s.queries; ++q)
        for (const auto& found : rough.per_query[q])
            for (const auto& truth : exact.per_query[q])
                if (found.index == truth.index) ++hits;
    char note[64];
    std::snprintf(note, sizeof note, "recall %.4f",
                  static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(exact.total, 1)));
    char label[64];
    std::snprintf(label, sizeof label, "approximate k-NN (epsilon %g)", static_cast<double>(s.epsilon));
    print_rate(label, s.queries, rough.seconds, note);

    // The approximate search descends into the child above the split first: on this tree,
    // built lower-first (the exact search's order), it starts every descent on the far
    // side. Two ways round it, with the same settings: the batch, which descends as an
    // upper-first tree would on any tree, and a tree built upper-first.
    std::printf(
        "  approximate search: upper side of a split first, the far side on this lower-first tree;\n"
        "  the batch (any tree) or a tree built with ChildOrder::upper_first start on the near side:\n");
    {
        const Queries::batch_nclosest<Tree> batch(tree);
        // The batch object is already made, so the time covers the search alone.
        const auto start_batch = std::chrono::steady_clock::now();
        const Queries::batch_nclosest_result rows = batch.search_approx(queries, loose, s.threads);
        const double batch_seconds = seconds_since(start_batch);
        std::size_t batch_hits = 0;
        // Only the first counts[q] entries of a query's row are read. The batch ran on the same
        // tree as the exact search, so its indices mean the same points.
        for (std::size_t q = 0; q < s.queries; ++q)
            for (std::uint64_t j = 0; j < rows.counts[q]; ++j)
                for (const auto& truth : exact.per_query[q])
                    if (rows.indices_of(q)[j] == truth.index) ++batch_hits;
        std::snprintf(note, sizeof note, "recall %.4f",
                      static_cast<double>(batch_hits) / static_cast<double>(std::max<std::size_t>(exact.total, 1)));
        std::snprintf(label, sizeof label, "  batch, this tree (epsilon %g)", static_cast<double>(s.epsilon));
        print_rate(label, s.queries, batch_seconds, note);
    }
    {
        Quorix::BuildOptions upper_first;
        upper_first.max_leaf_size = s.leaf_size;
        upper_first.child_order = Quorix::ChildOrder::upper_first;
        upper_first.threads = s.threads;
        // Built from the saved copy with the same policy and leaf size, so the child order is the
        // setting meant to differ. This build is not timed.
        const Tree upper = Quorix::build_tree<Policy>(points, upper_first);
        const auto found = time_queries(upper, queries, search_kind::approximate, loose, 0.0f, s.threads, s.queries);
        // Trees of their own order hold the points at other positions: compared by value.
        std::size_t upper_hits = 0;
        // A squared distance of zero means equal coordinates, which identifies a point in both
        // trees whatever its position.
        for (std::size_t q = 0; q < s.queries; ++q)
            for (const auto& record : found.per_query[q])
                for (const auto& truth : exact.per_query[q])
                    if (Quorix::distance_squared(*record.point, *truth.point) == 0.0f) ++upper_hits;
        std::snprintf(note, sizeof note, "recall %.4f",
                      static_cast<double>(upper_hits) / static_cast<double>(std::max<std::size_t>(exact.total, 1)));
        std::snprintf(label, sizeof label, "  upper-first tree (epsilon %g)", static_cast<double>(s.epsilon));
        print_rate(label, s.queries, found.seconds, note);
    }

    // Records are kept for the checked queries alone, but inside.total counts all, which the
    // average below needs.
    const auto inside = time_queries(tree, queries, search_kind::sphere, exact_options, s.radius, s.threads, checked);
    bool sphere_ok = true;
    const float squared_radius = s.radius * s.radius;
    for (std::size_t q = 0; q < checked && sphere_ok; ++q) {
        std::vector<std::uint64_t> expected, found;
        // The negated comparison includes the surface: at radius 2 a squared distance of 4 is
        // inside. Indices come out ascending, matching found once that is sorted.
        for (std::size_t i = 0; i < tree.points.size(); ++i)
            if (!(Quorix::distance_squared(queries[q], tree.points[i]) > squared_radius)) expected.push_back(i);
        for (const auto& record : inside.per_query[q]) found.push_back(record.index);
        std::sort(found.begin(), found.end());
        // Equal vectors mean that no point is missing, extra or reported twice.
        sphere_ok = found == expected;
    }
    std::snprintf(label, sizeof label, "sphere search (radius %g)", static_cast<double>(s.radius));
    std::snprintf(note, sizeof note, "%.1f inside on average; brute-force check of %zu: %s",
                  static_cast<double>(inside.total) / static_cast<double>(std::max<std::size_t>(s.queries, 1)), checked,
                  sphere_ok ? "ok" : "MISMATCH");
    print_rate(label, s.queries, inside.seconds, note);
    // Low recall is reported but is no failure; only the exact, epsilon 0 and sphere checks count.
    if (!exact_ok || !same || !sphere_ok) throw std::runtime_error("the demo's checks failed");
}

}  // namespace

// The policy text is read at once, so the pointer must not be null; empty text selects the
// library's default for three dimensions.
void run_demo(const demo_settings& s) {
    const std::string policy = *s.policy == '\0' ? Quorix::default_split_policy(3) : s.policy;
    // Sphere search is requested because demo_with runs one on the chosen tree. The lambda
    // receives a tag whose type member is the tree type.
    Quorix::with_tree_type(3, policy, Quorix::tree_needs::sphere_search, [&](auto tree) {
        using Tree = typename decltype(tree)::type;
        // The demo's cloud is 3-D: other point types are never chosen.
        if constexpr (std::is_same<typename Tree::point_type, vector3f>::value) demo_with<Tree>(s);
    });
}

}  // namespace quorix_tools
