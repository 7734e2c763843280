#include "run/query_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <quorix/build_compact_tree.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/quorix.hpp>
#include <quorix/tree_types.hpp>

#include "read/read_cloud.hpp"
#include "run/cloud_points.hpp"
#include "run/json_text.hpp"
#include "run/memory_settings.hpp"
#include "run/ordered_pipeline.hpp"
#include "run/progress.hpp"
#include "run/row_finders.hpp"
#include "run/saved_tree.hpp"
#include "run/usage_error.hpp"
#include "write/output_file.hpp"
#include "write/result_writer.hpp"

namespace quorix_tools {
namespace {

namespace Queries = Quorix::Queries;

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
                   unsigned threads, bool rows_on_terminal, bool plain_distances) {
    // A worker per thread, and as many chunks again done and waiting to be written,
    // so the workers need not wait while one chunk is written; one more is written.
    const std::size_t window = 2 * std::size_t{threads} + 1;
    const std::uint64_t share = records_in_flight / (window * std::max<std::uint64_t>(records_per_query, 1));
    const std::size_t chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, largest_chunk));
    const std::size_t chunks = query_count / chunk + (query_count % chunk != 0);
    // Rows written to the terminal the bar is drawn on would be glued to it: they show
    // the progress themselves.
    progress bar("answering queries", rows_on_terminal ? 0 : query_count, !rows_on_terminal);
    run_ordered_pipeline<encoded_rows>(
        chunks, threads, window,
        [&](std::size_t c, encoded_rows& encoded) {
            found_rows rows;
            find(c * chunk, std::min(query_count, (c + 1) * chunk), rows);
            // The square root of the float, correctly rounded: the distance nearest the true one.
            if (plain_distances)
                for (float& d : rows.squared_distances) d = std::sqrt(d);
            writer.encode(rows, encoded);
        },
        [&](std::size_t c, encoded_rows& encoded) {
            writer.write(encoded);
            bar.update(std::min(query_count, (c + 1) * chunk));
        });
    writer.finish();
}

// Answers every query against `compact`, whose points have `dimension` coordinates;
// returns the points the tree holds. `queries` are in the tree's frame (less its
// origin); `cloud_points`, where the caller has them, are the tree's points in the
// cloud's order, which the sphere search measures its distances to (else they are
// taken from the tree).
template <class P, class Policy>
std::size_t answer(const query_settings& s, std::shared_ptr<const Quorix::CompactTree<P>> compact,
                   std::size_t dimension, const point_cloud& queries, const point_cloud* cloud_points, output_file& out,
                   output_format format) {
    const std::uint64_t size = compact->size();
    result_shape shape;
    shape.plain_distances = s.plain_distances;
    shape.query_count = queries.size();
    shape.point_count = size;
    if (s.kind != query_kind::sphere) {
        shape.fixed_width = true;
        // No search returns more than the cloud holds, nor, leaving itself out, more
        // than the others.
        shape.row_width = std::min<std::uint64_t>(s.k, s.exclude_self && size > 0 ? size - 1 : size);
    }
    const std::unique_ptr<result_writer> writer = make_result_writer(format, out, s.output_path, shape);
    const bool rows_on_terminal = out.is_standard_output() && ::isatty(STDOUT_FILENO) == 1;

    if (s.kind == query_kind::sphere) {
        if constexpr (Quorix::has_sphere_search<P, Policy>) {
            std::vector<P> points =
                cloud_points ? to_points<P>(*cloud_points) : to_points<P>(saved_points(*compact, dimension));
            const sphere_finder<P, Policy> find(std::move(compact), std::move(points), queries, s.radius,
                                                s.exclude_self, s.sort_by_distance);
            write_answers(find, *writer, queries.size(), assumed_sphere_records, s.threads, rows_on_terminal,
                          s.plain_distances);
        }
        return size;
    }
    Queries::nclosest::options options(s.exclude_self ? std::min(shape.row_width + 1, size) : shape.row_width);
    if (s.have_max_distance) options.max_distance = s.max_distance;
    options.epsilon = s.epsilon;
    if (s.max_leaves != 0) options.max_leaves = s.max_leaves;
    const nearest_finder<P, Policy> find(std::move(compact), queries, options, s.kind == query_kind::approx,
                                         s.exclude_self, s.index_ties, shape.row_width);
    write_answers(find, *writer, queries.size(), shape.row_width, s.threads, rows_on_terminal, s.plain_distances);
    return size;
}

