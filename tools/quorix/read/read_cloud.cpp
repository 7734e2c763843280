#include "read/read_cloud.hpp"

#include <cstddef>
#include <vector>

#include "read/cloud_format.hpp"
#include "read/file_bytes.hpp"
#include "read/gzip_stream.hpp"
#include "read/npy_reader.hpp"
#include "read/ply_reader.hpp"
#include "read/text_reader.hpp"

namespace quorix_tools {
namespace {

point_cloud select_columns(const std::string& name, const point_cloud& cloud, const std::vector<std::size_t>& columns) {
    for (const std::size_t c : columns)
        if (c >= cloud.dimension)
            throw input_error(name, "",
                              "--columns names column " + std::to_string(c) + ", but the array has " +
                                  std::to_string(cloud.dimension) + " columns (0 to " +
                                  std::to_string(cloud.dimension - 1) + ")");
    point_cloud selected;
    selected.dimension = columns.size();
    selected.coordinates.reserve(cloud.size() * columns.size());
    for (std::size_t i = 0; i < cloud.size(); ++i)
        for (const std::size_t c : columns) selected.coordinates.push_back(cloud.point(i)[c]);
    return selected;
}

point_cloud parse_plain(const std::string& name, const std::string& bytes, const read_options& options) {
    switch (format_of(name, bytes)) {
        case cloud_format::ply:
            if (!options.columns.empty())
                throw input_error(name, "",
                                  "--columns applies to text and .npy files (a PLY file's coordinates are its "
                                  "vertex properties x, y and z)");
            return parse_ply(name, bytes);
        case cloud_format::npy: {
            point_cloud cloud = parse_npy(name, bytes);
            return options.columns.empty() ? cloud : select_columns(name, cloud, options.columns);
        }
        case cloud_format::text: break;
    }
    return parse_text(name, bytes, options.columns);
}

}  // namespace

point_cloud read_cloud(const std::string& path, const read_options& options) {
    point_cloud cloud;
    if (options.columns.empty() && read_float32_npy(path, cloud)) return cloud;
    return parse_plain(path, read_file_bytes(path), options);
}

point_cloud parse_cloud(const std::string& name, std::string bytes, const read_options& options) {
    if (has_gzip_magic(bytes.data(), bytes.size())) bytes = gunzip(name, bytes.data(), bytes.size());
    return parse_plain(name, bytes, options);
}

}  // namespace quorix_tools
