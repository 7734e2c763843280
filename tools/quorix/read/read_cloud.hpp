// Reading a cloud in any of the formats: the format is told from the file (see
// cloud_format.hpp) and the file handed to its reader, after gzip's layer when it is
// compressed.
#ifndef QUORIX_TOOLS_READ_READ_CLOUD_HPP
#define QUORIX_TOOLS_READ_READ_CLOUD_HPP

#include <string>

#include "read/input_error.hpp"
#include "read/point_cloud.hpp"
#include "read/read_options.hpp"

namespace quorix_tools {

// Reads a cloud, inflating gzip-compressed files. Throws input_error.
point_cloud read_cloud(const std::string& path, const read_options& options = {});

// The same for an image held in memory, gzip-compressed or not; `name` stands for
// the file in messages and gives the extension.
point_cloud parse_cloud(const std::string& name, std::string bytes, const read_options& options = {});

}  // namespace quorix_tools

#endif
