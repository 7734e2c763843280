// Results as CSV text, "query,rank,index,squared_distance", a row per record.
#ifndef QUORIX_TOOLS_WRITE_CSV_RESULT_WRITER_HPP
#define QUORIX_TOOLS_WRITE_CSV_RESULT_WRITER_HPP

#include <cstdint>
#include <memory>

#include "write/result_writer.hpp"

namespace quorix_tools {

// Indices run up to `point_count` (the cloud's size).
std::unique_ptr<result_writer> make_csv_result_writer(output_file& out, std::uint64_t point_count);

}  // namespace quorix_tools

#endif
