#include "csv_writer.hpp"

#include <charconv>

namespace quorix_tools {
namespace {

template <class T>
char* put_number(char* at, char* end, T value, char after) {
    at = std::to_chars(at, end - 1, value).ptr;  // room kept for the separator
    *at++ = after;
    return at;
}

}  // namespace

void csv_rows::add(std::uint64_t query, std::uint64_t rank, std::uint64_t index, float squared_distance) {
    // Formatted on the stack and appended once: three 20-digit integers, the longest
    // float text (about 15 characters) and four separators fit.
    char row[96];
    char* const end = row + sizeof row;
    char* at = put_number(row, end, query, ',');
    at = put_number(at, end, rank, ',');
    at = put_number(at, end, index, ',');
    // The shortest text that reads back as the same float.
    at = put_number(at, end, squared_distance, '\n');
    text_.append(row, static_cast<std::size_t>(at - row));
}

}  // namespace quorix_tools
