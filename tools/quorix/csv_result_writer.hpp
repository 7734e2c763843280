// Results as CSV text, "query,rank,index,squared_distance", a row per record.
#ifndef QUORIX_TOOLS_CSV_RESULT_WRITER_HPP
#define QUORIX_TOOLS_CSV_RESULT_WRITER_HPP

#include <memory>

#include "result_writer.hpp"

namespace quorix_tools {

std::unique_ptr<result_writer> make_csv_result_writer(output_file& out);

}  // namespace quorix_tools

#endif
