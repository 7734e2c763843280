#include "read/cloud_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "read/las_reader.hpp"
#include "read/npy_reader.hpp"
#include "read/pcd_reader.hpp"

namespace quorix_tools {
namespace {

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

cloud_format format_of(const std::string& name, const char* head, std::size_t size) {
    if (has_npy_magic(head, size)) return cloud_format::npy;
    if (has_las_magic(head, size)) return cloud_format::las;
    if (has_pcd_magic(head, size)) return cloud_format::pcd;
    const std::size_t magic = size >= 3 && std::memcmp(head, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
    if (size >= magic + 3 && std::memcmp(head + magic, "ply", 3) == 0 &&
        (size == magic + 3 || head[magic + 3] == '\n' || head[magic + 3] == '\r'))
        return cloud_format::ply;
    const std::string extension = extension_of(name);
    if (extension == "ply") return cloud_format::ply;
    if (extension == "npy") return cloud_format::npy;
    if (extension == "las" || extension == "laz") return cloud_format::las;
    if (extension == "pcd") return cloud_format::pcd;
    return cloud_format::text;
}

const char* format_name(cloud_format format) noexcept {
    switch (format) {
        case cloud_format::ply: return "PLY";
        case cloud_format::npy: return ".npy";
        case cloud_format::las: return "LAS";
        case cloud_format::pcd: return "PCD";
        case cloud_format::text: break;
    }
    return "text";
}

}  // namespace quorix_tools
