// The query commands (knn, approx, radius) once their arguments are parsed: read the
// cloud and the query points, build the tree or open the one an index file holds,
// answer every query and write the rows.
#ifndef QUORIX_TOOLS_RUN_QUERY_RUN_HPP
#define QUORIX_TOOLS_RUN_QUERY_RUN_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <quorix/build_tree.hpp>

#include "read/read_options.hpp"
#include "write/result_writer.hpp"

namespace quorix_tools {

// knn: exact k nearest; approx: approximate k nearest; sphere: every point inside a
// sphere around the query or on its surface (the radius command).
enum class query_kind { knn, approx, sphere };

struct query_settings {
    query_kind kind = query_kind::knn;
    std::string cloud_path;               // a cloud, or an index file (told by its first bytes)
    std::string index_path;               // --index: the tree saved there, in place of the cloud
    std::string queries_path;             // empty: every point of the cloud
    read_options reading;                 // for the cloud and the query points alike
    std::string output_path;              // empty or "-": standard output
    std::optional<output_format> format;  // --format; else told by output_path's extension
    bool force = false;                   // replace an output file the caller may not write
    std::string policy;                   // a split policy's name or alias; empty: Quorix::default_split_policy
    std::size_t leaf_size = Quorix::default_max_leaf_size;
    bool leaf_size_given = false;  // --leaf-size: checked against a saved tree's
    std::uint64_t k = 1;
    bool have_max_distance = false;
    float max_distance = 0.0f;
    float epsilon = 0.0f;
    std::uint64_t max_leaves = 0;  // 0: unlimited
    float radius = 0.0f;
    unsigned threads = 1;
    bool exclude_self = false;      // self-queries: leave each query's own point out of its row
    bool index_ties = false;        // knn: equally distant points in index order
    bool plain_distances = false;   // distances in the output, not their squares
    bool sort_by_distance = false;  // sphere: records by squared distance, then index
};

// What a run answered, for the closing summary.
struct query_summary {
    std::size_t points = 0;  // in the cloud
    std::size_t queries = 0;
};

// Reads, builds (or opens), answers and writes. Throws input_error, output_error,
// usage_error, and Quorix::index_file_error for an index file that cannot be opened.
query_summary run_queries(const query_settings& settings);

}  // namespace quorix_tools

#endif
