#include "read/file_bytes.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "read/gzip_stream.hpp"
#include "read/input_error.hpp"

namespace quorix_tools {
namespace {

constexpr std::size_t read_piece = std::size_t{1} << 20;

}  // namespace

file_descriptor::~file_descriptor() { ::close(fd_); }

std::size_t read_some(const std::string& path, int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EISDIR) throw input_error(path, "", "is a directory");
        throw input_error(path, "", std::string("read failed: ") + std::strerror(errno));
    }
}

std::string read_file_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(path, "", std::string("cannot open: ") + std::strerror(errno));
    const file_descriptor file(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw input_error(path, "", std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw input_error(path, "", "is a directory");

    // Plain files are read whole; compressed ones are inflated piece by piece, so that
    // the compressed image is never held in memory beside what it inflates to.
    std::string plain;
    if (S_ISREG(info.st_mode)) plain.reserve(static_cast<std::size_t>(info.st_size));
    std::unique_ptr<gzip_inflater> inflater;
    std::string inflated;
    const std::unique_ptr<char[]> piece(new char[read_piece]);
    bool decided = false;
    for (;;) {
        const std::size_t n = read_some(path, fd, piece.get(), read_piece);
        if (n == 0) break;
        if (inflater) {
            inflater->feed(piece.get(), n, inflated);
            continue;
        }
        plain.append(piece.get(), n);
        if (decided || plain.size() < 2) continue;
        decided = true;
        if (has_gzip_magic(plain.data(), plain.size())) {
            inflater.reset(new gzip_inflater(path));
            inflater->feed(plain.data(), plain.size(), inflated);
            std::string().swap(plain);
        }
    }
    if (!inflater) return plain;
    inflater->finish();
    return inflated;
}

}  // namespace quorix_tools
