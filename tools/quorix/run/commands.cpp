#include "run/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <quorix/detail/thread_runner.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/inside_volume.hpp>
#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

#include "read/read_cloud.hpp"
#include "run/cloud_points.hpp"
#include "run/memory_settings.hpp"
#include "run/ordered_pipeline.hpp"
#include "run/progress.hpp"
#include "run/row_finders.hpp"
#include "write/output_file.hpp"
#include "write/result_writer.hpp"

namespace quorix_tools {
namespace {

using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::vectorNf;
namespace Queries = Quorix::Queries;

// ---------------------------------------------------------------- searching (the demo)

template <class Tree>
constexpr bool has_sphere_search = Quorix::has_sphere_search<typename Tree::point_type, typename Tree::split_policy>;

struct no_sphere_search {
    template <class Tree>
    explicit no_sphere_search(const Tree&) {}
};

// One thread's means of answering queries: its own traversal stack and its own
// volume handle, so that threads share nothing but the tree.
template <class Tree>
class searcher {
public:
    using point_type = typename Tree::point_type;

    searcher(const Tree& tree, query_kind kind, const Queries::nclosest::options& options, float radius)
        : tree_(tree), kind_(kind), options_(options), radius_(radius), volume_(tree) {}

    void operator()(const point_type& query, Queries::neighborhood<point_type>& result) {
        switch (kind_) {
            case query_kind::knn: Queries::nclosest::search_exact(tree_, query, options_, result, stack_); return;
            case query_kind::approx: Queries::nclosest::search_approx(tree_, query, options_, result); return;
            case query_kind::radius:
                if constexpr (has_sphere_search<Tree>) {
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
    Quorix::TraversalStack<point_type> stack_;
    typename std::conditional<has_sphere_search<Tree>, Queries::inside_volume<Tree>, no_sphere_search>::type volume_;
};

// Runs body(state, i) for i in [begin, end), split into one contiguous slice per
// state, the slices side by side on as many threads.
template <class State, class Body>
void run_parallel(std::vector<std::unique_ptr<State>>& states, std::size_t begin, std::size_t end, Body body) {
    const std::size_t slices = states.size();
    const std::size_t count = end - begin;
    Quorix::detail::run_parallel_tasks(slices, slices, [&](std::size_t s) {
        const std::size_t first = begin + count * s / slices, last = begin + count * (s + 1) / slices;
        for (std::size_t i = first; i < last; ++i) body(*states[s], i);
    });
}

// ---------------------------------------------------------------- answering

// Rows in flight (searched or formatted, not yet written) stay below this many
// records, whatever the thread count: each chunk gets a share of it.
constexpr std::uint64_t records_in_flight = std::uint64_t{1} << 18;
// The records a sphere search is assumed to find per query, to size its chunks.
constexpr std::uint64_t assumed_sphere_records = 32;
constexpr std::size_t largest_chunk = 65536;

// Answers queries [0, query_count) with `find` in chunks on `threads` workers, each
// of which also formats its chunk, while this thread writes the chunks in order.
template <class Finder>
void write_answers(const Finder& find, result_writer& writer, std::size_t query_count, std::uint64_t records_per_query,
                   unsigned threads) {
    // A worker per thread, and as many chunks again done and waiting to be written,
    // so the workers need not wait while one chunk is written; one more is written.
    const std::size_t window = 2 * std::size_t{threads} + 1;
    const std::uint64_t share = records_in_flight / (window * std::max<std::uint64_t>(records_per_query, 1));
    const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, largest_chunk));
    const std::size_t chunks = query_count / chunk + (query_count % chunk != 0);
    progress bar("answering queries", query_count);
    run_ordered_pipeline<encoded_rows>(
        chunks, threads, window,
        [&](std::size_t c, encoded_rows& encoded) {
            found_rows rows;
            find(c * chunk, std::min(query_count, (c + 1) * chunk), rows);
            writer.encode(rows, encoded);
        },
        [&](std::size_t c, encoded_rows& encoded) {
            writer.write(encoded);
            bar.update(std::min(query_count, (c + 1) * chunk));
        });
    writer.finish();
}

// `queries` is `cloud` itself for a self-query; otherwise the cloud's coordinates are
// released once the tree holds them.
template <class Tree>
void answer(const query_settings& s, point_cloud& cloud, const point_cloud& queries, output_file& out) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    Quorix::LeafOrderedTree<P, Policy> ordered;
    {
        progress status("building the tree", 0);
        Quorix::BuildOptions build;
        build.max_leaf_size = s.leaf_size;
        // The approximate search descends into the first child when the query lies above
        // the split value, so its trees hold the upper side there.
        build.child_order =
            s.kind == query_kind::approx ? Quorix::ChildOrder::upper_first : Quorix::ChildOrder::lower_first;
        build.threads = s.threads;
        std::vector<P> points = to_points<P>(cloud);
        if (&queries != &cloud) cloud = point_cloud();
        ordered = Quorix::build_leaf_ordered_tree<Policy>(std::move(points), build);
    }
    const std::uint64_t size = ordered.tree.points.size();

    result_shape shape;
    shape.query_count = queries.size();
    shape.point_count = size;
    if (s.kind != query_kind::radius) {
        shape.fixed_width = true;
        // No search returns more than the cloud holds, nor, leaving itself out, more
        // than the others.
        shape.row_width = std::min<std::uint64_t>(s.k, s.exclude_self && size > 0 ? size - 1 : size);
    }
    const std::unique_ptr<result_writer> writer =
        make_result_writer(output_format_of(s.output_path), out, s.output_path, shape);

