#include "read/pcd_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "read/cloud_builder.hpp"
#include "read/input_error.hpp"
#include "read/line_reader.hpp"
#include "read/number_parser.hpp"
#include "read/text_reader.hpp"

namespace quorix_tools {
namespace {

constexpr std::size_t longest_header_line = std::size_t{1} << 16;
constexpr std::uint64_t longest_header = std::uint64_t{1} << 20;
// LZF writes at most 264 bytes for a back reference of 3 bytes: no block yields more.
constexpr std::uint64_t largest_lzf_ratio = 88;

struct field {
    std::string name;
    std::size_t size = 4;
    char type = 'F';
    std::size_t count = 1;
    std::size_t offset = 0;       // in a binary record
    std::size_t first_value = 0;  // its first value's place in an ASCII row
};

enum class data_kind { ascii, binary, binary_compressed };

struct pcd_header {
    std::vector<field> fields;
    std::uint64_t points = 0;
    data_kind data = data_kind::ascii;
    std::size_t record_size = 0;  // bytes a point in binary
    std::size_t row_values = 0;   // values a point in ASCII
    std::size_t data_line = 0;    // the line an ASCII body starts on
};

std::vector<std::string> split_words(const char* p, const char* end) {
    std::vector<std::string> words;
    while (p != end) {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
        const char* start = p;
        while (p != end && *p != ' ' && *p != '\t' && *p != '\r') ++p;
        if (p != start) words.emplace_back(start, p);
    }
    return words;
}

bool to_number(const std::string& word, std::uint64_t& value) {
    const char* last = word.data() + word.size();
    const auto parsed = std::from_chars(word.data(), last, value);
    return parsed.ec == std::errc() && parsed.ptr == last;
}

std::string quoted(const std::string& text) { return quoted_token(text.data(), text.data() + text.size()); }

pcd_header read_header(input_stream& in) {
    const std::string& name = in.name();
    pcd_header h;
    line_reader lines(in, longest_header_line);
    std::vector<std::string> sizes, types, counts;
    std::optional<std::uint64_t> width, height, points;
    const std::uint64_t start = in.offset();
    for (;;) {
        const line_reader::status status = lines.next();
        const std::string where = at_line(lines.number());
        if (status == line_reader::status::end)
            throw input_error(name, at_line(lines.number() - 1), "the header ends without a DATA line");
        if (status == line_reader::status::nul_byte) throw input_error(name, where, "a NUL byte in the header");
        if (status == line_reader::status::too_long)
            throw input_error(name, where, "header line longer than " + std::to_string(longest_header_line) + " bytes");
        if (lines.offset() - start > longest_header)
            throw input_error(name, where, "header longer than " + std::to_string(longest_header) + " bytes");
        const std::vector<std::string> words = split_words(lines.first(), lines.last());
        if (words.empty() || words[0][0] == '#') continue;
        const std::string& key = words[0];
        const std::vector<std::string> values(words.begin() + 1, words.end());
        const auto one_number = [&](std::optional<std::uint64_t>& into) {
            std::uint64_t n = 0;
            if (values.size() != 1 || !to_number(values[0], n))
                throw input_error(name, where, key + " expects one non-negative integer");
            into = n;
        };
        if (key == "VERSION" || key == "VIEWPOINT") continue;
        if (key == "FIELDS" || key == "COLUMNS") {
            if (values.empty()) throw input_error(name, where, "FIELDS names no field");
            h.fields.clear();
            for (const std::string& v : values) h.fields.push_back({v});
        } else if (key == "SIZE") {
            sizes = values;
        } else if (key == "TYPE") {
            types = values;
        } else if (key == "COUNT") {
            counts = values;
        } else if (key == "WIDTH") {
            one_number(width);
        } else if (key == "HEIGHT") {
            one_number(height);
        } else if (key == "POINTS") {
            one_number(points);
        } else if (key == "DATA") {
            if (values.size() != 1) throw input_error(name, where, "DATA expects ascii, binary or binary_compressed");
            if (values[0] == "ascii")
                h.data = data_kind::ascii;
            else if (values[0] == "binary")
                h.data = data_kind::binary;
            else if (values[0] == "binary_compressed")
                h.data = data_kind::binary_compressed;
            else
                throw input_error(name, where,
                                  "DATA " + quoted(values[0]) + " is not ascii, binary or binary_compressed");
            h.data_line = lines.number() + 1;
            lines.release();
            break;
        } else {
            throw input_error(name, where, "unknown header keyword " + quoted(key));
        }
    }
    const std::string where = at_line(h.data_line - 1);
    if (h.fields.empty()) throw input_error(name, where, "the header has no FIELDS line");
    const std::size_t n = h.fields.size();
    if (sizes.size() != n || types.size() != n || (!counts.empty() && counts.size() != n))
        throw input_error(
            name, where,
            "FIELDS names " + std::to_string(n) + " fields, but SIZE, TYPE or COUNT gives another number of entries");
    for (std::size_t f = 0; f < n; ++f) {
        field& fd = h.fields[f];
        std::uint64_t size = 0, count = 1;
        if (!to_number(sizes[f], size) || (size != 1 && size != 2 && size != 4 && size != 8))
            throw input_error(name, where,
                              "field " + quoted(fd.name) + ": SIZE " + quoted(sizes[f]) + " is not 1, 2, 4 or 8");
        if (types[f] != "F" && types[f] != "I" && types[f] != "U")
            throw input_error(name, where,
                              "field " + quoted(fd.name) + ": TYPE " + quoted(types[f]) + " is not F, I or U");
        if (types[f] == "F" && size != 4 && size != 8)
            throw input_error(name, where,
                              "field " + quoted(fd.name) + ": a float of " + std::to_string(size) + " bytes");
        if (!counts.empty() && (!to_number(counts[f], count) || count == 0 || count > (1u << 20)))
            throw input_error(name, where,
                              "field " + quoted(fd.name) + ": COUNT " + quoted(counts[f]) + " is not 1 or more");
        fd.size = static_cast<std::size_t>(size);
        fd.type = types[f][0];
        fd.count = static_cast<std::size_t>(count);
        fd.offset = h.record_size;
        fd.first_value = h.row_values;
        h.record_size += fd.size * fd.count;
        h.row_values += fd.count;
    }
    if (!points && width && height) points = *width * *height;
    if (!points) throw input_error(name, where, "the header gives no POINTS (nor WIDTH and HEIGHT)");
    if (width && height &&
        (*width == 0 || *height > std::numeric_limits<std::uint64_t>::max() / *width || *width * *height != *points))
        throw input_error(name, where,
                          "POINTS " + std::to_string(*points) + " is not WIDTH " + std::to_string(*width) +
                              " x HEIGHT " + std::to_string(*height));
    h.points = *points;
    if (h.points == 0) throw input_error(name, "", "no points (POINTS is 0)");
    return h;
}

double decode(const unsigned char* p, const field& f) noexcept {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < f.size; ++i) raw |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if (f.type == 'U') return static_cast<double>(raw);
    if (f.type == 'I') {
        const std::uint64_t sign = std::uint64_t{1} << (8 * f.size - 1);
        return static_cast<double>(static_cast<std::int64_t>((raw ^ sign) - sign));
    }
    if (f.size == 4) {
        const std::uint32_t bits = static_cast<std::uint32_t>(raw);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double v;
    std::memcpy(&v, &raw, 8);
    return v;
}

}  // namespace

bool has_pcd_magic(const char* data, std::size_t size) noexcept {
    return (size >= 6 && std::memcmp(data, "# .PCD", 6) == 0) || (size >= 8 && std::memcmp(data, "VERSION ", 8) == 0);
}

std::size_t lzf_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size,
                           std::string& fault) {
    std::size_t ip = 0, op = 0;
    while (ip < in_size) {
        const std::size_t at = ip;
        const unsigned ctrl = in[ip++];
        if (ctrl < 32) {  // a run of ctrl + 1 bytes as they are
            const std::size_t length = ctrl + 1;
            if (length > in_size - ip) return fault = "a literal run past the end of the block", at;
            if (length > out_size - op) return fault = "more bytes than the header announces", at;
            std::memcpy(out + op, in + ip, length);
            ip += length;
            op += length;
            continue;
        }
        // A copy of earlier output: 3 to 264 bytes, from up to 8192 bytes back.
        std::size_t length = ctrl >> 5;
        if (length == 7) {
            if (ip == in_size) return fault = "a back reference cut short", at;
            length += in[ip++];
        }
        if (ip == in_size) return fault = "a back reference cut short", at;
        const std::size_t distance = ((ctrl & 0x1fu) << 8) + in[ip++] + 1;
        length += 2;
        if (distance > op) return fault = "a back reference before the start of the data", at;
        if (length > out_size - op) return fault = "more bytes than the header announces", at;
        for (std::size_t i = 0; i < length; ++i, ++op) out[op] = out[op - distance];  // may overlap itself
    }
    if (op != out_size) return fault = "fewer bytes than the header announces", in_size;
    return in_size;
}

