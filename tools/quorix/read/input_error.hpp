// The one error type every reader throws: a fault in an input file.
#ifndef QUORIX_TOOLS_READ_INPUT_ERROR_HPP
#define QUORIX_TOOLS_READ_INPUT_ERROR_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "read/number_parser.hpp"

namespace quorix_tools {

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

}  // namespace quorix_tools

#endif
