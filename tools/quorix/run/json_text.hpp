// Pieces of the JSON the program prints (quorix info --json) and keeps in index files.
#ifndef QUORIX_TOOLS_RUN_JSON_TEXT_HPP
#define QUORIX_TOOLS_RUN_JSON_TEXT_HPP

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace quorix_tools {

// `text` as a JSON string: quotes, backslashes and control characters escaped, other
// bytes as they are (a name that is not UTF-8 is kept byte for byte where it can be).
inline std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A double written out in full: strtod reads back the same value (an origin's whole
// units, as the readers choose them, print as integers).
inline std::string double_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Doubles as a JSON list, items separated by `separator`.
inline std::string json_doubles(const std::vector<double>& values, const char* separator = ", ") {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? separator : "") + double_text(values[i]);
    return out + "]";
}

}  // namespace quorix_tools

#endif
