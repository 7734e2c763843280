#include "read/gzip_stream.hpp"

#include <algorithm>
#include <new>

#define ZLIB_CONST
#include <zlib.h>

#include "read/input_error.hpp"

namespace quorix_tools {
namespace {

// Inflated bytes are produced this many at a time, so that the output holds what the
// stream yielded plus at most one piece.
constexpr std::size_t output_piece = std::size_t{1} << 16;

// The fixed part of a gzip member header: an error this early in a member that
// follows another means the file goes on with something else.
constexpr unsigned long long member_header_size = 10;

}  // namespace

struct gzip_inflater::state {
    z_stream stream{};
    bool member_ended = false;
    unsigned members = 0;                 // members begun
    unsigned long long consumed = 0;      // compressed bytes taken so far
    unsigned long long member_start = 0;  // where the current member began
};

bool has_gzip_magic(const char* data, std::size_t size) noexcept {
    return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b;
}

gzip_inflater::gzip_inflater(std::string name) : state_(new state), name_(std::move(name)) {
    // 15 + 16: the largest window, and a gzip wrapper (header and CRC-32) rather than zlib's.
    const int status = inflateInit2(&state_->stream, 15 + 16);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK) throw input_error(name_, "", "cannot start the gzip decoder");
    state_->members = 1;
}

gzip_inflater::~gzip_inflater() { inflateEnd(&state_->stream); }

void gzip_inflater::feed(const char* data, std::size_t size, std::string& out) {
    state& s = *state_;
    z_stream& z = s.stream;
    while (size > 0) {
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
        z.next_in = reinterpret_cast<const Bytef*>(data);
        z.avail_in = piece;
        while (z.avail_in > 0) {
            if (s.member_ended) {
                // Concatenated members form one stream, as gzip itself reads them.
                inflateReset(&z);
                s.member_ended = false;
                s.member_start = s.consumed;
                ++s.members;
            }
            const std::size_t before = out.size();
            out.resize(before + output_piece);
            z.next_out = reinterpret_cast<Bytef*>(&out[before]);
            z.avail_out = static_cast<uInt>(output_piece);
            const uInt input_before = z.avail_in;
            const int status = inflate(&z, Z_NO_FLUSH);
            s.consumed += input_before - z.avail_in;
            out.resize(before + (output_piece - z.avail_out));
            if (status == Z_STREAM_END) {
                s.member_ended = true;
                continue;
            }
            if (status == Z_OK) continue;
            if (status == Z_MEM_ERROR) throw std::bad_alloc();
            if (s.members > 1 && s.consumed - s.member_start < member_header_size)
                throw input_error(name_, at_byte(s.member_start), "unexpected data after the end of the gzip stream");
            throw input_error(name_, at_byte(s.consumed),
                              std::string("corrupt gzip data") + (z.msg ? std::string(" (") + z.msg + ")" : ""));
        }
        data += piece;
        size -= piece;
    }
}

void gzip_inflater::finish() const {
    if (!state_->member_ended)
        throw input_error(name_, at_byte(state_->consumed), "truncated gzip data: the compressed stream ends early");
}

std::string gunzip(const std::string& name, const char* data, std::size_t size) {
    gzip_inflater inflater(name);
    std::string out;
    inflater.feed(data, size, out);
    inflater.finish();
    return out;
}

}  // namespace quorix_tools
