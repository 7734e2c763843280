#include "point_cloud.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "npy_reader.hpp"
#include "ply_reader.hpp"
#include "text_reader.hpp"

namespace quorix_tools {

std::string read_file_bytes(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) throw input_error(path, "", "is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error(path, "", std::string("cannot open: ") + std::strerror(errno));
    std::string bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw input_error(path, "", "cannot determine its size (not a regular file?)");
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(&bytes[0], size);
    if (in.gcount() != size) throw input_error(path, "", std::string("read failed: ") + std::strerror(errno));
    return bytes;
}

const char* non_finite_name(double value) noexcept { return std::isnan(value) ? "NaN" : "infinite"; }

cloud_format format_of(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return cloud_format::text;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "ply") return cloud_format::ply;
    if (ext == "npy") return cloud_format::npy;
    return cloud_format::text;
}

point_cloud read_cloud(const std::string& path) {
    switch (format_of(path)) {
        case cloud_format::ply: return read_ply(path);
        case cloud_format::npy: return read_npy(path);
        case cloud_format::text: break;
    }
    return read_text(path);
}

}  // namespace quorix_tools
