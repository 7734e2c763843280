// The CSV text of the results, "query,rank,index,squared_distance": the header line,
// and the rows of a run of queries, formatted on whichever thread found them.
#ifndef QUORIX_TOOLS_WRITE_CSV_ROWS_HPP
#define QUORIX_TOOLS_WRITE_CSV_ROWS_HPP

#include <cstdint>
#include <string>

#include "write/found_rows.hpp"

namespace quorix_tools {

// The header line; with `plain_distances`, the last column holds distances, not their squares.
inline const char* csv_header(bool plain_distances = false) noexcept {
    return plain_distances ? "query,rank,index,distance\n" : "query,rank,index,squared_distance\n";
}

// Appends a row to `text` for every record of `rows`, ranks counted from 0 within each
// query. No index may exceed `largest_index`: it bounds the length of a row, so that
// the text grows once per run rather than row by row.
void append_csv_rows(const found_rows& rows, std::uint64_t largest_index, std::string& text);

}  // namespace quorix_tools

#endif
