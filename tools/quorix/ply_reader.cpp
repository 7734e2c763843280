/*
 * Turns the bytes of a PLY file into a cloud of 2-D or 3-D float points. The text header is parsed
 * first into a list of elements and their properties, then the first element named vertex is
 * searched for x, y and z, and one of two body readers walks the data in header order. A PLY body
 * has no index, so whatever comes before the vertices, and every vertex property other than the
 * coordinates, must still be stepped over with its exact size; what follows the vertices is not
 * read. Both readers check lengths as they go and throw input_error naming the byte or line and
 * the item concerned.
 */
#include "ply_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace quorix_tools {
namespace {

// The kind matters in two places: a list count may not be floating, and x, y and z must be. Signed
// and unsigned are kept apart so that a negative binary list count can be recognised.
enum class scalar_kind { signed_integer, unsigned_integer, floating };

// One PLY number type under its two spellings. size is its width in a binary body; for text it
// only chooses between float and double parsing.
struct scalar_type {
    const char* name;
    const char* alias;
    std::size_t size;
    scalar_kind kind;
};

constexpr scalar_type scalar_types[] = {
    {"char", "int8", 1, scalar_kind::signed_integer},   {"uchar", "uint8", 1, scalar_kind::unsigned_integer},
    {"short", "int16", 2, scalar_kind::signed_integer}, {"ushort", "uint16", 2, scalar_kind::unsigned_integer},
    {"int", "int32", 4, scalar_kind::signed_integer},   {"uint", "uint32", 4, scalar_kind::unsigned_integer},
    {"float", "float32", 4, scalar_kind::floating},     {"double", "float64", 8, scalar_kind::floating},
};

// Returns a pointer into the static table, so properties can keep it without owning anything;
// nullptr means an unknown type name, which the header parser reports.
const scalar_type* find_type(const std::string& name) {
    for (const scalar_type& t : scalar_types)
        if (name == t.name || name == t.alias) return &t;
    return nullptr;
}

// One column of an element. Whether count_type is null is the only mark of a list, and the readers
// branch on it.
struct property {
    std::string name;
    const scalar_type* type = nullptr;        // of the value, or of the items of a list
    const scalar_type* count_type = nullptr;  // non-null for a list
};

// One element line and the property lines after it. header_line is kept so that find_vertices,
// which runs after the header is parsed, can still point at the right line.
struct element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<property> properties;
    std::size_t header_line = 0;
};

// Runs of blanks and tabs count as one separator and leading or trailing ones yield no empty word,
// so a blank line gives an empty vector.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// What the body readers need from the header. The order of elements and properties is the order of
// the data in the body and must not be changed.
struct header {
    bool binary = false;
    std::vector<element> elements;
    std::size_t body_offset = 0;
    std::size_t body_line = 0;  // the line on which an ASCII body starts
};

