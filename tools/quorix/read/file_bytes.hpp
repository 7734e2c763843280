// Reading a cloud file's bytes through the system's file descriptors: the whole file,
// inflated when it is gzip-compressed, and the pieces the readers that read a file
// straight into a cloud are made of.
#ifndef QUORIX_TOOLS_READ_FILE_BYTES_HPP
#define QUORIX_TOOLS_READ_FILE_BYTES_HPP

#include <cstddef>
#include <string>

namespace quorix_tools {

// The whole file, inflated when it starts with gzip's magic; input_error naming it
// ("cannot open: ...") when it cannot be read.
std::string read_file_bytes(const std::string& path);

// An open file descriptor, closed when it goes out of scope.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor();
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Up to `size` bytes of `fd` into `into`, fewer only at the end of the file (0 there).
// Throws input_error naming `path` when the read fails.
std::size_t read_some(const std::string& path, int fd, char* into, std::size_t size);

}  // namespace quorix_tools

#endif
