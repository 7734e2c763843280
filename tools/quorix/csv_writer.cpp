#include "csv_writer.hpp"

#include <charconv>

namespace quorix_tools {
namespace {

template <class T>
void append_number(std::string& text, T value, char after) {
    char buffer[32];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text.append(buffer, static_cast<std::size_t>(end - buffer));
    text.push_back(after);
}

}  // namespace

void csv_rows::add(std::uint64_t query, std::uint64_t rank, std::uint64_t index, float squared_distance) {
    append_number(text_, query, ',');
    append_number(text_, rank, ',');
    append_number(text_, index, ',');
    // The shortest text that reads back as the same float.
    append_number(text_, squared_distance, '\n');
}

}  // namespace quorix_tools