point_cloud read_pcd(input_stream& in, const read_options& options) {
    const std::string& name = in.name();
    const pcd_header h = read_header(in);
    if (!options.columns.empty())
        throw input_error(name, "", "--columns chooses a PCD file's fields by name, such as x,y,z");
    // The fields that hold the coordinates.
    std::vector<const field*> chosen;
    const auto find = [&](const std::string& wanted) -> const field* {
        for (const field& f : h.fields)
            if (same_column_name(f.name, wanted)) return &f;
        return nullptr;
    };
    if (options.column_names.empty()) {
        for (const char* axis : {"x", "y", "z"})
            if (const field* f = find(axis)) chosen.push_back(f);
        if (chosen.size() < 2 || chosen[0]->name != "x" || chosen[1]->name != "y")
            throw input_error(name, at_line(h.data_line - 1),
                              "no fields x and y: --columns names the fields that hold the coordinates");
    } else {
        for (const std::string& wanted : options.column_names) {
            const field* f = find(wanted);
            if (!f) throw input_error(name, at_line(h.data_line - 1), "no field " + quoted(wanted) + " (--columns)");
            chosen.push_back(f);
        }
    }
    for (const field* f : chosen)
        if (f->count != 1)
            throw input_error(name, at_line(h.data_line - 1),
                              "field " + quoted(f->name) + " holds " + std::to_string(f->count) +
                                  " values a point: a coordinate holds one");
    const std::size_t dimension = chosen.size();
    std::vector<float> point(dimension);
    cloud_builder coordinates;
    const auto narrowed = [&](double value, std::size_t c, const auto& where, std::uint64_t p) {
        const parsed_number n =
            std::isfinite(value) ? narrow_coordinate(value - options.origin_of(c)) : narrow_coordinate(value);
        if (n.status != number_status::ok)
            throw input_error(
                name, where,
                "point " + std::to_string(p + 1) + ", field " + quoted(chosen[c]->name) + ": " + value_problem(value));
        return n.value;
    };

    if (h.data == data_kind::ascii) {
        line_reader lines(in, longest_text_line, h.data_line);
        std::vector<std::pair<const char*, const char*>> tokens;
        for (std::uint64_t p = 0; p <= h.points; ++p) {
            line_reader::status status;
            do {
                status = lines.next();
                if (status == line_reader::status::nul_byte)
                    throw input_error(name, at_line(lines.number()), "a NUL byte: binary data in an ASCII body");
                if (status == line_reader::status::too_long)
                    throw input_error(
                        name, at_line(lines.number()),
                        "longer than " + std::to_string(longest_text_line) + " bytes without a line break");
                tokens.clear();
                if (status == line_reader::status::line) {
                    const char* q = lines.first();
                    const char* const end = lines.last();
                    while (q != end) {
                        while (q != end && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
                        const char* start = q;
                        while (q != end && *q != ' ' && *q != '\t' && *q != '\r') ++q;
                        if (q != start) tokens.emplace_back(start, q);
                    }
                }
            } while (status == line_reader::status::line && tokens.empty());
            const std::string where = at_line(lines.number());
            if (p == h.points) {
                if (status != line_reader::status::end)
                    throw input_error(name, where,
                                      "data after the last of the " + std::to_string(h.points) + " points");
                break;
            }
            if (status == line_reader::status::end)
                throw input_error(
                    name, at_line(lines.number() - 1),
                    "the file ends before point " + std::to_string(p + 1) + " of " + std::to_string(h.points));
            if (tokens.size() != h.row_values)
                throw input_error(name, where,
                                  "point " + std::to_string(p + 1) + " has " + std::to_string(tokens.size()) +
                                      " values, expected " + std::to_string(h.row_values));
            for (std::size_t c = 0; c < dimension; ++c) {
                const auto& [first, last] = tokens[chosen[c]->first_value];
                const parsed_number parsed = parse_coordinate(first, last, options.origin_of(c));
                if (parsed.status != number_status::ok)
                    throw input_error(name, where,
                                      "point " + std::to_string(p + 1) + ", field " + quoted(chosen[c]->name) + ": " +
                                          number_problem(parsed, first, last));
                point[c] = parsed.value;
            }
            coordinates.append(point.data(), dimension);
        }
        return coordinates.take(dimension);
    }

    const std::optional<std::uint64_t> known = in.remaining();
    const bool too_many = h.points > std::numeric_limits<std::uint64_t>::max() / h.record_size;
    const std::uint64_t body_size = too_many ? std::numeric_limits<std::uint64_t>::max() : h.points * h.record_size;
    if (h.data == data_kind::binary) {
        if (known && !too_many && h.points <= *known / h.record_size)
            coordinates.expect(static_cast<std::size_t>(h.points) * dimension);
        const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / h.record_size);
        for (std::uint64_t done = 0; done < h.points;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, h.points - done));
            const std::size_t got = std::min(in.fill(want * h.record_size), want * h.record_size) / h.record_size;
            const unsigned char* data = reinterpret_cast<const unsigned char*>(in.data());
            for (std::size_t i = 0; i < got; ++i) {
                for (std::size_t c = 0; c < dimension; ++c) {
                    const std::size_t at = i * h.record_size + chosen[c]->offset;
                    point[c] = narrowed(decode(data + at, *chosen[c]), c, at_byte(in.offset() + at), done + i);
                }
                coordinates.append(point.data(), dimension);
            }
            in.consume(got * h.record_size);
            done += got;
            if (got < want)
                throw input_error(name, at_byte(in.offset()),
                                  "truncated binary data: point " + std::to_string(done + 1) + " of " +
                                      std::to_string(h.points) + " is incomplete (records of " +
                                      std::to_string(h.record_size) + " bytes)");
        }
        if (!in.at_end())
            throw input_error(name, at_byte(in.offset()), rest_of(in) + " after the last point the header declares");
        return coordinates.take(dimension);
    }

    // binary_compressed: the sizes of the block, then the block.
    const std::uint64_t sizes_at = in.offset();
    if (in.fill(8) < 8) throw input_error(name, at_byte(sizes_at), "the compressed block's sizes are missing");
    std::uint32_t packed = 0, unpacked = 0;
    std::memcpy(&packed, in.data(), 4);
    std::memcpy(&unpacked, in.data() + 4, 4);
    in.consume(8);
    if (too_many || unpacked != body_size)
        throw input_error(name, at_byte(sizes_at + 4),
                          "the compressed block unpacks to " + std::to_string(unpacked) + " bytes, but " +
                              std::to_string(h.points) + " points of " + std::to_string(h.record_size) +
                              " bytes take " + (too_many ? std::string("more") : std::to_string(body_size)));
    // Named where the input ends, as a stream of unknown size finds it below.
    if (known && *known - 8 < packed)
        throw input_error(name, at_byte(sizes_at + *known),
                          "the compressed block of " + std::to_string(packed) +
                              " bytes is cut short: " + std::to_string(*known - 8) + " present");
    if (unpacked > largest_lzf_ratio * std::uint64_t{packed} + 8)
        throw input_error(
            name, at_byte(sizes_at + 4),
            "a compressed block of " + std::to_string(packed) + " bytes cannot unpack to " + std::to_string(unpacked));
    // The block grows with what arrives: a stream's announced size sets nothing aside.
    std::vector<unsigned char> block;
    const std::uint64_t block_at = in.offset();
    while (block.size() < packed) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(packed - block.size(), 1u << 20));
        const std::size_t before = block.size();
        block.resize(before + piece);
        const std::size_t got = in.read(reinterpret_cast<char*>(block.data() + before), piece);
        block.resize(before + got);
        if (got < piece)
            throw input_error(name, at_byte(in.offset()),
                              "the compressed block of " + std::to_string(packed) +
                                  " bytes is cut short: " + std::to_string(block.size()) + " present");
    }
    std::vector<unsigned char> body(unpacked);
    std::string fault;
    const std::size_t stop = lzf_decompress(block.data(), block.size(), body.data(), body.size(), fault);
    if (!fault.empty()) throw input_error(name, at_byte(block_at + stop), "corrupt compressed data: " + fault);
    std::vector<unsigned char>().swap(block);
    if (!in.at_end()) throw input_error(name, at_byte(in.offset()), rest_of(in) + " after the compressed block");
    // Field by field: all the points' values of the first field, then of the next.
    const std::uint64_t body_at = block_at;
    for (std::uint64_t p = 0; p < h.points; ++p) {
        for (std::size_t c = 0; c < dimension; ++c) {
            const field& f = *chosen[c];
            const std::size_t at = static_cast<std::size_t>(f.offset * h.points + p * f.size);
            point[c] = narrowed(decode(body.data() + at, f), c, at_byte(body_at), p);
        }
        coordinates.append(point.data(), dimension);
    }
    return coordinates.take(dimension);
}

}  // namespace quorix_tools