// Builds the tree over `cloud` and answers. `queries` is `cloud` itself for a
// self-query; otherwise the cloud's coordinates are released once the tree holds them.
template <class Tree>
std::size_t answer_built(const query_settings& s, point_cloud& cloud, const point_cloud& queries, output_file& out,
                         output_format format) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    const std::size_t dimension = cloud.dimension;
    std::shared_ptr<const Quorix::CompactTree<P>> compact;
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
        // The batches walk only the compact form: no tree is kept.
        compact = std::make_shared<const Quorix::CompactTree<P>>(Quorix::build_compact_tree<Policy>(points, build));
    }
    return answer<P, Policy>(s, std::move(compact), dimension, queries, &queries == &cloud ? &cloud : nullptr, out,
                             format);
}

// How a cloud argument is named in messages: "-" is standard input.
std::string shown_name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string origin_text(const std::vector<double>& origin) {
    if (origin.empty()) return "none";
    std::string text;
    for (const double c : origin) text += (text.empty() ? "" : ",") + double_text(c);
    return text;
}

// Whether subtracting `given` gives the points `saved` gave: no origin is 0 in every
// coordinate.
bool same_origin(std::vector<double> given, std::vector<double> saved) {
    if (given.empty()) given.assign(saved.size(), 0.0);
    if (saved.empty()) saved.assign(given.size(), 0.0);
    return given == saved;
}

// Refuses what the command line asks that the saved tree cannot give: a build setting
// other than the one it was built with, or a child order the command's rows are not
// written in.
void check_against_saved_tree(const query_settings& s, const saved_tree_header& header) {
    const std::string& path = header.path;
    const Quorix::IndexFileInfo& info = header.info;
    const std::string instead = " (drop it, or query the cloud itself)";
    if (!s.policy.empty() && s.policy != info.policy)
        throw usage_error("--policy " + s.policy + " conflicts with " + path + ", a tree split by " + info.policy +
                          instead);
    if (s.leaf_size_given && header.settings.saved_by.empty())
        throw usage_error("--leaf-size cannot be checked against " + path + ", which does not record its leaf size" +
                          instead);
    if (s.leaf_size_given && s.leaf_size != header.settings.leaf_size)
        throw usage_error("--leaf-size " + std::to_string(s.leaf_size) + " conflicts with " + path +
                          ", a tree of leaf size " + std::to_string(header.settings.leaf_size) + instead);
    if (!s.reading.origin.empty() && !same_origin(s.reading.origin, header.settings.origin))
        throw usage_error("--origin " + origin_text(s.reading.origin) + " conflicts with " + path +
                          ", whose origin is " + origin_text(header.settings.origin) + instead);
    if (header.settings.periodic)
        throw input_error(path, "", "holds a tree over a periodic box, which the quorix program cannot query");
    if (s.reading.chooses_columns() && s.queries_path.empty())
        throw usage_error("--columns chooses a cloud's coordinates, which " + path +
                          " fixed when it was made; with an index it applies to a --queries file only");
    // The exact searches walk the tree as it is, so their ties come in the order of the
    // trees the program builds for them (lower side first); the approximate batch walks
    // any tree as one built upper side first, the order the program builds for it.
    const bool approximate = s.kind == query_kind::approx;
    if (info.child_order != "lower_first" && !(approximate && info.child_order == "upper_first"))
        throw input_error(path, "",
                          "its tree is built with the child order " + info.child_order + ", but " +
                              (approximate                 ? "approx"
                               : s.kind == query_kind::knn ? "knn"
                                                           : "radius") +
                              " answers on trees built lower side first (as quorix index saves them)");
}

