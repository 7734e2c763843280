// Results as one .npy array of records, one per CSV row and in the same order:
// fields query, rank and index (int64) and squared_distance (float32), packed in 28
// bytes. The row count is known only at the end, so the header is written with room
// for any count and rewritten in place before the file is committed.
#ifndef QUORIX_TOOLS_WRITE_NPY_TABLE_WRITER_HPP
#define QUORIX_TOOLS_WRITE_NPY_TABLE_WRITER_HPP

#include <memory>
#include <string>

#include "write/result_writer.hpp"

namespace quorix_tools {

// `path` names the output in messages.
std::unique_ptr<result_writer> make_npy_table_writer(output_file& out, const std::string& path,
                                                     bool plain_distances = false);

}  // namespace quorix_tools

#endif
