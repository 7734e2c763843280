// A cloud file's bytes as they arrive, for readers that parse while the file is read:
// from a file, a pipe or standard input (or from memory), inflated on the way when they
// start with gzip's magic, whatever the file is called.
//
// Readers look at the bytes through a window: fill(n) makes n bytes ahead visible at
// data(), consume(n) moves past them. The window holds what the reader asked for and
// one read's worth more, so memory follows what is being parsed, never the size of
// the input; a reader that must not hold a long stretch (a line without an end)
// decides for itself when to stop asking.
#ifndef QUORIX_TOOLS_READ_INPUT_STREAM_HPP
#define QUORIX_TOOLS_READ_INPUT_STREAM_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix_tools {

class gzip_inflater;

// Where the bytes come from.
class byte_source {
public:
    virtual ~byte_source() = default;
    // Up to `size` bytes into `into`: at least one unless the source has ended (0).
    virtual std::size_t read(char* into, std::size_t size) = 0;
};

class input_stream {
public:
    // `path` opened for reading; "-" is standard input, named "standard input" in
    // messages. Throws input_error ("cannot open: ...", "is a directory").
    static std::unique_ptr<input_stream> open_file(const std::string& path);
    // The bytes at [data, data + size), which must outlive the stream; `name` stands for
    // the file. With `piece` given they are handed out at most `piece` bytes a read and
    // their size is not told beforehand, as a pipe would deliver them.
    static std::unique_ptr<input_stream> over_memory(const std::string& name, const char* data, std::size_t size,
                                                     std::size_t piece = std::size_t(-1));

    // `size`: how many bytes the source will deliver, where it says (a regular file).
    input_stream(std::string name, std::unique_ptr<byte_source> source, std::optional<std::uint64_t> size);
    ~input_stream();
    input_stream(const input_stream&) = delete;
    input_stream& operator=(const input_stream&) = delete;

    const std::string& name() const noexcept { return name_; }
    bool gzipped() const noexcept { return inflater_ != nullptr; }

    // Makes at least `count` bytes visible at data(), fewer only where the input ends;
    // returns how many are visible. Throws input_error when the source fails or its
    // compressed data is corrupt or truncated.
    std::size_t fill(std::size_t count);
    // Reads once more, whatever is there; false when the input has ended.
    bool fill_more();
    const char* data() const noexcept { return buffer_.data() + begin_; }
    std::size_t available() const noexcept { return end_ - begin_; }
    void consume(std::size_t count) noexcept {
        begin_ += count;
        offset_ += count;
    }
    // The position of data() in the (inflated) input.
    std::uint64_t offset() const noexcept { return offset_; }
    // True when nothing is left.
    bool at_end() { return fill(1) == 0; }

    // Copies the next `count` bytes to `into` and moves past them, reading past the
    // window straight into `into` for large counts; fewer only where the input ends.
    std::size_t read(char* into, std::size_t count);
    // Moves past the next `count` bytes; fewer only where the input ends.
    std::uint64_t skip(std::uint64_t count);

    // The bytes left after data() when the input says so before it is read (an
    // uncompressed regular file), for checking a size a header announces before
    // anything is allocated for it.
    std::optional<std::uint64_t> remaining() const noexcept;

private:
    std::size_t pull(char* into, std::size_t capacity);

    std::string name_;
    std::unique_ptr<byte_source> source_;
    std::optional<std::uint64_t> size_;
    std::unique_ptr<gzip_inflater> inflater_;
    std::vector<char> raw_;  // compressed bytes read and not yet inflated
    std::size_t raw_begin_ = 0, raw_end_ = 0;
    bool raw_ended_ = false;
    std::vector<char> buffer_;  // the window is [begin_, end_)
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
};

// What is left of `in` after a reader has read everything it expected, for the message
// that refuses it: "1 byte", "12 bytes", or "more than 1048576 bytes" (no more is read
// to count it). Moves past what it counts.
std::string rest_of(input_stream& in);

}  // namespace quorix_tools

#endif
