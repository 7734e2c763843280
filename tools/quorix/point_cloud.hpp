// What every reader returns, and the one error type they throw.
#ifndef QUORIX_TOOLS_POINT_CLOUD_HPP
#define QUORIX_TOOLS_POINT_CLOUD_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorix_tools {

// Points stored row-major: point i is coordinates[i * dimension .. (i + 1) * dimension).
struct point_cloud {
    std::size_t dimension = 0;
    std::vector<float> coordinates;

    std::size_t size() const noexcept { return dimension == 0 ? 0 : coordinates.size() / dimension; }
    const float* point(std::size_t i) const noexcept { return coordinates.data() + i * dimension; }
};

// A fault in an input file. `location` is "line N", "byte N" or empty when the fault
// concerns the file as a whole; what() reads "file: location: message".
class input_error : public std::runtime_error {
public:
    input_error(const std::string& file, const std::string& location, const std::string& message)
        : std::runtime_error(file + ": " + (location.empty() ? "" : location + ": ") + message),
          file_(file),
          location_(location),
          message_(message) {}

    const std::string& file() const noexcept { return file_; }
    const std::string& location() const noexcept { return location_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string file_;
    std::string location_;
    std::string message_;
};

inline std::string at_line(std::size_t line) { return "line " + std::to_string(line); }
inline std::string at_byte(unsigned long long offset) { return "byte " + std::to_string(offset); }

// Formats of the cloud files, chosen by extension (.ply, .npy; anything else is text).
enum class cloud_format { ply, npy, text };
cloud_format format_of(const std::string& path);

// Reads a cloud in the format its extension names. Throws input_error.
point_cloud read_cloud(const std::string& path);

// The whole file, or input_error naming it ("cannot open: ...").
std::string read_file_bytes(const std::string& path);

// "NaN" or "infinite" for a non-finite value, as the readers report it.
const char* non_finite_name(double value) noexcept;

}  // namespace quorix_tools

#endif
