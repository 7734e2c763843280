#include "write/csv_rows.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "write/decimal_digits.hpp"
#include "write/shortest_float.hpp"

namespace quorix_tools {

void append_csv_rows(const found_rows& rows, std::uint64_t largest_index, std::string& text) {
    const std::size_t queries = rows.query_count();
    if (queries == 0) return;
    const std::uint64_t widest = *std::max_element(rows.counts.begin(), rows.counts.end());
    // Four separators, three integers and a float: every row fits in this many bytes.
    const std::size_t longest_row =
        static_cast<std::size_t>(decimal_length(rows.first_query + queries - 1) + decimal_length(widest) +
                                 decimal_length(largest_index) + shortest_float_length + 4);
    const std::size_t start = text.size();
    text.resize(start + rows.indices.size() * longest_row + longest_row);
    char* at = &text[start];
    std::size_t record = 0;
    for (std::size_t q = 0; q < queries; ++q) {
        // "query," is the same for every row of the query: formatted once.
        char query[24];
        char* const query_end = write_decimal(query, rows.first_query + q);
        *query_end = ',';
        const std::size_t query_length = static_cast<std::size_t>(query_end - query) + 1;
        for (std::uint64_t rank = 0; rank < rows.counts[q]; ++rank, ++record) {
            std::memcpy(at, query, query_length);
            at = write_decimal(at + query_length, rank);
            *at++ = ',';
            at = write_decimal(at, rows.indices[record]);
            *at++ = ',';
            at = write_shortest_float(at, rows.squared_distances[record]);
            *at++ = '\n';
        }
    }
    text.resize(static_cast<std::size_t>(at - text.data()));
}

}  // namespace quorix_tools