// Reads line by line until end_header and returns from there; every other way out is an exception.
// Property lines attach to the latest element, which is how the format expresses ownership.
header parse_header(const std::string& name, const std::string& bytes) {
    header h;
    std::size_t pos = 0, line_number = 0;
    bool have_format = false;
    for (;;) {
        // Reached when the text runs out before end_header. line_number still holds the last line
        // read, so the message points there; an empty file has no line to name.
        if (pos >= bytes.size()) {
            if (bytes.empty()) throw input_error(name, "", "empty file");
            throw input_error(name, at_line(line_number), "header ends without end_header");
        }
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        // Accepts headers with CRLF line ends; without this "ply\r" would fail the test of the
        // first line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // When the last line has no newline, end is bytes.size() and pos lands one past it. The
        // test at the top of the loop uses >= and end_header clamps the offset for that reason.
        pos = end + 1;
        ++line_number;
        const std::string where = at_line(line_number);
        if (line_number == 1) {
            if (line != "ply") throw input_error(name, where, "not a PLY file (missing \"ply\" magic)");
            continue;
        }
        const std::vector<std::string> words = split_words(line);
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "format") {
            if (words.size() != 3) throw input_error(name, where, "malformed format line");
            if (words[1] == "ascii")
                h.binary = false;
            else if (words[1] == "binary_little_endian")
                h.binary = true;
            else if (words[1] == "binary_big_endian")
                throw input_error(name, where,
                                  "unsupported format binary_big_endian (use ascii or binary_little_endian)");
            else
                throw input_error(name, where, "unknown format '" + words[1] + "'");
            have_format = true;
        } else if (keyword == "element") {
            if (words.size() != 3) throw input_error(name, where, "malformed element line");
            element e;
            e.name = words[1];
            e.header_line = line_number;
            const char* first = words[2].data();
            const char* last = first + words[2].size();
            // Parsing straight into an unsigned 64-bit count refuses "-1" and numbers too large
            // for it, and comparing ptr with last refuses trailing characters as in "12x".
            auto parsed = std::from_chars(first, last, e.count);
            if (parsed.ec != std::errc() || parsed.ptr != last)
                throw input_error(name, where, "element count '" + words[2] + "' is not a non-negative integer");
            h.elements.push_back(e);
        } else if (keyword == "property") {
            if (h.elements.empty()) throw input_error(name, where, "property before any element");
            property p;
            // A list line has five words, as in "property list uchar int vertex_indices": the
            // count's type, the items' type, then the name. A plain property has three.
            if (words.size() >= 2 && words[1] == "list") {
                if (words.size() != 5) throw input_error(name, where, "malformed list property line");
                p.count_type = find_type(words[2]);
                if (!p.count_type) throw input_error(name, where, "unsupported property type '" + words[2] + "'");
                if (p.count_type->kind == scalar_kind::floating)
                    throw input_error(name, where, "list count type '" + words[2] + "' is not an integer type");
                p.type = find_type(words[3]);
                if (!p.type) throw input_error(name, where, "unsupported property type '" + words[3] + "'");
                p.name = words[4];
            } else {
                if (words.size() != 3) throw input_error(name, where, "malformed property line");
                p.type = find_type(words[1]);
                if (!p.type) throw input_error(name, where, "unsupported property type '" + words[1] + "'");
                p.name = words[2];
            }
            h.elements.back().properties.push_back(p);
        } else if (keyword == "end_header") {
            if (!have_format) throw input_error(name, where, "end_header before any format line");
            // The body starts right after the newline of end_header. The clamp keeps the offset
            // within the buffer, and the binary reader relies on that when it subtracts it from
            // the size.
            h.body_offset = pos > bytes.size() ? bytes.size() : pos;
            h.body_line = line_number + 1;
            return h;
        } else {
            throw input_error(name, where, "unknown header keyword '" + keyword + "'");
        }
    }
}

// Where x, y and z sit among the vertex properties; z is absent in 2-D clouds.
struct vertex_layout {
    std::size_t element_index = 0;
    // Index of the property holding each axis, -1 when there is none. The readers compare it with
    // the running property index, so the columns may come in any order.
    int slot[3] = {-1, -1, -1};
    std::size_t dimension = 0;
};

// Picks the first element named vertex and rejects layouts the readers could not handle, so they
// may assume that x and y exist and that each coordinate is a plain float or double.
vertex_layout find_vertices(const std::string& name, const header& h) {
    vertex_layout layout;
    bool found = false;
    for (std::size_t e = 0; e < h.elements.size() && !found; ++e) {
        if (h.elements[e].name != "vertex") continue;
        found = true;
        layout.element_index = e;
        const element& v = h.elements[e];
        static const char* const axes[] = {"x", "y", "z"};
        for (std::size_t p = 0; p < v.properties.size(); ++p)
            for (int axis = 0; axis < 3; ++axis)
                if (v.properties[p].name == axes[axis]) {
                    const property& prop = v.properties[p];
                    // Testing count_type first matters: for a list, type describes the items, so a
                    // list of floats would otherwise pass as a coordinate.
                    if (prop.count_type || prop.type->kind != scalar_kind::floating)
                        throw input_error(name, at_line(v.header_line),
                                          std::string("unsupported property type for vertex ") + axes[axis] + ": " +
                                              (prop.count_type ? "list" : prop.type->name) +
                                              " (x, y and z must be float or double)");
                    // If a name occurs twice the later property wins, and the readers skip the
                    // earlier one like any other column.
                    layout.slot[axis] = static_cast<int>(p);
                }
    }
    if (!found) throw input_error(name, "", "no vertex element in the header");
    const std::size_t line = h.elements[layout.element_index].header_line;
    if (layout.slot[0] < 0) throw input_error(name, at_line(line), "vertex element has no property x");
    if (layout.slot[1] < 0) throw input_error(name, at_line(line), "vertex element has no property y");
    layout.dimension = layout.slot[2] < 0 ? 2 : 3;
    return layout;
}

