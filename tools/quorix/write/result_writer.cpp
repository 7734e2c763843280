/*
 * Maps an output path's extension or a --format value to an output format, nullopt when neither is
 * known, and builds the writer for it, handing each factory only the parts of the result's shape
 * that it takes.
 */
#include "write/result_writer.hpp"

#include <cctype>

#include "write/csv_writer.hpp"
#include "write/npy_table_writer.hpp"
#include "write/npz_writer.hpp"

namespace quorix_tools {
namespace {

// Only text is lowercased, so end must be given in lower case: "A.NPZ" matches ".npz", but nothing
// could match ".NPZ".
bool ends_with(const std::string& text, const std::string& end) {
    if (text.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
    return true;
}

}  // namespace

std::optional<output_format> output_format_of(const std::string& output_path) {
    if (output_path.empty() || output_path == "-") return output_format::csv;
    if (ends_with(output_path, ".npz")) return output_format::npz;
    if (ends_with(output_path, ".npy")) return output_format::npy;
    if (ends_with(output_path, ".csv") || ends_with(output_path, ".txt")) return output_format::csv;
    return std::nullopt;
}

std::optional<output_format> output_format_named(const std::string& name) {
    if (name == "csv") return output_format::csv;
    if (name == "npy") return output_format::npy;
    if (name == "npz") return output_format::npz;
    return std::nullopt;
}

std::unique_ptr<result_writer> make_result_writer(output_format format, output_file& out, const std::string& path,
                                                  const result_shape& shape) {
    switch (format) {
        case output_format::npz: return make_npz_writer(out, path, shape);
        case output_format::npy: return make_npy_table_writer(out, path, shape.plain_distances);
        case output_format::csv: break;
    }
    // The csv case breaks out to here, so the function also returns a writer for a value outside
    // the enumerators.
    return make_csv_writer(out, shape.point_count, shape.plain_distances);
}

}  // namespace quorix_tools
