/*
 * Turns the values of --columns and --origin into read_options, and compares column names for the
 * reader that looks them up in a header. Both parsers cut the text with split_list, clear the
 * fields they own first, and store a result only after every check has passed. A failed parse
 * therefore returns false with those fields empty and a message in `problem`.
 */
#include "read/read_options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

namespace quorix_tools {
namespace {

// The entries of a comma-separated list; false when one is empty.
bool split_list(const std::string& text, std::vector<std::string>& entries) {
    entries.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // This catches "", "0,,1" and "0,": after a final comma start equals the text's size, and
        // substr then gives an empty string. Entries before the empty one stay in the list.
        if (entry.empty()) return false;
        entries.push_back(entry);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool is_number(const std::string& entry, std::size_t& value) {
    const char* last = entry.data() + entry.size();
    const auto parsed = std::from_chars(entry.data(), last, value);
    // The whole entry has to be used up, so "1a" counts as a name.
    return parsed.ec == std::errc() && parsed.ptr == last;
}

std::string unquoted(const std::string& text) {
    // Only a matching pair is removed; the size test keeps a lone quote from serving as both ends.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

bool parse_column_list(const std::string& text, read_options& options, std::string& problem) {
    options.columns.clear();
    options.column_names.clear();
    std::vector<std::string> entries;
    const bool whole = split_list(text, entries);
    std::vector<std::size_t> numbers;
    bool all_numbers = whole;
    for (const std::string& entry : entries) {
        std::size_t value = 0;
        if (is_number(entry, value))
            numbers.push_back(value);
        else
            all_numbers = false;
    }
    // Blanks are not trimmed but refused, so "x, y" is malformed.
    const bool any_blank = std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        return std::any_of(e.begin(), e.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    });
    // Numbers and names cannot be mixed: "0,x" leaves all_numbers false while numbers holds 0.
    if (!whole || any_blank || (!all_numbers && !numbers.empty())) {
        problem =
            "expects 0-based column numbers or a header row's names, separated by commas, such as 0,1,2 or "
            "x,y,z; got '" +
            text + "'";
        return false;
    }
    // When all entries are numbers, numbers runs parallel to entries. Values are compared rather
    // than spellings, so "1,01" is a repeat, and so is "X,x" among names.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (all_numbers ? numbers[i] == numbers[j] : same_column_name(entries[i], entries[j])) {
                problem = "names column " + entries[i] + " twice";
                return false;
            }
    if (all_numbers)
        options.columns = numbers;
    else
        options.column_names = entries;
    return true;
}

bool parse_origin(const std::string& text, read_options& options, std::string& problem) {
    options.origin.clear();
    if (text == "auto") return true;
    std::vector<std::string> entries;
    bool fine = split_list(text, entries);
    std::vector<double> origin;
    for (const std::string& entry : entries) {
        double value = 0.0;
        // from_chars does not accept a leading plus, so it is stepped over. Looking at entry[0] is
        // fine because split_list stores no empty entry.
        const char* first = entry.data() + (entry[0] == '+');
        const char* last = entry.data() + entry.size();
        const auto parsed = std::from_chars(first, last, value);
        // from_chars also reads "inf" and "nan", hence the test for a finite value.
        fine = fine && parsed.ec == std::errc() && parsed.ptr == last && std::isfinite(value);
        origin.push_back(value);
    }
    if (!fine) {
        problem =
            "expects auto or finite numbers separated by commas, one per coordinate, such as "
            "500000,4500000,0; got '" +
            text + "'";
        return false;
    }
    options.origin = origin;
    return true;
}

bool same_column_name(const std::string& header, const std::string& name) {
    const std::string a = unquoted(header), b = unquoted(name);
    // The sizes are compared first because std::equal is given no end for b and would otherwise
    // run past it. A header field "X" in quotes matches the name x.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace quorix_tools
