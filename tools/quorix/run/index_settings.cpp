/*
 * Turns the settings saved beside a tree into one JSON object and back. Reading has three
 * outcomes: metadata that is not such an object, or names no known saver, gives default settings
 * with an empty saved_by; metadata from a known saver that is damaged or of another version throws
 * input_error; the rest fills the structure. The saver is therefore checked first, then the
 * version, then the fields.
 */
#include "run/index_settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "read/input_error.hpp"
#include "run/flat_json.hpp"
#include "run/json_text.hpp"

namespace quorix_tools {
namespace {

// Written into new files and required on reading from either saver, so raising it makes existing
// files refused.
constexpr int settings_version = 1;

}  // namespace

// The keys must stay those that read_index_settings looks up. The saver is this program's name
// whatever saved_by holds, and the box is written as null without consulting periodic.
std::string index_metadata(const index_settings& s) {
    const std::string origin = s.origin.empty() ? "null" : json_doubles(s.origin, ",");
    return std::string("{\"saved_by\":") + json_string(program_saver) +
           ",\"version\":" + std::to_string(settings_version) + ",\"n\":" + std::to_string(s.points) +
           ",\"m\":" + std::to_string(s.dimension) + ",\"leaf_size\":" + std::to_string(s.leaf_size) +
           ",\"policy\":" + json_string(s.policy) + ",\"origin\":" + origin + ",\"boxsize\":null}";
}

index_settings read_index_settings(const std::string& file, const std::string& metadata) {
    index_settings settings;
    const std::optional<json_object> object = parse_flat_json_object(metadata);
    if (!object) return settings;
    const auto saver = object->find("saved_by");
    if (saver == object->end() || saver->second.type != json_value::kind::string ||
        (saver->second.text != program_saver && saver->second.text != python_saver))
        return settings;
    const std::string who = saver->second.text;
    // Always throws, so the code after a call may rely on the condition it tested.
    auto refuse = [&](const std::string& what) {
        throw input_error(file, "", "the settings " + who + " saved beside the tree are damaged: " + what);
    };
    auto value = [&](const char* key) -> const json_value& {
        const auto found = object->find(key);
        if (found == object->end()) refuse(std::string("no \"") + key + "\"");
        return found->second;
    };
    // The number must use up its whole text: "16" passes, while "1.5" and "1e3" stop early, "-1"
    // does not parse as unsigned, and a value too large for size_t sets an error.
    auto count = [&](const char* key, std::size_t lowest) {
        const json_value& v = value(key);
        std::size_t n = 0;
        const char* last = v.text.data() + v.text.size();
        const auto parsed = std::from_chars(v.text.data(), last, n);
        if (v.type != json_value::kind::number || parsed.ec != std::errc() || parsed.ptr != last || n < lowest)
            refuse(std::string("\"") + key + "\" must be an integer of at least " + std::to_string(lowest));
        return n;
    };
    // Compared as text, so 1.0 is refused as well. Checking it before the other fields makes a
    // file of another version report that, not a missing key.
    const json_value& version = value("version");
    if (version.type != json_value::kind::number || version.text != std::to_string(settings_version))
        throw input_error(file, "",
                          "the settings " + who + " saved beside the tree are of version " + version.text +
                              "; this quorix reads version " + std::to_string(settings_version));
    // Set only once the version has matched; index_info.cpp takes a non-empty name as the sign
    // that the settings were recorded.
    settings.saved_by = who;
    settings.points = count("n", 0);
    settings.dimension = count("m", 1);
    settings.leaf_size = count("leaf_size", 1);
    const json_value& policy = value("policy");
    if (policy.type != json_value::kind::string) refuse("\"policy\" must be a name");
    settings.policy = policy.text;
    const json_value& origin = value("origin");
    // The length check needs the dimension, which is why that was read earlier.
    if (origin.type == json_value::kind::array) {
        if (origin.items.size() != settings.dimension)
            refuse("\"origin\" must hold " + std::to_string(settings.dimension) + " numbers");
        for (const json_value& c : origin.items) {
            // Stays null for an item that is not a number, which the test below refuses. That test
            // also catches text strtod leaves unread, as in "1-2", and overflow to infinity, as in
            // 1e999.
            char* end = nullptr;
            const double x = c.type == json_value::kind::number ? std::strtod(c.text.c_str(), &end) : 0.0;
            if (end == nullptr || *end != '\0' || !std::isfinite(x)) refuse("\"origin\" must hold finite numbers");
            settings.origin.push_back(x);
        }
    } else if (origin.type != json_value::kind::null) {
        refuse("\"origin\" must be null or a list of numbers");
    }
    // The Python package's files may hold a periodic box; the program's never do.
    const auto box = object->find("boxsize");
    // Only the presence of a box is kept, not its size; a missing key counts as null.
    settings.periodic = box != object->end() && box->second.type != json_value::kind::null;
    return settings;
}

}  // namespace quorix_tools
