#include "read/read_options.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace quorix_tools {

bool parse_column_list(const std::string& text, std::vector<std::size_t>& columns, std::string& problem) {
    columns.clear();
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        std::size_t column = 0;
        const auto parsed = std::from_chars(p, end, column);
        if (parsed.ec != std::errc() || (parsed.ptr != end && *parsed.ptr != ',')) {
            problem = "expects 0-based column numbers separated by commas, such as 0,1,2; got '" + text + "'";
            return false;
        }
        if (std::find(columns.begin(), columns.end(), column) != columns.end()) {
            problem = "names column " + std::to_string(column) + " twice";
            return false;
        }
        columns.push_back(column);
        if (parsed.ptr == end) return true;
        p = parsed.ptr + 1;
    }
}

}  // namespace quorix_tools
