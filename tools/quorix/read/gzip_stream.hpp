// gzip-compressed clouds, recognised by their magic bytes whatever the file is called,
// inflated as they are read: the caller hands in compressed bytes and takes out as many
// inflated bytes as it has room for, so nothing is held beyond the two buffers it owns.
#ifndef QUORIX_TOOLS_READ_GZIP_STREAM_HPP
#define QUORIX_TOOLS_READ_GZIP_STREAM_HPP

#include <cstddef>
#include <memory>
#include <string>

namespace quorix_tools {

// True when `data` starts with the two bytes of a gzip member.
bool has_gzip_magic(const char* data, std::size_t size) noexcept;

// Inflates one or more concatenated gzip members (read as one stream, as gzip itself
// reads them).
class gzip_inflater {
public:
    explicit gzip_inflater(std::string name);  // `name` is used in messages
    ~gzip_inflater();
    gzip_inflater(const gzip_inflater&) = delete;
    gzip_inflater& operator=(const gzip_inflater&) = delete;

    // Inflates from [data, data + size) into [out, out + capacity); advances `data` and
    // `size` past what it took and returns the bytes it wrote. It stops when `out` is
    // full or the input is used up. Throws input_error on corrupt data.
    std::size_t inflate(const char*& data, std::size_t& size, char* out, std::size_t capacity);

    // Throws input_error unless the input ended at the end of a member.
    void finish() const;

private:
    struct state;
    std::unique_ptr<state> state_;
    std::string name_;
};

}  // namespace quorix_tools

#endif
