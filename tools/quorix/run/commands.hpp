// The commands of the quorix tool, apart from argument parsing.
#ifndef QUORIX_TOOLS_RUN_COMMANDS_HPP
#define QUORIX_TOOLS_RUN_COMMANDS_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <quorix/build_tree.hpp>

#include "read/read_options.hpp"

namespace quorix_tools {

enum class query_kind { knn, approx, radius };

// A command-line value out of range or missing: exit status 2.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct query_settings {
    query_kind kind = query_kind::knn;
    std::string cloud_path;
    std::string queries_path;  // empty: every point of the cloud
    read_options reading;      // for the cloud and the query points alike
    std::string output_path;   // empty or "-": standard output; .npz and .npy: NumPy forms
    std::string policy;        // a split policy's name or alias; empty: Quorix::default_split_policy
    std::size_t leaf_size = Quorix::default_max_leaf_size;
    std::uint64_t k = 1;
    bool have_max_distance = false;
    float max_distance = 0.0f;
    float epsilon = 0.0f;
    std::uint64_t max_leaves = 0;  // 0: unlimited
    float radius = 0.0f;
    unsigned threads = 1;
    bool exclude_self = false;      // self-queries: leave each query's own point out of its row
    bool sort_by_distance = false;  // radius: records by squared distance, then index
};

// What a run answered, for the closing summary.
struct query_summary {
    std::size_t points = 0;  // in the cloud
    std::size_t queries = 0;
};

// Reads, builds, answers and writes. Throws input_error, output_error, usage_error.
query_summary run_queries(const query_settings& settings);

struct demo_settings {
    std::size_t points = 1000000;
    std::size_t queries = 5000;
    std::uint64_t k = 8;
    float radius = 4.0f;
    float epsilon = 0.5f;
    const char* policy = "";  // a split policy's name or alias; empty: Quorix::default_split_policy
    std::size_t leaf_size = Quorix::default_max_leaf_size;
    unsigned threads = 1;
    std::uint32_t seed = 42;
};

void run_demo(const demo_settings& settings);

}  // namespace quorix_tools

#endif