// Names the item being read in messages; built into text only when something fails.
struct item_name {
    // Borrowed pointers, so creating one of these per value costs no string copy; the element and
    // property must outlive it. index counts from 0, and a null property means the message names
    // the element alone.
    const std::string* element;
    std::uint64_t index;
    std::uint64_t count;
    const std::string* property;

    std::string text() const {
        std::string s = *element + " " + std::to_string(index) + " of " + std::to_string(count);
        if (property) s = "property " + *property + " of " + s;
        return s;
    }
};

// ---------------------------------------------------------------- binary bodies

class binary_body {
public:
    // A cursor over the binary part. It keeps references, so name and bytes must outlive it, and
    // it holds pos_ at or below bytes_.size(), without which the subtractions giving the bytes
    // left would wrap around.
    binary_body(const std::string& name, const std::string& bytes, std::size_t offset)
        : name_(name), bytes_(bytes), pos_(offset) {}

    std::size_t position() const noexcept { return pos_; }

    // Fails unless `size` more bytes remain; `what` names the item being read.
    void need(std::size_t size, const item_name& what) const {
        if (bytes_.size() - pos_ < size)
            throw input_error(name_, at_byte(pos_),
                              "truncated binary data: " + what.text() + " needs " + std::to_string(size) + " bytes, " +
                                  std::to_string(bytes_.size() - pos_) + " left");
    }

    // Takes 64 bits because sizes come from counts in the file. It compares before adding, so pos_
    // cannot pass the end; asking need for the largest size_t is simply a way to raise its
    // truncation error.
    void skip(std::uint64_t size, const item_name& what) {
        if (size > bytes_.size() - pos_) need(std::numeric_limits<std::size_t>::max(), what);
        pos_ += static_cast<std::size_t>(size);
    }

    // Does no bounds check: call need for the type's size first. Anything not 4 bytes wide is read
    // as a double, which holds because find_vertices admits only floating types. memcpy is used
    // since the position in the file need not be aligned.
    double read_float(const scalar_type& t) {
        if (t.size == 4) {
            float v;
            std::memcpy(&v, bytes_.data() + pos_, 4);
            pos_ += 4;
            return v;
        }
        double v;
        std::memcpy(&v, bytes_.data() + pos_, 8);
        pos_ += 8;
        return v;
    }

    // Reads an integer of 1, 2 or 4 bytes and does its own bounds check, unlike read_float.
    std::uint64_t read_count(const scalar_type& t, const item_name& what) {
        need(t.size, what);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
        std::uint64_t raw = 0;
        // The lowest byte comes first: the two bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
        for (std::size_t i = 0; i < t.size; ++i) raw |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        // The top bit of the type's width is the sign: for a 1-byte count FF, raw is 255 and 255
        // >> 7 is 1, so it is refused. The position moves only afterwards, so the message names
        // the count's first byte.
        if (t.kind == scalar_kind::signed_integer && (raw >> (8 * t.size - 1)) & 1u)
            throw input_error(name_, at_byte(pos_), "negative list count in " + what.text());
        pos_ += t.size;
        return raw;
    }

private:
    const std::string& name_;
    const std::string& bytes_;
    std::size_t pos_;
};