// Answers from the tree saved at `path`.
query_summary answer_from_index(const query_settings& s, const std::string& path, output_file& out,
                                output_format format) {
    saved_tree_header header;
    {
        progress status("reading " + path, 0);
        header = read_saved_tree_header(path);
    }
    check_against_saved_tree(s, header);
    point_cloud queries;
    if (!s.queries_path.empty()) {
        progress status("reading " + shown_name(s.queries_path), 0);
        // Query points are read in the saved tree's frame, as for the cloud it was built from.
        read_options for_queries = s.reading;
        for_queries.origin = header.settings.origin;
        queries = read_cloud(s.queries_path, for_queries);
        if (queries.dimension != header.dimension)
            throw input_error(shown_name(s.queries_path), "",
                              "query points have " + std::to_string(queries.dimension) + " coordinates, the index " +
                                  path + " has " + std::to_string(header.dimension));
    }
    query_summary done;
    const bool known = with_saved_tree_type(header.info, [&](auto tree) {
        using Tree = typename decltype(tree)::type;
        using P = typename Tree::point_type;
        using Policy = typename Tree::split_policy;
        if (s.kind == query_kind::sphere && !Quorix::has_sphere_search<P, Policy>)
            throw input_error(path, "",
                              "holds " + header.info.point_type + " points split by " + header.info.policy +
                                  ", which have no sphere search (quorix index saves 2-D clouds of this policy "
                                  "as 3-D points, which have)");
        std::shared_ptr<const Quorix::CompactTree<P>> compact;
        point_cloud own_points;  // a self-query's: the tree's, in the cloud's order
        {
            progress status("opening " + path, 0);
            compact = open_saved_tree<P>(header);
            if (s.queries_path.empty()) own_points = saved_points(*compact, header.dimension);
        }
        const point_cloud& asked = s.queries_path.empty() ? own_points : queries;
        done.points = answer<P, Policy>(s, std::move(compact), header.dimension, asked,
                                        s.queries_path.empty() ? &own_points : nullptr, out, format);
        done.queries = asked.size();
    });
    if (!known)
        throw input_error(path, "",
                          "holds " + header.info.point_type + " points split by \"" + header.info.policy +
                              "\", which this quorix cannot query");
    return done;
}

}  // namespace

query_summary run_queries(const query_settings& s) {
    // Room for the cloud and its tree on huge pages, for clouds of a few million points.
    tune_memory(std::size_t{256} << 20);
    if (s.exclude_self && !s.queries_path.empty())
        throw usage_error("--exclude-self applies to self-queries: drop --queries, or keep the query's own point");
    // Checked first, so that an unwritable target fails before the long work; the file
    // itself is made once there is something to write.
    output_file out(s.output_path, s.force);
    // Told after the target is checked: a directory or a device named as the output is
    // reported as such, whatever its name says.
    const std::optional<output_format> told = s.format ? s.format : output_format_of(s.output_path);
    if (!told)
        throw usage_error("cannot tell the output's form from the name '" + s.output_path +
                          "': name it .csv, .txt, .npy or .npz, or give --format csv, npy or npz");
    if (!s.index_path.empty()) return answer_from_index(s, s.index_path, out, *told);
    if (is_index_file(s.cloud_path)) return answer_from_index(s, s.cloud_path, out, *told);
    point_cloud cloud, queries;
    {
        progress status("reading " + shown_name(s.cloud_path), 0);
        cloud = read_cloud(s.cloud_path, s.reading);
        check_origin(shown_name(s.cloud_path), cloud, s.reading);
        // Query points are read relative to the cloud's origin (--origin's or a LAS
        // file's), whatever their format, so that both are in one frame.
        read_options for_queries = s.reading;
        for_queries.origin = cloud.origin;
        if (!s.queries_path.empty()) queries = read_cloud(s.queries_path, for_queries);
    }
    if (!s.queries_path.empty() && queries.dimension != cloud.dimension)
        throw input_error(shown_name(s.queries_path), "",
                          "query points have " + std::to_string(queries.dimension) + " coordinates, the cloud " +
                              shown_name(s.cloud_path) + " has " + std::to_string(cloud.dimension));
    const std::string policy = s.policy.empty() ? Quorix::default_split_policy(cloud.dimension) : s.policy;
    const Quorix::tree_needs needs =
        s.kind == query_kind::sphere ? Quorix::tree_needs::sphere_search : Quorix::tree_needs::nearest;
    const std::size_t query_count = s.queries_path.empty() ? cloud.size() : queries.size();
    std::size_t points = 0;
    Quorix::with_tree_type(cloud.dimension, policy, needs, [&](auto tree) {
        points =
            answer_built<typename decltype(tree)::type>(s, cloud, s.queries_path.empty() ? cloud : queries, out, *told);
    });
    return {points, query_count};
}

}  // namespace quorix_tools
