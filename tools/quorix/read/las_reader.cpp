/*
 * Turns an uncompressed LAS stream into a three-dimensional float cloud. read_las picks the header
 * fields from fixed byte positions while the header lies at the front of the window, refuses
 * values it cannot work with, settles an origin, then skips to the points and converts them block
 * by block. Nothing is consumed before that skip, so positions in the header are also positions in
 * the input. Each coordinate is scaled and shifted as a double and narrowed to a float last.
 */
#include "read/las_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "read/cloud_builder.hpp"
#include "read/input_error.hpp"
#include "read/number_parser.hpp"

namespace quorix_tools {
namespace {

// The public header block: 227 bytes up to version 1.2, 235 in 1.3, 375 in 1.4.
constexpr std::size_t smallest_header = 227;
constexpr std::size_t header_14 = 375;

// The least record length of each point format: X, Y and Z (int32 each) always come first.
constexpr std::size_t record_lengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// Axes whose header bounds reach beyond this are read relative to an origin.
constexpr double far_from_zero = 65536.0;

// Fields lie at odd positions such as 105 and 131, where reading through a cast pointer would be
// misaligned; copying the bytes works at any address. The caller must have sizeof(T) bytes visible
// at p.
template <class T>
T load(const char* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);  // LAS is little-endian, as the machines this runs on
    return value;
}

// Seventeen significant digits tell any two doubles apart, and the longest such text, 24
// characters with sign and exponent, fits the buffer.
std::string number_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

}  // namespace

bool has_las_magic(const char* data, std::size_t size) noexcept {
    return size >= 4 && std::memcmp(data, "LASF", 4) == 0;
}