// The fixed size of one item of `e`, or 0 when it has lists.
std::size_t fixed_item_size(const element& e) {
    std::size_t size = 0;
    for (const property& p : e.properties) {
        // One list makes the item's size depend on its data, so no fixed size exists and the
        // callers go through the items one by one.
        if (p.count_type) return 0;
        size += p.type->size;
    }
    return size;
}

// Moves past an element that stands before the vertices. With a fixed item size this is one jump;
// otherwise each list's count must be read to learn how long the list is.
void skip_binary_element(binary_body& body, const element& e) {
    const std::size_t item = fixed_item_size(e);
    if (item != 0) {
        const item_name all{&e.name, 0, e.count, nullptr};
        // Dividing the maximum by the item size tests whether count * item would overflow without
        // computing it. A wrapped product could look small enough to skip and leave the cursor in
        // the wrong place.
        if (e.count > std::numeric_limits<std::uint64_t>::max() / item)
            body.need(std::numeric_limits<std::size_t>::max(), all);
        body.skip(e.count * item, all);
        return;
    }
    for (std::uint64_t i = 0; i < e.count; ++i)
        for (const property& p : e.properties) {
            const item_name what{&e.name, i, e.count, &p.name};
            if (p.count_type) {
                const std::uint64_t n = body.read_count(*p.count_type, what);
                if (n > std::numeric_limits<std::uint64_t>::max() / p.type->size)
                    body.need(std::numeric_limits<std::size_t>::max(), what);
                body.skip(n * p.type->size, what);
            } else {
                body.skip(p.type->size, what);
            }
        }
}

// Skips to the vertices, then reads them property by property. Coordinates go through a
// three-value buffer, since the file may list the axes in any order while the cloud stores them as
// x, y, z.
point_cloud read_binary(const std::string& name, const std::string& bytes, const header& h,
                        const vertex_layout& layout) {
    binary_body body(name, bytes, h.body_offset);
    for (std::size_t e = 0; e < layout.element_index; ++e) skip_binary_element(body, h.elements[e]);
    const element& v = h.elements[layout.element_index];

    point_cloud cloud;
    cloud.dimension = layout.dimension;
    const std::size_t item = fixed_item_size(v);
    if (item != 0) {
        // Every vertex has the same size: check the whole block once, then reserve.
        const std::size_t left = bytes.size() - body.position();
        // Dividing avoids an overflowing count * item. With 100 bytes left and 12-byte vertices,
        // 100 / 12 = 8 are complete, so a count of 9 fails, naming vertex 8 at 96 bytes into the
        // block. Passing the test also bounds the reservation below by the size of the file.
        if (v.count > left / item) {
            const std::uint64_t complete = left / item;
            throw input_error(name, at_byte(body.position() + complete * item),
                              "truncated binary data: vertex " + std::to_string(complete) + " of " +
                                  std::to_string(v.count) + " is incomplete (file has " + std::to_string(bytes.size()) +
                                  " bytes)");
        }
        cloud.coordinates.reserve(static_cast<std::size_t>(v.count) * layout.dimension);
    }
    float coordinate[3];
    for (std::uint64_t i = 0; i < v.count; ++i) {
        for (std::size_t p = 0; p < v.properties.size(); ++p) {
            const property& prop = v.properties[p];
            const item_name what{&v.name, i, v.count, &prop.name};
            if (prop.count_type) {
                const std::uint64_t n = body.read_count(*prop.count_type, what);
                // Same guard as in skip_binary_element: the byte length of the list must not wrap
                // before it is compared with what is left.
                if (n > std::numeric_limits<std::uint64_t>::max() / prop.type->size)
                    body.need(std::numeric_limits<std::size_t>::max(), what);
                body.skip(n * prop.type->size, what);
                continue;
            }
            int axis = -1;
            for (int a = 0; a < 3; ++a)
                if (layout.slot[a] == static_cast<int>(p)) axis = a;
            // Not a coordinate: colours, normals and the like are passed over by size, without
            // looking at the value.
            if (axis < 0) {
                body.skip(prop.type->size, what);
                continue;
            }
            body.need(prop.type->size, what);
            // Taken before read_float moves the cursor, so that an error points at the value
            // itself and not at the byte after it.
            const std::size_t at = body.position();
            const double value = body.read_float(*prop.type);
            const float stored = static_cast<float>(value);
            // Tests the narrowed value, because a finite double such as 1e300 does not fit a
            // float. The message then uses the original value to tell that case from a NaN or
            // infinity in the file.
            if (!std::isfinite(stored))
                throw input_error(name, at_byte(at),
                                  std::string(std::isfinite(value) ? "out of float range" : non_finite_name(value)) +
                                      " value in " + what.text());
            coordinate[axis] = stored;
        }
        // Only the first dimension values are copied, so in a 2-D cloud the third, which was never
        // set, is not read.
        cloud.coordinates.insert(cloud.coordinates.end(), coordinate, coordinate + layout.dimension);
    }
    return cloud;
}

