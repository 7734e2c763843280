// The lines of a text input (a text cloud, a PLY header or ASCII body), one at a time:
// a line stays in the stream's window only until the next is asked for. A line that
// would hold a NUL byte, or run past `longest` bytes without ending, is reported as
// soon as the bytes that show it have arrived, so that binary data or a file without
// line breaks is refused without being read whole.
#ifndef QUORIX_TOOLS_READ_LINE_READER_HPP
#define QUORIX_TOOLS_READ_LINE_READER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "read/input_stream.hpp"

namespace quorix_tools {

class line_reader {
public:
    enum class status {
        line,      // [first(), last()) is the next line, without its line break
        end,       // the input has ended
        too_long,  // the line runs past `longest` bytes: [first(), last()) holds the first `longest`
        nul_byte,  // the line holds a NUL byte, at last()
    };

    line_reader(input_stream& in, std::size_t longest, std::size_t first_number = 1)
        : in_(in), longest_(longest), next_number_(first_number) {}

    status next() {
        in_.consume(taken_);
        taken_ = 0;
        number_ = next_number_++;
        offset_ = in_.offset();
        std::size_t scanned = 0;
        for (;;) {
            const char* const data = in_.data();
            const std::size_t limit = in_.available() < longest_ + 1 ? in_.available() : longest_ + 1;
            // (memchr may not be handed the null pointer of an empty window, even for 0 bytes.)
            const void* newline = limit > scanned ? std::memchr(data + scanned, '\n', limit - scanned) : nullptr;
            const std::size_t stop =
                newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : limit;
            if (const void* nul = stop > scanned ? std::memchr(data + scanned, '\0', stop - scanned) : nullptr) {
                length_ = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
                return status::nul_byte;
            }
            if (newline) {
                length_ = stop;
                taken_ = stop + 1;
                return status::line;
            }
            if (limit > longest_) {
                length_ = longest_;
                return status::too_long;
            }
            scanned = limit;
            if (!in_.fill_more()) {
                if (in_.available() == 0) return status::end;
                length_ = taken_ = in_.available();
                return status::line;  // the last line, without a line break
            }
        }
    }

    // Moves the stream past the line next() found, for a caller that reads on from
    // there without the line reader.
    void release() noexcept {
        in_.consume(taken_);
        taken_ = 0;
    }

    const char* first() const noexcept { return in_.data(); }
    const char* last() const noexcept { return in_.data() + length_; }
    std::size_t number() const noexcept { return number_; }    // 1-based, of the line next() found
    std::uint64_t offset() const noexcept { return offset_; }  // where that line starts in the input

private:
    input_stream& in_;
    std::size_t longest_;
    std::size_t next_number_;
    std::size_t number_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace quorix_tools

#endif
