#include "write/result_writer.hpp"

#include "write/csv_writer.hpp"
#include "write/npy_table_writer.hpp"
#include "write/npz_writer.hpp"

namespace quorix_tools {
namespace {

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

output_format output_format_of(const std::string& output_path) {
    if (ends_with(output_path, ".npz")) return output_format::npz;
    if (ends_with(output_path, ".npy")) return output_format::npy;
    return output_format::csv;
}

std::unique_ptr<result_writer> make_result_writer(output_format format, output_file& out, const std::string& path,
                                                  const result_shape& shape) {
    switch (format) {
        case output_format::npz: return make_npz_writer(out, path, shape);
        case output_format::npy: return make_npy_table_writer(out, path);
        case output_format::csv: break;
    }
    return make_csv_writer(out, shape.point_count);
}

}  // namespace quorix_tools
