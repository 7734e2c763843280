// Reading a cloud in any of the formats: the format is told from the file's first
// bytes and name (see cloud_format.hpp) and the bytes handed to its reader as they
// arrive, after gzip's layer when they are compressed.
#ifndef QUORIX_TOOLS_READ_READ_CLOUD_HPP
#define QUORIX_TOOLS_READ_READ_CLOUD_HPP

#include <cstddef>
#include <string>

#include "read/input_error.hpp"
#include "read/input_stream.hpp"
#include "read/point_cloud.hpp"
#include "read/read_options.hpp"

namespace quorix_tools {

// Reads the cloud at `path` ("-": standard input). Throws input_error.
point_cloud read_cloud(const std::string& path, const read_options& options = {});

// The same for the bytes of a file held in memory, gzip-compressed or not; `name`
// stands for the file in messages and gives the extension. With `piece` given, the
// bytes reach the readers at most `piece` at a time and their size is not told
// beforehand, as from a pipe: the cloud, or the message, must be the same.
point_cloud parse_cloud(const std::string& name, const std::string& bytes, const read_options& options = {},
                        std::size_t piece = std::size_t(-1));

// The cloud in `in`, whatever it came from.
point_cloud read_cloud(input_stream& in, const read_options& options = {});

// Throws input_error, naming the file `name`, when an origin was given (--origin) whose
// count of coordinates is not the cloud's dimension.
void check_origin(const std::string& name, const point_cloud& cloud, const read_options& options);

}  // namespace quorix_tools

#endif
