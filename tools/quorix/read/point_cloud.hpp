// What every reader returns, and the one error type they throw.
#ifndef QUORIX_TOOLS_READ_POINT_CLOUD_HPP
#define QUORIX_TOOLS_READ_POINT_CLOUD_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "read/number_parser.hpp"

namespace quorix_tools {

// Points stored row-major: point i is coordinates[i * dimension .. (i + 1) * dimension).
struct point_cloud {
    std::size_t dimension = 0;
    std::vector<float> coordinates;

    std::size_t size() const noexcept { return dimension == 0 ? 0 : coordinates.size() / dimension; }
    const float* point(std::size_t i) const noexcept { return coordinates.data() + i * dimension; }
};

// A fault in an input file. `location` is "line N", "byte N" or empty when the fault
// concerns the file as a whole; what() reads "file: location: message", on one line:
// bytes that would break or hide in it (control characters, invalid UTF-8) are escaped.
class input_error : public std::runtime_error {
public:
    input_error(const std::string& file, const std::string& location, const std::string& message)
        : input_error(printable(file), location, printable(message), 0) {}

    const std::string& file() const noexcept { return file_; }
    const std::string& location() const noexcept { return location_; }
    const std::string& message() const noexcept { return message_; }

private:
    input_error(std::string file, const std::string& location, std::string message, int)
        : std::runtime_error(file + ": " + (location.empty() ? "" : location + ": ") + message),
          file_(std::move(file)),
          location_(location),
          message_(std::move(message)) {}

    std::string file_;
    std::string location_;
    std::string message_;
};

inline std::string at_line(std::size_t line) { return "line " + std::to_string(line); }
inline std::string at_byte(unsigned long long offset) { return "byte " + std::to_string(offset); }

// How to read a cloud, beyond what the file itself says.
struct read_options {
    // The 0-based columns of a text or .npy file that hold the coordinates, in this
    // order; empty: every column. Text columns not listed are not read at all.
    std::vector<std::size_t> columns;
};

// Parses "0,1,2" into `columns`; false with `problem` set when the list is malformed
// or names a column twice.
bool parse_column_list(const std::string& text, std::vector<std::size_t>& columns, std::string& problem);

// The formats of the cloud files. The content decides where it can (a PLY or .npy
// magic, after gzip's when the file is compressed), the extension otherwise: .ply and
// .npy (also under .gz), anything else is text.
enum class cloud_format { ply, npy, text };
cloud_format format_of(const std::string& name, const std::string& bytes);

// Reads a cloud, inflating gzip-compressed files. Throws input_error.
point_cloud read_cloud(const std::string& path, const read_options& options = {});

// The same for an image held in memory, gzip-compressed or not; `name` stands for
// the file in messages and gives the extension.
point_cloud parse_cloud(const std::string& name, std::string bytes, const read_options& options = {});

// The whole file, inflated when it starts with gzip's magic; input_error naming it
// ("cannot open: ...") when it cannot be read.
std::string read_file_bytes(const std::string& path);

}  // namespace quorix_tools

#endif
