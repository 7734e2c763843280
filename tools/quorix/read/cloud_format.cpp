#include "read/cloud_format.hpp"

#include <algorithm>
#include <cctype>

#include "read/npy_reader.hpp"

namespace quorix_tools {
namespace {

bool starts_with(const std::string& bytes, const char* prefix, std::size_t length) {
    return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The extension of the last component of `name`, lower case, with a final ".gz" removed first.
std::string extension_of(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    std::string base = lower_case(slash == std::string::npos ? name : name.substr(slash + 1));
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
    const std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

}  // namespace

cloud_format format_of(const std::string& name, const std::string& bytes) {
    if (has_npy_magic(bytes)) return cloud_format::npy;
    const std::size_t magic = starts_with(bytes, "\xef\xbb\xbf", 3) ? 3 : 0;
    if (bytes.compare(magic, 3, "ply") == 0 &&
        (bytes.size() == magic + 3 || bytes[magic + 3] == '\n' || bytes[magic + 3] == '\r'))
        return cloud_format::ply;
    const std::string extension = extension_of(name);
    if (extension == "ply") return cloud_format::ply;
    if (extension == "npy") return cloud_format::npy;
    return cloud_format::text;
}

}  // namespace quorix_tools
