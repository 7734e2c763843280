// Results written as CSV text, "query,rank,index,squared_distance", a row per record
// (the rows' text comes from csv_rows.hpp).
#ifndef QUORIX_TOOLS_WRITE_CSV_WRITER_HPP
#define QUORIX_TOOLS_WRITE_CSV_WRITER_HPP

#include <cstdint>
#include <memory>

#include "write/result_writer.hpp"

namespace quorix_tools {

// Indices run up to `point_count` (the cloud's size); with `plain_distances` the last
// column is called "distance".
std::unique_ptr<result_writer> make_csv_writer(output_file& out, std::uint64_t point_count, bool plain_distances);

}  // namespace quorix_tools

#endif
