#include "run/saved_tree.hpp"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read/input_error.hpp"

namespace quorix_tools {

bool is_index_file(const std::string& path) {
    // The first bytes of every index file (docs/index_format.md).
    static const char magic[8] = {'Q', 'O', 'R', 'X', 'T', 'R', 'E', 'E'};
    if (path == "-") return false;
    // Only a regular file is looked at, and only a path that names one is opened: a
    // byte read from a FIFO would be gone for the reader, and even opening one and
    // closing it again lets its producer start writing to a reader that then leaves,
    // which ends the producer with SIGPIPE (or leaves the real reader an early end of
    // input). The file is checked again once open, in case the path changed meanwhile.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char head[sizeof magic];
    const bool found = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                       ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                       std::memcmp(head, magic, sizeof magic) == 0;
    ::close(fd);
    return found;
}

saved_tree_header read_saved_tree_header(const std::string& path) {
    saved_tree_header header;
    header.path = path;
    header.info = Quorix::read_index_info(path);
    header.settings = read_index_settings(path, header.info.metadata);
    header.dimension = header.info.dimension;
    const index_settings& s = header.settings;
    if (s.saved_by.empty()) return header;
    auto refuse = [&](const std::string& what) {
        throw input_error(path, "", "the settings " + s.saved_by + " saved beside the tree are damaged: " + what);
    };
    if (s.points != header.info.point_count)
        refuse("they name " + std::to_string(s.points) + " points, the tree holds " +
               std::to_string(header.info.point_count));
    if (s.policy != header.info.policy) refuse("they name the policy " + s.policy + ", the tree " + header.info.policy);
    // A 2-D cloud may be kept as 3-D points with z = 0.
    if (s.dimension != header.info.dimension && !(s.dimension == 2 && header.info.point_type == "vector3f"))
        refuse("they name " + std::to_string(s.dimension) + "-D points, the tree holds " + header.info.point_type +
               " points of " + std::to_string(header.info.dimension));
    header.dimension = s.dimension;
    return header;
}

}  // namespace quorix_tools