    if (s.kind == query_kind::radius) {
        if constexpr (has_sphere_search<Tree>) {
            const sphere_finder<P, Policy> find(ordered, queries, s.radius, s.exclude_self, s.sort_by_distance);
            write_answers(find, *writer, queries.size(), assumed_sphere_records, s.threads);
        }
        return;
    }
    Queries::nclosest::options options(s.exclude_self ? std::min(shape.row_width + 1, size) : shape.row_width);
    if (s.have_max_distance) options.max_distance = s.max_distance;
    options.epsilon = s.epsilon;
    if (s.max_leaves != 0) options.max_leaves = s.max_leaves;
    const nearest_finder<P, Policy> find(ordered, queries, options, s.kind == query_kind::approx, s.exclude_self,
                                         shape.row_width);
    write_answers(find, *writer, queries.size(), shape.row_width, s.threads);
}

}  // namespace

query_summary run_queries(const query_settings& s) {
    // Room for the cloud and its tree on huge pages, for clouds of a few million points.
    tune_memory(std::size_t{256} << 20);
    if (s.exclude_self && !s.queries_path.empty())
        throw usage_error("--exclude-self applies to self-queries: drop --queries, or keep the query's own point");
    // Made first, so that an unwritable target fails before the long work.
    output_file out(s.output_path);
    point_cloud cloud, queries;
    {
        progress status("reading " + s.cloud_path, 0);
        cloud = read_cloud(s.cloud_path, s.reading);
        if (!s.queries_path.empty()) queries = read_cloud(s.queries_path, s.reading);
    }
    if (!s.queries_path.empty() && queries.dimension != cloud.dimension)
        throw input_error(s.queries_path, "",
                          "query points have " + std::to_string(queries.dimension) + " coordinates, the cloud " +
                              s.cloud_path + " has " + std::to_string(cloud.dimension));
    const std::string policy = s.policy.empty() ? Quorix::default_split_policy(cloud.dimension) : s.policy;
    const Quorix::tree_needs needs =
        s.kind == query_kind::radius ? Quorix::tree_needs::sphere_search : Quorix::tree_needs::nearest;
    Quorix::with_tree_type(cloud.dimension, policy, needs, [&](auto tree) {
        answer<typename decltype(tree)::type>(s, cloud, s.queries_path.empty() ? cloud : queries, out);
    });
    return {cloud.size(), s.queries_path.empty() ? cloud.size() : queries.size()};
}

// ---------------------------------------------------------------- the demo

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per query, the records one search found (for the first `kept` queries), for
// comparisons between the searches.
template <class P>
struct recorded {
    std::vector<Queries::neighborhood<P>> per_query;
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
    const auto start = std::chrono::steady_clock::now();
    run_parallel(states, 0, queries.size(), [&](state& st, std::size_t i) {
        st.result.clear();
        st.search(queries[i], st.result);
        st.total += st.result.size();
        if (i < out.per_query.size()) out.per_query[i] = st.result;
    });
    out.seconds = seconds_since(start);
    for (const auto& st : states) out.total += st->total;
    return out;
}

void print_rate(const char* what, std::size_t queries, double seconds, const std::string& note) {
    std::printf("  %-34s %7zu queries in %7.4f s  %10.0f queries/s  %s\n", what, queries, seconds,
                static_cast<double>(queries) / std::max(seconds, 1e-9), note.c_str());
}

template <class Tree>
void demo_with(const demo_settings& s) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::vector<P> cloud(s.points);
    for (P& p : cloud) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
    std::vector<P> queries(s.queries);
    for (P& p : queries) p = P(coordinate(rng), coordinate(rng), coordinate(rng));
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

    Queries::nclosest::options exact_options(s.k);
    const auto exact = time_queries(tree, queries, query_kind::knn, exact_options, 0.0f, s.threads, s.queries);

    // A few queries checked against a scan of every point.
    const std::size_t checked = std::min<std::size_t>(s.queries, 16);
    bool exact_ok = true;
    std::vector<float> all(tree.points.size());
    for (std::size_t q = 0; q < checked; ++q) {
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = Quorix::distance_squared(queries[q], tree.points[i]);
        const std::size_t n = std::min<std::size_t>(s.k, all.size());
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
        if (exact.per_query[q].size() != n) exact_ok = false;
        for (std::size_t r = 0; exact_ok && r < n; ++r) exact_ok = exact.per_query[q][r].squared_distance == all[r];
    }
    print_rate(("exact k-NN (k = " + std::to_string(s.k) + ")").c_str(), s.queries, exact.seconds,
               std::string("brute-force check of ") + std::to_string(checked) + ": " + (exact_ok ? "ok" : "MISMATCH"));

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

    const auto inside = time_queries(tree, queries, query_kind::radius, exact_options, s.radius, s.threads, checked);
    bool sphere_ok = true;
    const float squared_radius = s.radius * s.radius;
    for (std::size_t q = 0; q < checked && sphere_ok; ++q) {
        std::vector<std::uint64_t> expected, found;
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
    if (!exact_ok || !same || !sphere_ok) throw std::runtime_error("the demo's checks failed");
}

}  // namespace

void run_demo(const demo_settings& s) {
    const std::string policy = *s.policy == '\0' ? Quorix::default_split_policy(3) : s.policy;
    Quorix::with_tree_type(3, policy, Quorix::tree_needs::sphere_search, [&](auto tree) {
        using Tree = typename decltype(tree)::type;
        // The demo's cloud is 3-D: other point types are never chosen.
        if constexpr (std::is_same<typename Tree::point_type, vector3f>::value) demo_with<Tree>(s);
    });
}

}  // namespace quorix_tools
