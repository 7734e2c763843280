/*
 * Holds bytes on disk behind a single descriptor: the constructor opens it, write() appends and
 * counts in size_, read_back() replays that many bytes, and the destructor's close frees the
 * nameless file.
 */
#include "write/spool_file.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "write/output_file.hpp"

namespace quorix_tools {

spool_file::spool_file(const std::string& directory) : directory_(directory) {
#ifdef O_TMPFILE
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd_ < 0) {  // file systems without nameless files
        std::string pattern = directory + "/.quorix-spool-XXXXXX";
        // mkostemp puts the name it chose into pattern, which the unlink below needs.
        fd_ = ::mkostemp(&pattern[0], O_CLOEXEC);
        if (fd_ < 0) fail("cannot create a temporary file");
        ::unlink(pattern.c_str());
    }
}

spool_file::~spool_file() {
    if (fd_ >= 0) ::close(fd_);
}

void spool_file::fail(const std::string& what) const {
    throw output_error(directory_ + ": " + what + " for the output: " + std::strerror(errno));
}

void spool_file::write(const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take only part of the bytes, so the loop resumes after those taken.
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail("cannot write a temporary file");
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    size_ += bytes.size();
}

// pread leaves the descriptor's own position alone, so write() can still append afterwards. The
// block is reused, so each() must not keep the pointer; a file that ends before size_ counts as a
// failure.
void spool_file::read_back(const std::function<void(const char*, std::size_t)>& each) const {
    std::vector<char> block(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < size_;) {
        const ssize_t got = ::pread(fd_, block.data(), block.size(), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("cannot read back a temporary file");
        each(block.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
}

}  // namespace quorix_tools
