/*
 * Builds a version 1.0 .npy header as one string: dtype and shape go into a dictionary literal,
 * spaces pad it, and a 10-byte prefix goes in front.
 */
#include "write/npy_header.hpp"

#include <stdexcept>

namespace quorix_tools {
namespace {

constexpr bool little_endian =
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    false;
#else
    true;
#endif

}  // namespace

std::string npy_int64() { return little_endian ? "<i8" : ">i8"; }
std::string npy_float32() { return little_endian ? "<f4" : ">f4"; }

std::string npy_header(const std::string& descr, const std::vector<std::uint64_t>& shape, std::size_t fixed_length) {
    std::string dictionary = "{'descr': " + descr + ", 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) dictionary += (i ? ", " : "") + std::to_string(shape[i]);
    // A tuple of one needs its trailing comma: {5} gives (5,), while {5, 3} gives (5, 3).
    dictionary += shape.size() == 1 ? ",), }" : "), }";

    constexpr std::size_t prefix = 10;  // magic, version, header length
    std::size_t total = fixed_length;
    // Rounds up to 64: a 60-byte dictionary needs 71 bytes, so total is 128, with 57 spaces.
    if (total == 0) total = (prefix + dictionary.size() + 1 + 63) / 64 * 64;
    if (prefix + dictionary.size() + 1 > total || total - prefix > 0xffff)
        throw std::logic_error("npy header longer than its room");
    dictionary.append(total - prefix - dictionary.size() - 1, ' ');
    dictionary += '\n';

    // The explicit 8 keeps the final zero byte.
    std::string header("\x93NUMPY\x01\x00", 8);
    const std::size_t length = dictionary.size();
    header += static_cast<char>(length & 0xff);
    header += static_cast<char>(length >> 8);
    return header + dictionary;
}

}  // namespace quorix_tools