point_cloud read_las(input_stream& in, const std::vector<double>& origin) {
    const std::string& name = in.name();
    // The window may hold more than was asked for, hence the cap; a shorter input leaves head
    // below 375, which versions before 1.4 can do without.
    const std::size_t head = std::min(in.fill(header_14), header_14);
    const char* h = in.data();
    if (head < 4 || !has_las_magic(h, head)) throw input_error(name, at_byte(0), "not a LAS file (missing LASF magic)");
    if (head < smallest_header)
        throw input_error(name, at_byte(head),
                          "truncated header: " + std::to_string(head) + " bytes, a LAS header has " +
                              std::to_string(smallest_header) + " or more");
    const unsigned major = static_cast<unsigned char>(h[24]), minor = static_cast<unsigned char>(h[25]);
    if (major != 1 || minor > 4)
        throw input_error(name, at_byte(24),
                          "LAS version " + std::to_string(major) + "." + std::to_string(minor) +
                              " is not read (versions 1.0 to 1.4 are)");
    const unsigned format_byte = static_cast<unsigned char>(h[104]);
    // Tested before the range check below, so that a byte such as 0x83 is answered with how to
    // decompress the file and not with "point format 131".
    if (format_byte & 0xc0)
        throw input_error(name, at_byte(104),
                          "compressed LAS (LAZ) is not read: decompress it to .las first, for instance with "
                          "'laszip -i in.laz -o out.las' or 'pdal translate in.laz out.las'");
    const unsigned point_format = format_byte;
    if (point_format > 10)
        throw input_error(name, at_byte(104),
                          "point format " + std::to_string(point_format) + " is not read (formats 0 to 10 are)");
    const std::size_t header_size = load<std::uint16_t>(h + 94);
    const std::uint32_t point_offset = load<std::uint32_t>(h + 96);
    const std::size_t record_length = load<std::uint16_t>(h + 105);
    const std::size_t least_header = minor >= 4 ? header_14 : smallest_header;
    if (header_size < least_header)
        throw input_error(name, at_byte(94),
                          "header size " + std::to_string(header_size) + " is less than the " +
                              std::to_string(least_header) + " bytes of a LAS 1." + std::to_string(minor) + " header");
    if (point_offset < header_size)
        throw input_error(name, at_byte(96),
                          "the points start at byte " + std::to_string(point_offset) + ", inside the header (" +
                              std::to_string(header_size) + " bytes)");
    // Longer records are accepted: the point loop steps by record_length, so extra bytes in a
    // record are passed over. The check also keeps the length at 20 or more, so the divisions by
    // it never meet zero.
    if (record_length < record_lengths[point_format])
        throw input_error(name, at_byte(105),
                          "point records of " + std::to_string(record_length) + " bytes, less than the " +
                              std::to_string(record_lengths[point_format]) + " of point format " +
                              std::to_string(point_format));
    std::uint64_t count = load<std::uint32_t>(h + 107);
    if (minor >= 4 && head >= header_14) {
        // Version 1.4 counts in 64 bits; the older field may then hold 0.
        const std::uint64_t wide = load<std::uint64_t>(h + 247);
        // Where both counts are set they must agree; where one is 0 the other is used.
        if (wide != 0 && count != 0 && wide != count)
            throw input_error(name, at_byte(247),
                              "the header counts " + std::to_string(wide) + " points and, in its older field, " +
                                  std::to_string(count));
        if (wide != 0) count = wide;
    }
    double scale[3], offset[3], highest[3], lowest[3];
    for (int a = 0; a < 3; ++a) {
        scale[a] = load<double>(h + 131 + 8 * a);
        offset[a] = load<double>(h + 155 + 8 * a);
        // The bounds come in pairs per axis, highest first, hence the step of 16: x at 179 and
        // 187, y at 195 and 203, z at 211 and 219.
        highest[a] = load<double>(h + 179 + 16 * a);
        lowest[a] = load<double>(h + 187 + 16 * a);
        // A zero scale would put every point at the offset on that axis. The bounds are not tested
        // here, since they only help to choose an origin.
        if (!std::isfinite(scale[a]) || scale[a] == 0.0 || !std::isfinite(offset[a]))
            throw input_error(name, at_byte(131 + 8 * a),
                              std::string("the ") + "xyz"[a] + " scale " + number_text(scale[a]) + " and offset " +
                                  number_text(offset[a]) + " do not make coordinates");
    }
    if (count == 0) throw input_error(name, "", "no points (the header counts 0)");

    point_cloud cloud;
    cloud.dimension = 3;
    if (!origin.empty()) {
        cloud.origin = origin;
        // An origin given for fewer axes is filled up with zeros, so {500000} becomes {500000, 0,
        // 0}; entries past the third are dropped.
        cloud.origin.resize(3, 0.0);
    } else {
        bool any = false;
        std::vector<double> own(3, 0.0);
        for (int a = 0; a < 3; ++a)
            if (std::isfinite(lowest[a]) && std::isfinite(highest[a]) &&
                std::max(std::fabs(lowest[a]), std::fabs(highest[a])) > far_from_zero) {
                // With a lowest x of 500000.7 the origin is 500000, and a point at 500123.25 is
                // kept as 123.25. Axes near zero, or with bounds that are not finite, keep 0.
                own[static_cast<std::size_t>(a)] = std::floor(lowest[a]);
                any = true;
            }
        if (any) cloud.origin = own;
    }
    const double shift[3] = {cloud.origin.empty() ? 0.0 : cloud.origin[0], cloud.origin.empty() ? 0.0 : cloud.origin[1],
                             cloud.origin.empty() ? 0.0 : cloud.origin[2]};

    // The variable-length records between the header and the points are skipped.
    const std::uint64_t to_skip = point_offset;
    // The window moves here, so h must not be used from this point on; every header field needed
    // later has been copied out.
    if (in.skip(to_skip) < to_skip)
        throw input_error(
            name, at_byte(in.offset()),
            "the file ends before its points, which the header places at byte " + std::to_string(point_offset));
    cloud_builder coordinates;
    // Room is set aside only when the input is known to hold all the records, so a false count
    // cannot cause a huge allocation. Dividing avoids overflow in count * record_length: 1000
    // records of 20 bytes with 19999 bytes left gives 999, and nothing is reserved.
    if (const std::optional<std::uint64_t> left = in.remaining())
        if (count <= *left / record_length) coordinates.expect(static_cast<std::size_t>(count) * 3);
    // About 64 KiB at a time: 3276 records of 20 bytes, or a single one of 65535.
    const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / record_length);
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, count - done));
        // Only whole records count; the division drops a partial one at the end of the input,
        // which the check after the loop then reports.
        const std::size_t got = std::min(in.fill(want * record_length), want * record_length) / record_length;
        const char* data = in.data();
        for (std::size_t i = 0; i < got; ++i) {
            float xyz[3];
            for (int a = 0; a < 3; ++a) {
                const double value =
                    static_cast<double>(load<std::int32_t>(data + i * record_length + 4 * a)) * scale[a] + offset[a];
                // The shift is taken off in double precision; narrowing first would already have
                // lost the digits the origin is there to save.
                const parsed_number narrowed = narrow_coordinate(value - shift[a]);
                if (narrowed.status != number_status::ok)
                    throw input_error(name, at_byte(in.offset() + i * record_length + 4 * a),
                                      "point " + std::to_string(done + i + 1) + ", " + "xyz"[a] + ": " +
                                          value_problem(value - shift[a]));
                xyz[a] = narrowed.value;
            }
            coordinates.append(xyz, 3);
        }
        // This has to follow the loop, which reads through data and adds to in.offset() as the
        // start of the block when it reports a bad value.
        in.consume(got * record_length);
        done += got;
        if (got < want)
            throw input_error(name, at_byte(in.offset()),
                              "truncated point data: point " + std::to_string(done + 1) + " of " +
                                  std::to_string(count) + " is incomplete (records of " +
                                  std::to_string(record_length) + " bytes)");
    }
    // The builder yields the coordinates only; cloud has served to carry the origin, which is
    // handed over here.
    point_cloud read = coordinates.take(3);
    read.origin = cloud.origin;
    return read;
}

}  // namespace quorix_tools
