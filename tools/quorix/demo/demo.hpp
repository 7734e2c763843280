// quorix demo: builds a tree over a generated cloud of 3-D points, answers the same
// queries with the exact, approximate and sphere searches, checks a sample against
// brute force and prints the build time and queries per second of each. The
// approximate search is also shown as it should be run: through the batch, or on a
// tree built upper-first (its own order of descent).
#ifndef QUORIX_TOOLS_DEMO_DEMO_HPP
#define QUORIX_TOOLS_DEMO_DEMO_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/build_tree.hpp>

namespace quorix_tools {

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

// Throws std::runtime_error when a check fails.
void run_demo(const demo_settings& settings);

}  // namespace quorix_tools

#endif
