// A JSON object of plain values, parsed: the settings an index file keeps in its
// metadata section (index_settings.hpp). Values are null, true, false, numbers,
// strings, and arrays of those; a nested object is not read. Numbers keep their text,
// so that integers are read exactly and decimals by strtod, correctly rounded.
#ifndef QUORIX_TOOLS_RUN_FLAT_JSON_HPP
#define QUORIX_TOOLS_RUN_FLAT_JSON_HPP

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorix_tools {

struct json_value {
    enum class kind { null, boolean, number, string, array };
    kind type = kind::null;
    bool truth = false;
    std::string text;  // a number's characters, or a string's contents with escapes decoded
    std::vector<json_value> items;
};

using json_object = std::map<std::string, json_value>;

// The object `text` holds, or nothing when it holds anything else (another JSON value,
// a nested object, malformed JSON, bytes after the object).
std::optional<json_object> parse_flat_json_object(const std::string& text);

}  // namespace quorix_tools

#endif
