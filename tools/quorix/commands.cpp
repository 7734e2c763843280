/*
 * Answers nearest-neighbour, approximate and sphere queries over a point cloud as CSV rows, and
 * runs a timing demo on random points that checks its own results. The query path reads the
 * clouds, turns the run-time dimension and split policy into compile-time types through
 * with_tree_type, then builds the tree and answers in blocks. Both paths search through searcher
 * objects, one per thread, driven by run_parallel. The threads share the finished tree, which must
 * stay alive and unchanged while searchers refer to it.
 */
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <quorix/queries/inside_volume.hpp>
#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

#include "csv_writer.hpp"
#include "point_cloud.hpp"
#include "progress.hpp"

namespace quorix_tools {
namespace {

using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::vectorNf;
namespace Queries = Quorix::Queries;

// Carries a type as an empty value into a generic lambda, which gets it back with typename
// decltype(tag)::type.
template <class T>
struct type_tag {
    using type = T;
};

// ---------------------------------------------------------------- points

// Point i of a cloud as a point of type P; a 2-D cloud read into 3-D points gets z = 0.
template <class P>
P make_point(const float* c, std::size_t dimension);

template <>
vector2f make_point<vector2f>(const float* c, std::size_t) {
    // The dimension is ignored, so c must hold at least two floats.
    return vector2f(c[0], c[1]);
}
template <>
vector3f make_point<vector3f>(const float* c, std::size_t dimension) {
    // A 2-D point has no c[2] of its own, so the dimension is tested before that element is read.
    return vector3f(c[0], c[1], dimension > 2 ? c[2] : 0.0f);
}
template <>
vectorNf make_point<vectorNf>(const float* c, std::size_t dimension) {
    vectorNf p(dimension);
    for (std::size_t k = 0; k < dimension; ++k) p[k] = c[k];
    return p;
}

template <class P>
std::vector<P> to_points(const point_cloud& cloud) {
    std::vector<P> points;
    points.reserve(cloud.size());
    for (std::size_t i = 0; i < cloud.size(); ++i) points.push_back(make_point<P>(cloud.point(i), cloud.dimension));
    return points;
}

// 2-D and 3-D clouds use the four-float points, every other dimension the N-D vector.
// A tree type without a volume query handle in the library (see quorix/tree_types.hpp)
// has its sphere searches done on 3-D points with z = 0 instead, which gives the same
// tree shape and bit-identical squared distances (adding 0 changes no sum).
template <class Fn>
void with_tree_type(std::size_t dimension, split_policy policy, bool need_volume_handle, Fn&& fn) {
    // The tests inside are plain run-time ifs, so fn is compiled for all three point types under
    // each of the three policies, and it must be valid for every one of those pairs.
    auto with_point = [&](auto policy_tag) {
        using Policy = typename decltype(policy_tag)::type;
        // For example, a sphere search over a 2-D cloud uses vector2f if the policy has a handle
        // for it and vector3f otherwise, while a k-NN search over the same cloud stays with
        // vector2f. Dimension 1 falls through to vectorNf.
        if (dimension == 2 && (!need_volume_handle || Quorix::has_volume_handle<vector2f, Policy>))
            fn(type_tag<vector2f>{}, policy_tag);
        else if (dimension == 2 || dimension == 3)
            fn(type_tag<vector3f>{}, policy_tag);
        else
            fn(type_tag<vectorNf>{}, policy_tag);
    };
    // Resolved before the switch, so by_dimension no longer occurs there: dimension 3 gives
    // balanced, dimension 4 gives variance.
    if (policy == split_policy::by_dimension) policy = dimension > 3 ? split_policy::variance : split_policy::balanced;
    switch (policy) {
        case split_policy::by_dimension:
        case split_policy::balanced: with_point(type_tag<Quorix::BalancedSplitPolicy>{}); break;
        case split_policy::approximate: with_point(type_tag<Quorix::ApproximateBalancedSplitPolicy>{}); break;
        case split_policy::variance: with_point(type_tag<Quorix::BalancedHighestVarianceSplitPolicy>{}); break;
    }
}

// Names by_dimension as balanced, which agrees with with_tree_type for up to three dimensions; the
// caller is the demo, whose points are 3-D.
const char* policy_name(split_policy policy) {
    switch (policy) {
        case split_policy::by_dimension:
        case split_policy::balanced: return "balanced";
        case split_policy::approximate: return "approximate";
        case split_policy::variance: return "variance";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

// ---------------------------------------------------------------- searching

template <class Tree>
constexpr bool has_volume_handle = Quorix::has_volume_handle<typename Tree::point_type, typename Tree::split_policy>;

// Stands in for the volume handle where the library has none. Its constructor takes any tree, so
// searcher can initialise volume_ the same way in both cases.
struct no_volume_handle {
    template <class Tree>
    explicit no_volume_handle(const Tree&) {}
};

// One thread's means of answering queries: its own traversal stack and its own
// volume handle, so that threads share nothing but the tree.
template <class Tree>
class searcher {
public:
    using point_type = typename Tree::point_type;

    // Keeps a reference to the tree, not a copy, so the tree must outlive the searcher; the
    // options are copied.
    searcher(const Tree& tree, query_kind kind, const Queries::nclosest::options& options, float radius)
        : tree_(tree), kind_(kind), options_(options), radius_(radius), volume_(tree) {}

    // Callers clear result before each call. The sphere case measures every record it finds in
    // there, so leftovers from an earlier query would be given distances to this one.
    void operator()(const point_type& query, Queries::neighborhood<point_type>& result) {
        switch (kind_) {
            case query_kind::knn: Queries::nclosest::search_exact(tree_, query, options_, result, stack_); return;
            case query_kind::approx: Queries::nclosest::search_approx(tree_, query, options_, result); return;
            case query_kind::radius:
                // if constexpr drops the call for trees whose volume_ is the placeholder, which
                // has no search method; result then stays as it came in. For this reason
                // run_queries asks with_tree_type for a handle when the kind is radius.
                if constexpr (has_volume_handle<Tree>) {
                    volume_.search(Tessary::Solids::Sphere<point_type>(query, radius_), result);
                    // The sphere search records no distances: measure them for the output.
                    for (auto& record : result)
                        record.squared_distance = Quorix::distance_squared(query, *record.point);
                }
                return;
        }
    }

private:
    const Tree& tree_;
    query_kind kind_;
    Queries::nclosest::options options_;
    float radius_;
    // Scratch space of the exact search, kept from query to query. Because of it one searcher must
    // not be used by two threads at once.
    Quorix::TraversalStack<point_type> stack_;
    // std::conditional only names inside_volume<Tree>; the template is not instantiated for a tree
    // that has no handle.
    typename std::conditional<has_volume_handle<Tree>, Queries::inside_volume<Tree>, no_volume_handle>::type volume_;
};

// Runs body(state, i) for i in [begin, end), split into one contiguous slice per
// state, each on its own thread (the first on the calling thread).
template <class State, class Body>
void run_parallel(std::vector<std::unique_ptr<State>>& states, std::size_t begin, std::size_t end, Body body) {
    // There must be at least one state: the slice bounds divide by this number and slices - 1 must
    // not wrap.
    const std::size_t slices = states.size();
    const std::size_t count = end - begin;
    // One slot per slice, so each thread records its failure without a lock.
    std::vector<std::exception_ptr> errors(slices);
    auto run_slice = [&](std::size_t s) {
        try {
            // Multiplying before dividing spreads the remainder and leaves no gap. Ten items from
            // 0 over four states give [0,2), [2,5), [5,7) and [7,10).
            const std::size_t first = begin + count * s / slices, last = begin + count * (s + 1) / slices;
            for (std::size_t i = first; i < last; ++i) body(*states[s], i);
        } catch (...) {
            // An exception that left a thread's function would end the program, so it is kept for
            // the calling thread. The failing slice stops at that item while the others run on.
            errors[s] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(slices - 1);
    try {
        for (std::size_t s = 1; s < slices; ++s) threads.emplace_back(run_slice, s);
    } catch (...) {
        // If a thread cannot be started, those already running use states, errors and body by
        // reference and must finish first; destroying a joinable std::thread would also call
        // std::terminate.
        for (std::thread& t : threads) t.join();
        throw;
    }
    // Cannot throw out of here, since run_slice catches everything, so the joins below are
    // reached.
    run_slice(0);
    for (std::thread& t : threads) t.join();
    // Looked at only after every join. If several slices failed, the one with the lowest number is
    // reported and the rest are dropped.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// What one slice needs to answer and format its queries. During a block it belongs to one thread;
// between blocks the calling thread empties its rows.
template <class Tree>
struct query_state {
    query_state(const Tree& tree, query_kind kind, const Queries::nclosest::options& options, float radius)
        : search(tree, kind, options, radius) {}

    searcher<Tree> search;
    Queries::neighborhood<typename Tree::point_type> result;
    csv_rows rows;
};

// Builds the tree, then alternates between a parallel step that searches and formats one block and
// a serial step that writes it. Without queries, the points of the cloud are searched for
// themselves.
template <class P, class Policy>
void answer(const query_settings& s, const point_cloud& cloud, const point_cloud* queries, output_file& out) {
    static_assert(Quorix::is_tree_type<P, Policy>, "the dispatch picked a tree type the library is not compiled for");
    using Tree = Quorix::KdTree<P, Policy>;
    // Declared outside the block so that it outlives the progress status, which ends with the
    // build.
    Tree tree;
    {
        progress status("building the tree", 0);
        // The approximate search descends into the first child when the query lies above
        // the split value, so its trees hold the upper side there.
        const Quorix::ChildOrder order =
            s.kind == query_kind::approx ? Quorix::ChildOrder::upper_first : Quorix::ChildOrder::lower_first;
        tree = Quorix::build_tree<Policy>(to_points<P>(cloud), s.leaf_size, order);
    }
    std::vector<P> query_points;
    if (queries) query_points = to_points<P>(*queries);
    // Query numbers in the output are positions in this vector.
    const std::vector<P>& points = queries ? query_points : tree.points;

    // No search returns more than the cloud holds, and the approximate search makes
    // room for n records up front.
    Queries::nclosest::options options(std::min<std::uint64_t>(s.k, tree.points.size()));
    // Without a limit in the settings the library's own default stays in force; a max_leaves of 0
    // below means the same.
    if (s.have_max_distance) options.max_distance = s.max_distance;
    options.epsilon = s.epsilon;
    if (s.max_leaves != 0) options.max_leaves = s.max_leaves;

    // Held by pointer, so each state keeps its address and need not be movable. They are made
    // after the tree has its final value, because each searcher refers to it.
    std::vector<std::unique_ptr<query_state<Tree>>> states;
    for (unsigned t = 0; t < s.threads; ++t)
        states.push_back(std::make_unique<query_state<Tree>>(tree, s.kind, options, s.radius));

    out.write(csv_rows::header());
    progress bar("answering queries", points.size());
    // Blocks bound the memory held by formatted rows; rows leave in query order.
    const std::size_t block = std::size_t{8192} * s.threads;
    for (std::size_t begin = 0; begin < points.size(); begin += block) {
        const std::size_t end = std::min(points.size(), begin + block);
        // i counts over all queries, not within the block, so it serves directly as the query
        // column.
        run_parallel(states, begin, end, [&](query_state<Tree>& state, std::size_t i) {
            state.result.clear();
            state.search(points[i], state.result);
            for (std::size_t rank = 0; rank < state.result.size(); ++rank)
                state.rows.add(i, rank, state.result[rank].index, state.result[rank].squared_distance);
        });
        // Slices are contiguous and ascending, so going through the states in order gives the rows
        // in query order. Clearing them keeps the next block from writing them again.
        for (auto& state : states) {
            out.write(state->rows.text());
            state->rows.clear();
        }
        bar.update(end);
    }
}

}  // namespace

// Reads, checks, answers and commits in that order; an exception on the way skips the commit.
query_summary run_queries(const query_settings& s) {
    // Made first, so that an unwritable target fails before the long work.
    output_file out(s.output_path);
    point_cloud cloud, queries;
    {
        progress status("reading " + s.cloud_path, 0);
        cloud = read_cloud(s.cloud_path, s.reading);
        if (!s.queries_path.empty()) queries = read_cloud(s.queries_path, s.reading);
    }
    // Points are converted to the type chosen for the cloud, so a 3-D query against a 2-D cloud
    // could lose its z without notice.
    if (!s.queries_path.empty() && queries.dimension != cloud.dimension)
        throw input_error(s.queries_path, "",
                          "query points have " + std::to_string(queries.dimension) + " coordinates, the cloud " +
                              s.cloud_path + " has " + std::to_string(cloud.dimension));
    // The tags turn the run-time choice back into template arguments; a null queries pointer tells
    // answer to use the cloud itself.
    with_tree_type(cloud.dimension, s.policy, s.kind == query_kind::radius, [&](auto point_tag, auto policy_tag) {
        answer<typename decltype(point_tag)::type, typename decltype(policy_tag)::type>(
            s, cloud, s.queries_path.empty() ? nullptr : &queries, out);
    });
    out.commit();
    // When the cloud queries itself, both counts are its size.
    return {cloud.size(), s.queries_path.empty() ? cloud.size() : queries.size()};
}

// ---------------------------------------------------------------- the demo

namespace {

// steady_clock does not jump when the system time is set, so the difference is never negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per query, the records one search found (for the first `kept` queries), for
// comparisons between the searches.
template <class P>
struct recorded {
    std::vector<Queries::neighborhood<P>> per_query;
    // Counts the records of all queries, including those past the kept ones.
    std::size_t total = 0;
    double seconds = 0.0;
};

// Each thread searches into its own neighborhood, reused from query to query, so the
// timing measures the searches rather than the growth of a fresh vector per query.
template <class Tree>
recorded<typename Tree::point_type> time_queries(const Tree& tree,
                                                 const std::vector<typename Tree::point_type>& queries, query_kind kind,
                                                 const Queries::nclosest::options& options, float radius,
                                                 unsigned threads, std::size_t kept) {
    using P = typename Tree::point_type;
    struct state {
        state(const Tree& t, query_kind k, const Queries::nclosest::options& o, float r) : search(t, k, o, r) {}
        searcher<Tree> search;
        Queries::neighborhood<P> result;
        std::size_t total = 0;
    };
    std::vector<std::unique_ptr<state>> states;
    for (unsigned t = 0; t < threads; ++t) states.push_back(std::make_unique<state>(tree, kind, options, radius));
    recorded<P> out;
    out.per_query.resize(std::min(kept, queries.size()));
    // Started after the states exist, so building them is not timed, while starting and joining
    // the threads is.
    const auto start = std::chrono::steady_clock::now();
    run_parallel(states, 0, queries.size(), [&](state& st, std::size_t i) {
        st.result.clear();
        st.search(queries[i], st.result);
        st.total += st.result.size();
        // The vector has its final size already and each i belongs to one slice, so threads write
        // to different elements. Copying leaves st.result its own buffer for the next query.
        if (i < out.per_query.size()) out.per_query[i] = st.result;
    });
    out.seconds = seconds_since(start);
    // Each thread counted for itself; the sums are read here after all have joined.
    for (const auto& st : states) out.total += st->total;
    return out;
}

// The lower bound of 1e-9 s avoids dividing by zero; 1000 queries in 0.02 s print as 50000
// queries/s.
void print_rate(const char* what, std::size_t queries, double seconds, const std::string& note) {
    std::printf("  %-34s %7zu queries in %7.4f s  %10.0f queries/s  %s\n", what, queries, seconds,
                static_cast<double>(queries) / std::max(seconds, 1e-9), note.c_str());
}

// Runs each kind of search over the same tree and queries and prints one line for each. The exact
// results are checked by brute force first, then serve as the reference for the approximate ones.
template <class Policy>
void demo_with(const demo_settings& s) {
    using P = vector3f;
    using Tree = Quorix::KdTree<P, Policy>;
    // One generator feeds first the cloud and then the queries, so changing the number of points
    // also changes the queries drawn from the same seed.
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<P> cloud(s.points);
    for (P& p : cloud) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
    std::vector<P> queries(s.queries);
    for (P& p : queries) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
    std::printf("cloud: %zu uniform 3-D points in [0, 100)^3, %zu query points (seed %u), %u thread%s\n", s.points,
                s.queries, static_cast<unsigned>(s.seed), s.threads, s.threads == 1 ? "" : "s");

    const auto start = std::chrono::steady_clock::now();
    // cloud is moved from here on; the checks below read tree.points, the order that the records'
    // indices refer to.
    const Tree tree = Quorix::build_tree<Policy>(std::move(cloud), s.leaf_size);
    const double build_seconds = seconds_since(start);
    std::printf(
        "  %-34s %.3f s (%zu nodes)\n",
        ("build (" + std::string(policy_name(s.policy)) + ", leaf size " + std::to_string(s.leaf_size) + ")").c_str(),
        build_seconds, tree.owned_nodes().size());

    Queries::nclosest::options exact_options(s.k);
    const auto exact = time_queries(tree, queries, query_kind::knn, exact_options, 0.0f, s.threads, s.queries);

    // A few queries checked against a scan of every point.
    const std::size_t checked = std::min<std::size_t>(s.queries, 16);
    bool exact_ok = true;
    std::vector<float> all(tree.points.size());
    for (std::size_t q = 0; q < checked; ++q) {
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = Quorix::distance_squared(queries[q], tree.points[i]);
        // With k = 10 and a cloud of 4 points, exactly 4 records are expected.
        const std::size_t n = std::min<std::size_t>(s.k, all.size());
        // Puts the n smallest distances in ascending order at the front. It shuffles the rest,
        // which is harmless because all is refilled for each query.
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
        if (exact.per_query[q].size() != n) exact_ok = false;
        // Distances are compared rather than indices, since points at equal distance may come in
        // either order. A wrong size has already cleared exact_ok, so r stays within the records.
        for (std::size_t r = 0; exact_ok && r < n; ++r) exact_ok = exact.per_query[q][r].squared_distance == all[r];
    }
    print_rate(("exact k-NN (k = " + std::to_string(s.k) + ")").c_str(), s.queries, exact.seconds,
               std::string("brute-force check of ") + std::to_string(checked) + ": " + (exact_ok ? "ok" : "MISMATCH"));

    // Uses the same options as the exact search, so every query has to give equal distances rank
    // by rank.
    const auto approx = time_queries(tree, queries, query_kind::approx, exact_options, 0.0f, s.threads, s.queries);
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
    const auto rough = time_queries(tree, queries, query_kind::approx, loose, 0.0f, s.threads, s.queries);
    // Counts the exact neighbours that were found again. 950 hits against an exact total of 1000
    // print as recall 0.9500. Indices can be compared because both searches ran on one tree.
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

    // Keeps the records of the checked queries alone, as a sphere may hold many points; the total
    // for the average still covers all queries.
    const auto inside = time_queries(tree, queries, query_kind::radius, exact_options, s.radius, s.threads, checked);
    bool sphere_ok = true;
    const float squared_radius = s.radius * s.radius;
    for (std::size_t q = 0; q < checked && sphere_ok; ++q) {
        std::vector<std::uint64_t> expected, found;
        // Points exactly on the sphere count as inside: with radius 5, a squared distance of 25 is
        // expected. Going up in i leaves expected sorted, so only found needs sorting.
        for (std::size_t i = 0; i < tree.points.size(); ++i)
            if (!(Quorix::distance_squared(queries[q], tree.points[i]) > squared_radius)) expected.push_back(i);
        for (const auto& record : inside.per_query[q]) found.push_back(record.index);
        std::sort(found.begin(), found.end());
        sphere_ok = found == expected;
    }
    std::snprintf(label, sizeof label, "sphere search (radius %g)", static_cast<double>(s.radius));
    std::snprintf(note, sizeof note, "%.1f inside on average; brute-force check of %zu: %s",
                  static_cast<double>(inside.total) / static_cast<double>(std::max<std::size_t>(s.queries, 1)), checked,
                  sphere_ok ? "ok" : "MISMATCH");
    print_rate(label, s.queries, inside.seconds, note);
    // Thrown at the end, so that all result lines are printed even if an early check failed.
    if (!exact_ok || !same || !sphere_ok) throw std::runtime_error("the demo's checks failed");
}

}  // namespace

// Turns the policy into a template argument; the point type is fixed in demo_with.
void run_demo(const demo_settings& s) {
    switch (s.policy) {
        case split_policy::by_dimension:  // the demo's cloud is 3-D
        case split_policy::balanced: demo_with<Quorix::BalancedSplitPolicy>(s); break;
        case split_policy::approximate: demo_with<Quorix::ApproximateBalancedSplitPolicy>(s); break;
        case split_policy::variance: demo_with<Quorix::BalancedHighestVarianceSplitPolicy>(s); break;
    }
}

}  // namespace quorix_tools
