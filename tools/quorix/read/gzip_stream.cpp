#include "read/gzip_stream.hpp"

#include <algorithm>
#include <new>
#include <string>

#define ZLIB_CONST
#include <zlib.h>

#include "read/input_error.hpp"

namespace quorix_tools {
namespace {

// The fixed part of a gzip member header: an error this early in a member that
// follows another means the file goes on with something else.
constexpr unsigned long long member_header_size = 10;

// zlib counts in unsigned int: larger requests are served in parts.
constexpr std::size_t largest_part = std::size_t{1} << 30;

}  // namespace

struct gzip_inflater::state {
    z_stream stream{};
    bool member_ended = false;
    unsigned members = 0;                 // members begun
    unsigned long long consumed = 0;      // compressed bytes taken so far
    unsigned long long member_start = 0;  // where the current member began
    // A fault found after some bytes were inflated in the same call: those bytes are
    // handed out first, the fault reported by the next call, so that a reader sees the
    // same bytes before the fault however the input was cut.
    bool failed = false;
    std::string fault_location, fault;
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

std::size_t gzip_inflater::inflate(const char*& data, std::size_t& size, char* out, std::size_t capacity) {
    state& s = *state_;
    if (s.failed) throw input_error(name_, s.fault_location, s.fault);
    z_stream& z = s.stream;
    std::size_t produced = 0;
    while (size > 0 && produced < capacity) {
        if (s.member_ended) {
            inflateReset(&z);
            s.member_ended = false;
            s.member_start = s.consumed;
            ++s.members;
        }
        const uInt in_part = static_cast<uInt>(std::min(size, largest_part));
        const uInt out_part = static_cast<uInt>(std::min(capacity - produced, largest_part));
        z.next_in = reinterpret_cast<const Bytef*>(data);
        z.avail_in = in_part;
        z.next_out = reinterpret_cast<Bytef*>(out + produced);
        z.avail_out = out_part;
        const int status = ::inflate(&z, Z_NO_FLUSH);
        const std::size_t taken = in_part - z.avail_in;
        s.consumed += taken;
        data += taken;
        size -= taken;
        produced += out_part - z.avail_out;
        if (status == Z_STREAM_END) {
            s.member_ended = true;
            continue;
        }
        if (status == Z_OK || status == Z_BUF_ERROR) {
            if (taken == 0 && z.avail_out == out_part) break;  // no progress: wait for the caller
            continue;
        }
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        s.failed = true;
        if (s.members > 1 && s.consumed - s.member_start < member_header_size) {
            s.fault_location = at_byte(s.member_start);
            s.fault = "unexpected data after the end of the gzip stream";
        } else {
            s.fault_location = at_byte(s.consumed);
            s.fault = std::string("corrupt gzip data") + (z.msg ? std::string(" (") + z.msg + ")" : "");
        }
        if (produced == 0) throw input_error(name_, s.fault_location, s.fault);
        break;
    }
    return produced;
}

void gzip_inflater::finish() const {
    if (state_->failed) throw input_error(name_, state_->fault_location, state_->fault);
    if (!state_->member_ended)
        throw input_error(name_, at_byte(state_->consumed), "truncated gzip data: the compressed stream ends early");
}

}  // namespace quorix_tools
