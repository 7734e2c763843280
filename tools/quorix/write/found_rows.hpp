// The answers to a run of consecutive queries, as the searches hand them to the
// output: one run of records per query, in query order.
#ifndef QUORIX_TOOLS_WRITE_FOUND_ROWS_HPP
#define QUORIX_TOOLS_WRITE_FOUND_ROWS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix_tools {

struct found_rows {
    std::uint64_t first_query = 0;         // index of the run's first query in the query file
    std::vector<std::uint64_t> counts;     // records per query
    std::vector<std::uint64_t> indices;    // positions in the cloud file, query after query
    std::vector<float> squared_distances;  // beside indices

    std::size_t query_count() const noexcept { return counts.size(); }
};

}  // namespace quorix_tools

#endif