// ---------------------------------------------------------------- ASCII bodies

class ascii_body {
public:
    // A cursor over whitespace-separated tokens. It gives newlines no meaning beyond counting
    // them, so a vertex may span lines or share one. name and bytes are held by reference and must
    // outlive it.
    ascii_body(const std::string& name, const std::string& bytes, std::size_t offset, std::size_t line)
        : name_(name), bytes_(bytes), pos_(offset), line_(line) {}

    std::size_t line() const noexcept { return line_; }

    // The next whitespace-separated token; fails with `what` at the end of the file.
    std::pair<const char*, const char*> next(const item_name& what) {
        while (pos_ < bytes_.size()) {
            const char c = bytes_[pos_];
            if (c == '\n')
                ++line_;
            else if (c != ' ' && c != '\t' && c != '\r')
                break;
            ++pos_;
        }
        if (pos_ >= bytes_.size()) {
            // Name the file's last line, not the empty one after its final newline.
            const std::size_t last = !bytes_.empty() && bytes_.back() == '\n' && line_ > 1 ? line_ - 1 : line_;
            throw input_error(name_, at_line(last), "file ends before " + what.text());
        }
        // The token ends before its newline, which is counted only by the next call. Until then
        // line_ is the line of this token, and the error messages of count and coordinate depend
        // on that.
        const std::size_t start = pos_;
        while (pos_ < bytes_.size() && bytes_[pos_] != ' ' && bytes_[pos_] != '\t' && bytes_[pos_] != '\n' &&
               bytes_[pos_] != '\r')
            ++pos_;
        return {bytes_.data() + start, bytes_.data() + pos_};
    }

    std::uint64_t count(const item_name& what) {
        const auto token = next(what);
        std::uint64_t n = 0;
        auto parsed = std::from_chars(token.first, token.second, n);
        if (parsed.ec != std::errc() || parsed.ptr != token.second)
            throw input_error(name_, at_line(line_),
                              "list count '" + std::string(token.first, token.second) + "' of " + what.text() +
                                  " is not a non-negative integer");
        return n;
    }

    // A float property is parsed directly as float, since going through double could round twice;
    // a double property is parsed as double and then narrowed. The checks after that sort a
    // failure into not a number, non-finite, or out of range.
    float coordinate(const scalar_type& t, const item_name& what) {
        auto token = next(what);
        const char* first = token.first;
        // from_chars does not accept a leading plus sign, though files may contain one.
        if (first != token.second && *first == '+') ++first;
        double value;
        std::from_chars_result parsed;
        if (t.size == 4) {
            float f;
            parsed = std::from_chars(first, token.second, f);
            value = f;
        } else {
            parsed = std::from_chars(first, token.second, value);
        }
        const float stored = static_cast<float>(value);
        // All three conditions are needed: the parse succeeded, it used the whole token, and the
        // value is still finite as a float.
        if (parsed.ec == std::errc() && parsed.ptr == token.second && std::isfinite(stored)) return stored;
        const std::string text(token.first, token.second);
        if ((parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range) || parsed.ptr != token.second)
            throw input_error(name_, at_line(line_), "'" + text + "' in " + what.text() + " is not a number");
        // from_chars reads "nan" and "inf" successfully, so these get here as parsed values and
        // are reported by name.
        if (parsed.ec == std::errc() && !std::isfinite(value))
            throw input_error(name_, at_line(line_), std::string(non_finite_name(value)) + " value in " + what.text());
        // What is left is a number in proper form that no float can hold, such as 1e300 in a
        // double property, which parses but does not survive the narrowing.
        throw input_error(name_, at_line(line_), "'" + text + "' in " + what.text() + " is out of float range");
    }

private:
    const std::string& name_;
    const std::string& bytes_;
    std::size_t pos_;
    std::size_t line_;
};

