// gzip-compressed clouds, recognised by their magic bytes whatever the file is called,
// inflated as they are read. The output grows with what the stream actually yields:
// nothing is reserved on the word of the size the stream claims.
#ifndef QUORIX_TOOLS_READ_GZIP_STREAM_HPP
#define QUORIX_TOOLS_READ_GZIP_STREAM_HPP

#include <cstddef>
#include <memory>
#include <string>

namespace quorix_tools {

// True when `data` starts with the two bytes of a gzip member.
bool has_gzip_magic(const char* data, std::size_t size) noexcept;

// Inflates one or more concatenated gzip members fed in pieces of any size.
class gzip_inflater {
public:
    explicit gzip_inflater(std::string name);  // `name` is used in messages
    ~gzip_inflater();
    gzip_inflater(const gzip_inflater&) = delete;
    gzip_inflater& operator=(const gzip_inflater&) = delete;

    // Appends what `data` inflates to. Throws input_error on corrupt data.
    void feed(const char* data, std::size_t size, std::string& out);

    // Throws input_error unless the input ended at the end of a member.
    void finish() const;

private:
    struct state;
    std::unique_ptr<state> state_;
    std::string name_;
};

// The whole of a compressed image held in memory, inflated.
std::string gunzip(const std::string& name, const char* data, std::size_t size);

}  // namespace quorix_tools

#endif