// The text counterpart of read_binary. Nothing has a fixed width here, so even skipped values have
// to be walked token by token.
point_cloud read_ascii(const std::string& name, const std::string& bytes, const header& h,
                       const vertex_layout& layout) {
    ascii_body body(name, bytes, h.body_offset, h.body_line);
    for (std::size_t e = 0; e < layout.element_index; ++e) {
        const element& el = h.elements[e];
        for (std::uint64_t i = 0; i < el.count; ++i)
            for (const property& p : el.properties) {
                const item_name what{&el.name, i, el.count, &p.name};
                // A plain property is one token; a list is its count followed by that many. In "3
                // 0 1 2" count takes the 3 and the loop passes the other three.
                const std::uint64_t n = p.count_type ? body.count(what) : 1;
                for (std::uint64_t k = 0; k < n; ++k) body.next(what);
            }
    }
    const element& v = h.elements[layout.element_index];
    point_cloud cloud;
    cloud.dimension = layout.dimension;
    // Each vertex takes at least two bytes per property: no more can be present.
    const std::size_t most = (bytes.size() - h.body_offset) / (2 * v.properties.size());
    // The count comes from the file and may be far too large, so the reservation is capped by what
    // the body could hold: 600 bytes with 3 properties allow 600 / 6 = 100 vertices. It only saves
    // reallocations; the vector can still grow. The divisor is not zero, as find_vertices has
    // required x and y.
    cloud.coordinates.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.count, most)) * layout.dimension);
    float coordinate[3];
    for (std::uint64_t i = 0; i < v.count; ++i) {
        for (std::size_t p = 0; p < v.properties.size(); ++p) {
            const property& prop = v.properties[p];
            int axis = -1;
            for (int a = 0; a < 3; ++a)
                if (layout.slot[a] == static_cast<int>(p)) axis = a;
            const item_name what{&v.name, i, v.count, &prop.name};
            if (axis >= 0) {
                coordinate[axis] = body.coordinate(*prop.type, what);
                continue;
            }
            const std::uint64_t n = prop.count_type ? body.count(what) : 1;
            // Skipped tokens must be present but are not checked to be numbers; running out of
            // file inside a list still fails in next.
            for (std::uint64_t k = 0; k < n; ++k) body.next(what);
        }
        cloud.coordinates.insert(cloud.coordinates.end(), coordinate, coordinate + layout.dimension);
    }
    return cloud;
}

}  // namespace

// The steps depend on each other: the layout indexes the header's elements, and the readers use
// both. The binary flag alone chooses the reader.
point_cloud parse_ply(const std::string& name, const std::string& bytes) {
    const header h = parse_header(name, bytes);
    const vertex_layout layout = find_vertices(name, h);
    point_cloud cloud = h.binary ? read_binary(name, bytes, h, layout) : read_ascii(name, bytes, h, layout);
    // A vertex count of 0 passes through both readers without error, so the empty cloud is refused
    // here, once for both forms.
    if (cloud.size() == 0) throw input_error(name, "", "no points (vertex count is 0)");
    return cloud;
}

// The path doubles as the name shown in messages. The bytes are a temporary that lives until
// parse_ply returns, which is enough because the cloud holds its own copy of the coordinates.
point_cloud read_ply(const std::string& path) { return parse_ply(path, read_file_bytes(path)); }

}  // namespace quorix_tools
