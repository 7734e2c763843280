/*
 * Reads a PLY file from a stream into a point cloud, keeping the x, y and, where present, z of the
 * vertex element and stepping over the rest. read_ply runs the stages in a fixed order: the header
 * gives the list of elements, find_vertices turns it into a vertex_layout, the origin is put into
 * that layout, and the ASCII or binary reader walks the body. A body carries no markers of its
 * own, so both readers must go through every element in header order. Coordinates gather in a
 * cloud_builder, and any fault ends the read with an input_error that names a line or a byte
 * offset where one applies. Tokens, item names and the body readers hold pointers or references
 * into the header and the stream, which must outlive them.
 */
#include "read/ply_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// Decides how raw bits become a number in decode, and which parser an ASCII value goes through in
// ascii_row_reader::value.
enum class scalar_kind { signed_integer, unsigned_integer, floating };

struct scalar_type {
    // Either spelling is accepted in a header; messages about ASCII values use this one, so an
    // int8 property is reported as char.
    const char* name;
    const char* alias;
    std::size_t size;
    scalar_kind kind;
    std::int64_t lowest;  // the range of the integer types
    std::uint64_t highest;
};

// The sizes here are only 1, 2, 4 and 8, which load relies on, and no integer is wider than 32
// bits, which keeps decode exact in a double. The zero ranges of the floating types are never
// consulted: value branches on the kind first, and a list count may not be floating.
constexpr scalar_type scalar_types[] = {
    {"char", "int8", 1, scalar_kind::signed_integer, INT8_MIN, INT8_MAX},
    {"uchar", "uint8", 1, scalar_kind::unsigned_integer, 0, UINT8_MAX},
    {"short", "int16", 2, scalar_kind::signed_integer, INT16_MIN, INT16_MAX},
    {"ushort", "uint16", 2, scalar_kind::unsigned_integer, 0, UINT16_MAX},
    {"int", "int32", 4, scalar_kind::signed_integer, INT32_MIN, INT32_MAX},
    {"uint", "uint32", 4, scalar_kind::unsigned_integer, 0, UINT32_MAX},
    {"float", "float32", 4, scalar_kind::floating, 0, 0},
    {"double", "float64", 8, scalar_kind::floating, 0, 0},
};

// The result points into the static table, so properties can keep it without owning it. An unknown
// name gives a null pointer, which read_header must turn into an error before the property is
// stored, as the body readers dereference type without a test.
const scalar_type* find_type(const std::string& name) {
    for (const scalar_type& t : scalar_types)
        if (name == t.name || name == t.alias) return &t;
    return nullptr;
}

std::string quoted(const std::string& text) { return quoted_token(text.data(), text.data() + text.size()); }

struct property {
    std::string name;
    const scalar_type* type = nullptr;        // of the value, or of the items of a list
    const scalar_type* count_type = nullptr;  // non-null for a list
};

// The properties stay in header order, which is also their order within each item of the body.
// Offsets and row positions are worked out from that order, so it must not be changed.
struct element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<property> properties;
    std::size_t header_line = 0;
};

// Runs of spaces and tabs count as one separator, and those at either end yield no empty words:
// "element  vertex 8" gives three words. A blank line gives none, so the caller must test for that
// before it looks at words[0].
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

enum class body_format { ascii, binary_little_endian, binary_big_endian };

struct header {
    // The default is never relied on, as read_header refuses an end_header that no format line
    // came before.
    body_format format = body_format::ascii;
    std::vector<element> elements;
    std::size_t body_line = 0;  // the line on which an ASCII body starts
};

// Limits that keep a file that only starts like a PLY file from being read whole: real
// headers are a few hundred bytes.
constexpr std::size_t longest_header_line = std::size_t{1} << 16;
constexpr std::uint64_t longest_header = std::uint64_t{1} << 20;

// Reads the header and leaves `in` at the first byte of the body.
header read_header(input_stream& in) {
    const std::string& name = in.name();
    header h;
    std::size_t bom = 0;
    if (in.fill(3) >= 3 && std::memcmp(in.data(), "\xef\xbb\xbf", 3) == 0) bom = 3;  // a UTF-8 byte-order mark
    // The magic is checked on the first bytes, before any line is looked for.
    const std::size_t head = in.fill(bom + 4) - bom;
    // Must come before the comparison below, which would match zero bytes and so accept an empty
    // input.
    if (head == 0) throw input_error(name, "", "empty file");
    const char* magic = in.data() + bom;
    // Compares no more bytes than are present, so an input of just "pl" gets past this point and
    // is left to the checks on the first line. The fourth byte has to end the line, which turns
    // away text that merely begins with these letters, such as "plywood".
    if (std::memcmp(magic, "ply", std::min<std::size_t>(head, 3)) != 0 ||
        (head >= 4 && magic[3] != '\n' && magic[3] != '\r'))
        throw input_error(name, at_line(1), "not a PLY file (missing \"ply\" magic)");
    in.consume(bom);
    // Taken after the byte-order mark is consumed, so the limit on the header's length does not
    // count the mark.
    const std::uint64_t start = in.offset();
    line_reader lines(in, longest_header_line);
    bool have_format = false;
    for (;;) {
        const line_reader::status status = lines.next();
        const std::string where = at_line(lines.number());
        // The status has to be settled before the line's text is used: past this block and the two
        // tests below, the line is a whole one, free of NUL bytes and within the length limit.
        if (status == line_reader::status::end) {
            if (lines.number() == 1) throw input_error(name, "", "empty file");
            throw input_error(name, at_line(lines.number() - 1), "header ends without end_header");
        }
        if (status == line_reader::status::nul_byte) throw input_error(name, where, "a NUL byte in the header");
        if (status == line_reader::status::too_long)
            throw input_error(name, where, "header line longer than " + std::to_string(longest_header_line) + " bytes");
        if (lines.offset() - start > longest_header)
            throw input_error(name, where, "header longer than " + std::to_string(longest_header) + " bytes");
        std::string line(lines.first(), lines.last());
        // Drops the carriage return of a CRLF file; otherwise the first line would be "ply\r" and
        // fail the exact comparison, and the last word of each later line would carry it too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lines.number() == 1) {
            if (line != "ply") throw input_error(name, where, "not a PLY file (missing \"ply\" magic)");
            continue;
        }
        const std::vector<std::string> words = split_words(line);
        if (words.empty()) continue;
        const std::string& keyword = words[0];
        // Tested before the other keywords and without regard to the number of words, so free text
        // after these two can hold anything.
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "format") {
            if (words.size() != 3) throw input_error(name, where, "malformed format line");
            if (words[1] == "ascii")
                h.format = body_format::ascii;
            else if (words[1] == "binary_little_endian")
                h.format = body_format::binary_little_endian;
            else if (words[1] == "binary_big_endian")
                h.format = body_format::binary_big_endian;
            else
                throw input_error(name, where, "unknown format " + quoted(words[1]));
            have_format = true;
        } else if (keyword == "element") {
            if (words.size() != 3) throw input_error(name, where, "malformed element line");
            element e;
            e.name = words[1];
            e.header_line = lines.number();
            const char* first = words[2].data();
            const char* last = first + words[2].size();
            // An unsigned parse takes no minus sign, and a count too large for 64 bits sets the
            // error code. Comparing the end pointer catches trailing characters: "12a" parses as
            // 12 but stops one character early.
            auto parsed = std::from_chars(first, last, e.count);
            if (parsed.ec != std::errc() || parsed.ptr != last)
                throw input_error(name, where, "element count " + quoted(words[2]) + " is not a non-negative integer");
            // From here until the next element line, property lines attach to this entry through
            // back().
            h.elements.push_back(e);
        } else if (keyword == "property") {
            if (h.elements.empty()) throw input_error(name, where, "property before any element");
            property p;
            if (words.size() >= 2 && words[1] == "list") {
                // The five words are property, list, the count's type, the items' type and the
                // name, as in "property list uchar int vertex_indices".
                if (words.size() != 5) throw input_error(name, where, "malformed list property line");
                p.count_type = find_type(words[2]);
                if (!p.count_type) throw input_error(name, where, "unsupported property type " + quoted(words[2]));
                // A count has to be a whole number, and read_count and list_count both depend on
                // this refusal: the first casts the decoded value to an integer, the second
                // compares against the type's highest value.
                if (p.count_type->kind == scalar_kind::floating)
                    throw input_error(name, where, "list count type " + quoted(words[2]) + " is not an integer type");
                p.type = find_type(words[3]);
                if (!p.type) throw input_error(name, where, "unsupported property type " + quoted(words[3]));
                p.name = words[4];
            } else {
                if (words.size() != 3) throw input_error(name, where, "malformed property line");
                p.type = find_type(words[1]);
                if (!p.type) throw input_error(name, where, "unsupported property type " + quoted(words[1]));
                p.name = words[2];
            }
            h.elements.back().properties.push_back(p);
        } else if (keyword == "end_header") {
            if (!have_format) throw input_error(name, where, "end_header before any format line");
            h.body_line = lines.number() + 1;
            lines.release();
            return h;
        } else {
            throw input_error(name, where, "unknown header keyword " + quoted(keyword));
        }
    }
}

// Where x, y and z sit among the vertex properties; z is absent in 2-D clouds.
struct vertex_layout {
    // The body readers pick out the vertex element by this position and not by its name.
    std::size_t element_index = 0;
    // Indexes into the vertex element's properties, not byte offsets; -1 marks an axis that has
    // not been found.
    int slot[3] = {-1, -1, -1};
    std::size_t dimension = 0;
    // Subtracting in double first keeps digits a float would lose: near 500000 floats lie 0.03125
    // apart, so 500000.01 would round to 500000, while with an origin of 500000 the stored value
    // is close to 0.01. An axis without an origin stays at 0.
    double origin[3] = {0.0, 0.0, 0.0};  // subtracted before the rounding to a float
    // A shift on any axis rules out the direct copy of floats in read_fixed_vertices, which does
    // no arithmetic.
    bool shifted() const noexcept { return origin[0] != 0.0 || origin[1] != 0.0 || origin[2] != 0.0; }

    // The axis property p holds, or -1.
    int axis_of(std::size_t p) const noexcept {
        for (int a = 0; a < 3; ++a)
            if (slot[a] == static_cast<int>(p)) return a;
        return -1;
    }
};

// Takes the first element named vertex; a later one of the same name has another index and is
// stepped over like any other element. On return the slots below dimension are all filled with
// properties that are not lists, so loops over the axes may use slot[a] without testing for -1.
vertex_layout find_vertices(const std::string& name, const header& h) {
    vertex_layout layout;
    const auto vertex =
        std::find_if(h.elements.begin(), h.elements.end(), [](const element& e) { return e.name == "vertex"; });
    if (vertex == h.elements.end()) throw input_error(name, "", "no vertex element in the header");
    layout.element_index = static_cast<std::size_t>(vertex - h.elements.begin());
    const element& v = *vertex;
    const std::string where = at_line(v.header_line);
    static const char* const axes[] = {"x", "y", "z"};
    for (std::size_t p = 0; p < v.properties.size(); ++p)
        for (int axis = 0; axis < 3; ++axis)
            if (v.properties[p].name == axes[axis]) {
                if (v.properties[p].count_type)
                    throw input_error(name, where,
                                      std::string("vertex property ") + axes[axis] + " is a list, not a number");
                // Only the three coordinate names are checked for repeats; other properties may
                // share a name, since nothing looks them up by it.
                if (layout.slot[axis] >= 0)
                    throw input_error(name, where, std::string("vertex property ") + axes[axis] + " appears twice");
                layout.slot[axis] = static_cast<int>(p);
            }
    if (layout.slot[0] < 0) throw input_error(name, where, "vertex element has no property x");
    if (layout.slot[1] < 0) throw input_error(name, where, "vertex element has no property y");
    layout.dimension = layout.slot[2] < 0 ? 2 : 3;
    return layout;
}

// A name from the header, cut short enough for a message.
std::string shortened(const std::string& name) { return name.size() <= 40 ? name : name.substr(0, 32) + "..."; }

// Names the item being read in messages, counted from 1 ("vertex 1 of 3" is the first);
// built into text only when something fails.
struct item_name {
    const std::string* element;
    std::uint64_t index;  // from 0
    std::uint64_t count;
    const std::string* property;

    // With index 0, count 3 and a property x of the element vertex, this gives "property x of
    // vertex 1 of 3"; a null property leaves just "vertex 1 of 3".
    std::string text() const {
        std::string s = shortened(*element) + " " + std::to_string(index + 1) + " of " + std::to_string(count);
        if (property) s = "property " + shortened(*property) + " of " + s;
        return s;
    }
};

// ---------------------------------------------------------------- binary bodies

template <std::size_t size>
std::uint64_t load(const unsigned char* p, bool big_endian) noexcept {
    // The byte of weight i lands in bits 8 * i upwards, so the result is the number itself
    // whatever the host's byte order: the bytes 12 34 (hex) give 0x1234 as big-endian and 0x3412
    // as little-endian.
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < size; ++i)
        raw |= static_cast<std::uint64_t>(p[big_endian ? size - 1 - i : i]) << (8 * i);
    return raw;
}

std::uint64_t load(const unsigned char* p, std::size_t size, bool big_endian) noexcept {
    switch (size) {
        case 1: return p[0];
        case 2: return load<2>(p, big_endian);
        case 4: return load<4>(p, big_endian);
        // Stands for 8 bytes, the one size left in scalar_types. A type of another size added to
        // that table needs a case of its own here.
        default: return load<8>(p, big_endian);
    }
}

// The value of type t at p, exact in a double for every PLY scalar type.
double decode(const unsigned char* p, const scalar_type& t, bool big_endian) noexcept {
    const std::uint64_t raw = load(p, t.size, big_endian);
    switch (t.kind) {
        case scalar_kind::unsigned_integer: return static_cast<double>(raw);
        case scalar_kind::signed_integer: {
            // Flipping the sign bit and then subtracting it carries the sign through all 64 bits.
            // For a char 0xff, the flip gives 0x7f, and 0x7f - 0x80 wraps to 64 one bits, which is
            // -1; 0x05 becomes 0x85 and returns to 5.
            const std::uint64_t sign = std::uint64_t{1} << (8 * t.size - 1);
            // Sign-extends without shifting a negative value.
            const std::uint64_t extended = (raw ^ sign) - sign;
            return static_cast<double>(static_cast<std::int64_t>(extended));
        }
        case scalar_kind::floating: break;
    }
    if (t.size == 4) {
        // Narrowing to 32 bits first makes the copy take the value's low half on any host; copying
        // four bytes straight from raw would depend on its byte order.
        const std::uint32_t bits = static_cast<std::uint32_t>(raw);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
}

// A cursor over the stream that turns a short read into an error naming the item. The bytes move
// on only through skip and read here, or through consume on in(), and position() follows since it
// asks the stream.
class binary_body {
public:
    binary_body(input_stream& in, bool big_endian) : in_(in), big_endian_(big_endian) {}

    input_stream& in() noexcept { return in_; }
    std::uint64_t position() const noexcept { return in_.offset(); }
    bool big_endian() const noexcept { return big_endian_; }

    // Makes `size` more bytes visible, or fails naming `what`, the item being read.
    const unsigned char* need(std::size_t size, const item_name& what) {
        // Nothing has been consumed yet, so the position reported is the start of the item that
        // does not fit.
        if (in_.fill(size) < size) truncated(size, in_.available(), what);
        return reinterpret_cast<const unsigned char*>(in_.data());
    }

    void skip(std::uint64_t size, const item_name& what) {
        // Saved before the stream moves, because a failed skip leaves the position at the end of
        // the input and not at the item's start.
        const std::uint64_t at = position();
        // Where the length is known, an impossible size is refused before any byte is passed over;
        // otherwise the shortfall shows only after the skip.
        if (const std::optional<std::uint64_t> left = in_.remaining())
            if (*left < size) truncated(size, *left, what);
        const std::uint64_t skipped = in_.skip(size);
        if (skipped < size) truncated(size, skipped, what, at);
    }

    double read(const scalar_type& t, const item_name& what) {
        // The value is decoded before consume, while the bytes that need returned are still
        // current.
        const double v = decode(need(t.size, what), t, big_endian_);
        in_.consume(t.size);
        return v;
    }

    std::uint64_t read_count(const scalar_type& t, const item_name& what) {
        const std::uint64_t at = position();
        // Going through a double loses nothing, as count types are integers of at most 32 bits,
        // and it lets one test find a negative count in any signed type.
        const double n = read(t, what);
        if (n < 0) throw input_error(in_.name(), at_byte(at), "negative list count in " + what.text());
        return static_cast<std::uint64_t>(n);
    }

    // Skips a list of n items of type t.
    void skip_list(std::uint64_t n, const scalar_type& t, const item_name& what) {
        // A product that would not fit in 64 bits becomes the largest value instead of wrapping to
        // a small one that might pass; truncated then prints it as "more".
        skip(n > std::numeric_limits<std::uint64_t>::max() / t.size ? std::numeric_limits<std::uint64_t>::max()
                                                                    : n * t.size,
             what);
    }

private:
    [[noreturn]] void truncated(std::uint64_t size, std::uint64_t left, const item_name& what) const {
        truncated(size, left, what, position());
    }
    [[noreturn]] void truncated(std::uint64_t size, std::uint64_t left, const item_name& what, std::uint64_t at) const {
        throw input_error(
            in_.name(), at_byte(at),
            "truncated binary data: " + what.text() + " needs " +
                (size == std::numeric_limits<std::uint64_t>::max() ? std::string("more") : std::to_string(size)) +
                " bytes, " + std::to_string(left) + " left");
    }

    input_stream& in_;
    bool big_endian_;
};

// The fixed size of one item of `e`, or 0 when it has lists.
std::size_t fixed_item_size(const element& e) {
    std::size_t size = 0;
    for (const property& p : e.properties) {
        // One list makes the item's size depend on its data, so no total is possible. An element
        // without properties also ends at 0, and callers that could meet one have to tell the two
        // cases apart.
        if (p.count_type) return 0;
        size += p.type->size;
    }
    return size;
}

// Without lists the whole element is one skip: 3 items of a float and a uchar are 15 bytes. With
// lists each item must be walked, because the next one's place is known only once the counts are
// read: a uchar count of 3 followed by int items takes 1 + 12 bytes.
void skip_binary_element(binary_body& body, const element& e) {
    const std::size_t item = fixed_item_size(e);
    if (item != 0 || e.properties.empty()) {
        const item_name all{&e.name, 0, e.count, nullptr};
        // The max with 1 guards the division when the element has no properties; its product is
        // then 0 and the skip passes over nothing.
        body.skip(e.count > std::numeric_limits<std::uint64_t>::max() / std::max<std::size_t>(item, 1)
                      ? std::numeric_limits<std::uint64_t>::max()
                      : e.count * item,
                  all);
        return;
    }
    for (std::uint64_t i = 0; i < e.count; ++i)
        for (const property& p : e.properties) {
            const item_name what{&e.name, i, e.count, &p.name};
            if (p.count_type)
                body.skip_list(body.read_count(*p.count_type, what), *p.type, what);
            else
                body.skip(p.type->size, what);
        }
}

// The value passed is the one stored in the file, before the origin is subtracted, so the message
// can be matched with the data at that offset.
[[noreturn]] void refuse_binary_value(const std::string& name, std::uint64_t at, double value, const item_name& what) {
    throw input_error(name, at_byte(at), what.text() + ": " + value_problem(value));
}

// Vertices of one fixed size, read a block of them at a time.
void read_fixed_vertices(binary_body& body, const element& v, const vertex_layout& layout, std::size_t item,
                         cloud_builder& coordinates) {
    // item must not be 0, as it divides below; read_binary_vertices sees to that.
    input_stream& in = body.in();
    const std::string& name = in.name();
    // At the end of the input, vertex `complete` + 1 is cut short.
    const auto incomplete = [&](std::uint64_t complete) {
        // Called once the complete vertices are consumed, so position() is the start of the cut
        // one. Adding the bytes still available gives the size of the whole input.
        throw input_error(name, at_byte(body.position()),
                          "truncated binary data: vertex " + std::to_string(complete + 1) + " of " +
                              std::to_string(v.count) + " is incomplete (file has " +
                              std::to_string(body.position() + in.available()) + " bytes)");
    };
    // Where the file is known to hold every vertex the header announces, they are set
    // aside at once; else they are kept as they arrive. Faults are reported in the order
    // of the file either way.
    if (const std::optional<std::uint64_t> left = in.remaining())
        if (v.count <= *left / item) coordinates.expect(static_cast<std::size_t>(v.count) * layout.dimension);
    std::size_t offset[3] = {0, 0, 0};
    const scalar_type* type[3] = {nullptr, nullptr, nullptr};
    // The step adds the size of property p before p moves on, and it also runs after the continue,
    // so properties that are not coordinates still count. For a uchar followed by float x and
    // float y, the offsets are 1 and 5.
    for (std::size_t p = 0, at = 0; p < v.properties.size(); at += v.properties[p].type->size, ++p) {
        const int axis = layout.axis_of(p);
        if (axis < 0) continue;
        offset[axis] = at;
        type[axis] = v.properties[p].type;
    }
    // Only the first dimension entries of type are looked at; without a z the third stays null and
    // must not be dereferenced.
    const bool native_floats =
        !body.big_endian() && !layout.shifted() && std::all_of(type, type + layout.dimension, [](const scalar_type* t) {
            return t->kind == scalar_kind::floating && t->size == 4;
        });
    constexpr std::size_t block_bytes = std::size_t{1} << 16;
    // Items of 12 bytes give 5461 a block. An item larger than the block would give 0 and the loop
    // would never advance, hence the minimum of 1.
    const std::size_t per_block = std::max<std::size_t>(1, block_bytes / item);
    std::vector<float> values;
    for (std::uint64_t done = 0; done < v.count;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, v.count - done));
        // fill can report more bytes than asked for, so the count is capped first, and the
        // division then drops a partial vertex: 100 bytes of 12-byte items give 8 whole ones, with
        // 4 bytes left over.
        const std::size_t got = std::min(in.fill(want * item), want * item) / item;
        const unsigned char* const data = reinterpret_cast<const unsigned char*>(in.data());
        values.resize(got * layout.dimension);
        float* out = values.data();
        // Adding i * item to the position is right only while the block is unconsumed and done
        // does not yet include it, so both updates have to stay after the loops.
        const auto refuse = [&](std::size_t i, std::size_t a, double value) {
            refuse_binary_value(
                name, body.position() + i * item + offset[a], value,
                {&v.name, done + i, v.count, &v.properties[static_cast<std::size_t>(layout.slot[a])].name});
        };
        if (native_floats) {
            // The common layout: little-endian floats need no conversion, only a check.
            for (std::size_t i = 0; i < got; ++i)
                for (std::size_t a = 0; a < layout.dimension; ++a) {
                    float value;
                    std::memcpy(&value, data + i * item + offset[a], 4);
                    if (!std::isfinite(value)) refuse(i, a, value);
                    *out++ = value;
                }
        } else {
            for (std::size_t i = 0; i < got; ++i)
                for (std::size_t a = 0; a < layout.dimension; ++a) {
                    // The general path covers integers, doubles, big-endian files and shifted
                    // coordinates. A value that is not finite is passed on without the shift and
                    // is refused by its status.
                    const double value = decode(data + i * item + offset[a], *type[a], body.big_endian());
                    const parsed_number narrowed =
                        std::isfinite(value) ? narrow_coordinate(value - layout.origin[a]) : narrow_coordinate(value);
                    if (narrowed.status != number_status::ok) refuse(i, a, value);
                    *out++ = narrowed.value;
                }
        }
        // Appending comes before consume and before the test for a short block, so the vertices
        // ahead of a cut are checked first and a bad value among them is the fault reported.
        coordinates.append(values.data(), values.size());
        in.consume(got * item);
        done += got;
        // The vertices before the end have been checked: the fault is the end itself.
        if (got < want) incomplete(done);
    }
}

void read_binary_vertices(binary_body& body, const element& v, const vertex_layout& layout,
                          cloud_builder& coordinates) {
    const std::size_t item = fixed_item_size(v);
    // A size of 0 can only mean a list here, as find_vertices made sure that x and y exist.
    if (item != 0) return read_fixed_vertices(body, v, layout, item, coordinates);
    const std::string& name = body.in().name();
    // Needs no reset between vertices: every axis below dimension has a slot, so each pass
    // overwrites it.
    float coordinate[3] = {0.0f, 0.0f, 0.0f};
    for (std::uint64_t i = 0; i < v.count; ++i) {
        for (std::size_t p = 0; p < v.properties.size(); ++p) {
            const property& prop = v.properties[p];
            const item_name what{&v.name, i, v.count, &prop.name};
            if (prop.count_type) {
                body.skip_list(body.read_count(*prop.count_type, what), *prop.type, what);
                continue;
            }
            const int axis = layout.axis_of(p);
            if (axis < 0) {
                body.skip(prop.type->size, what);
                continue;
            }
            // Taken before read, which consumes the value; afterwards the position would point at
            // the next property.
            const std::uint64_t at = body.position();
            const double value = body.read(*prop.type, what);
            const parsed_number narrowed =
                std::isfinite(value) ? narrow_coordinate(value - layout.origin[axis]) : narrow_coordinate(value);
            if (narrowed.status != number_status::ok) refuse_binary_value(name, at, value, what);
            coordinate[axis] = narrowed.value;
        }
        coordinates.append(coordinate, layout.dimension);
    }
}

point_cloud read_binary(input_stream& in, const header& h, const vertex_layout& layout) {
    binary_body body(in, h.format == body_format::binary_big_endian);
    cloud_builder coordinates;
    // Elements after the vertices are walked too, so that a file cut short there is refused and
    // the test for surplus bytes below starts at the right place.
    for (std::size_t e = 0; e < h.elements.size(); ++e) {
        if (e == layout.element_index)
            read_binary_vertices(body, h.elements[e], layout, coordinates);
        else
            skip_binary_element(body, h.elements[e]);
    }
    if (!in.at_end()) {
        const std::uint64_t at = body.position();
        throw input_error(in.name(), at_byte(at), rest_of(in) + " after the last element the header declares");
    }
    return coordinates.take(layout.dimension);
}

// ---------------------------------------------------------------- ASCII bodies

struct token {
    // A view into the line last read, not a copy; next_row replaces the whole set with each row.
    const char* first;
    const char* last;
};

// Counting the carriage return as a space keeps the end of a CRLF row from sticking to its last
// value.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

class ascii_row_reader {
public:
    // Numbering starts at body_line so that messages count from the top of the file. last_line_
    // starts at the end_header line, which is the one to name when the body has no rows at all.
    ascii_row_reader(input_stream& in, const header& h)
        : name_(in.name()), lines_(in, longest_text_line, h.body_line), last_line_(h.body_line - 1) {}

    // Reads item i of e; `layout` non-null for the vertex element, whose coordinates go
    // to `coordinate`. Fails unless the row holds exactly the values the header declares.
    void read(const element& e, std::uint64_t i, const vertex_layout* layout, float* coordinate) {
        if (!next_row())
            throw input_error(name_, at_line(last_line_),
                              "file ends before " + item_name{&e.name, i, e.count, nullptr}.text());
        // t runs over the row's tokens and p over the properties; they part company at lists,
        // where one property takes several tokens.
        std::size_t t = 0;
        for (std::size_t p = 0; p < e.properties.size(); ++p) {
            const property& prop = e.properties[p];
            if (t == tokens_.size()) fail_short(e, i, prop);
            if (prop.count_type) {
                const std::uint64_t n = list_count(tokens_[t++], *prop.count_type, {&e.name, i, e.count, &prop.name});
                // t never exceeds the number of tokens, so the subtraction cannot wrap. For the
                // row "3 0 1 2", n is 3 with 3 tokens left, and t ends at 4. Items are only
                // counted, not parsed.
                if (n > tokens_.size() - t)
                    fail(item_name{&e.name, i, e.count, &prop.name}.text() + ": the list announces " +
                         std::to_string(n) + " values, the row holds " + std::to_string(tokens_.size() - t) + " more");
                t += static_cast<std::size_t>(n);
                continue;
            }
            // Values that are not coordinates get -1 and are passed over without parsing, so a row
            // of another element is checked for its number of values alone.
            const int axis = layout ? layout->axis_of(p) : -1;
            if (axis >= 0)
                coordinate[axis] =
                    value(tokens_[t], *prop.type, layout->origin[axis], {&e.name, i, e.count, &prop.name});
            ++t;
        }
        // Catches a surplus: four values for x, y and z leave t at 3 against 4 tokens.
        if (t != tokens_.size())
            fail(item_name{&e.name, i, e.count, nullptr}.text() + " has " + std::to_string(tokens_.size()) +
                 " values, expected " + std::to_string(t));
    }

    void expect_end() {
        // Blank lines at the end are fine, since next_row returns true only for a line that holds
        // a value.
        if (next_row()) fail("data after the last row the header declares");
    }

private:
    // The values of the next line that holds any; false at the end of the file.
    bool next_row() {
        for (;;) {
            const line_reader::status status = lines_.next();
            if (status == line_reader::status::end) return false;
            // Set only when a line was read, so at the end of the file it still names the last
            // real line; read reports that one when rows are missing.
            last_line_ = lines_.number();
            if (status == line_reader::status::nul_byte) fail("a NUL byte: binary data in an ASCII body");
            if (status == line_reader::status::too_long)
                fail("longer than " + std::to_string(longest_text_line) + " bytes without a line break");
            tokens_.clear();
            const char* q = lines_.first();
            const char* const eol = lines_.last();
            while (q != eol) {
                while (q != eol && is_space(*q)) ++q;
                const char* start = q;
                while (q != eol && !is_space(*q)) ++q;
                if (q != start) tokens_.push_back({start, q});
            }
            // A line of nothing but spaces leaves no tokens and the loop goes on, so blank lines
            // between rows are not taken for items.
            if (!tokens_.empty()) return true;
        }
    }

    [[noreturn]] void fail(const std::string& message) const {
        // Names the line the reader is on, which is the row at fault; the error for a missing row
        // cannot use this and goes by last_line_.
        throw input_error(name_, at_line(lines_.number()), message);
    }

    [[noreturn]] void fail_short(const element& e, std::uint64_t i, const property& missing) const {
        fail(item_name{&e.name, i, e.count, nullptr}.text() + " has " + std::to_string(tokens_.size()) + " value" +
             (tokens_.size() == 1 ? "" : "s") + ", too few: property " + shortened(missing.name) + " is missing");
    }

    std::uint64_t list_count(const token& tk, const scalar_type& t, const item_name& what) const {
        std::uint64_t n = 0;
        const auto parsed = std::from_chars(tk.first, tk.last, n);
        // The parse is unsigned, so a minus sign is refused, and the upper bound is that of the
        // declared type: 256 fails for a uchar count although the row might hold that many values.
        if (parsed.ec != std::errc() || parsed.ptr != tk.last || n > t.highest)
            fail(what.text() + ": list count " + quoted_token(tk.first, tk.last) + " is not an integer from 0 to " +
                 std::to_string(t.highest));
        return n;
    }

    float value(const token& tk, const scalar_type& t, double origin, const item_name& what) const {
        if (t.kind == scalar_kind::floating) {
            const parsed_number parsed = parse_coordinate(tk.first, tk.last, origin);
            if (parsed.status != number_status::ok)
                fail(what.text() + ": " + number_problem(parsed, tk.first, tk.last));
            return parsed.value;
        }
        // The range test applies to the number as written, before any shift: 300 in a uchar
        // property is refused even if the origin would bring it under 255.
        const parsed_number parsed = parse_integer_coordinate(tk.first, tk.last, t.lowest, t.highest);
        if (parsed.status == number_status::out_of_range)
            fail(what.text() + ": " + quoted_token(tk.first, tk.last) + " is out of " + t.name + " range");
        if (parsed.status != number_status::ok)
            fail(what.text() + ": " + quoted_token(tk.first, tk.last) + " is not an integer (the type is " + t.name +
                 ")");
        // An integer of the type's range is exact in a double, and so is its difference.
        if (origin != 0.0) return parse_coordinate(tk.first, tk.last, origin).value;
        return parsed.value;
    }

    const std::string& name_;
    line_reader lines_;
    std::size_t last_line_;  // the last line read, or the header's last
    std::vector<token> tokens_;
};

point_cloud read_ascii(input_stream& in, const header& h, const vertex_layout& layout) {
    ascii_row_reader reader(in, h);
    cloud_builder coordinates;
    for (std::size_t e = 0; e < h.elements.size(); ++e) {
        const element& el = h.elements[e];
        // An element with no properties may announce any count, and asking for a row for each
        // would swallow the rows of the next element.
        if (el.properties.empty()) continue;  // its rows hold nothing, not even a line
        if (e != layout.element_index) {
            // With a null layout read never touches the coordinate pointer, so null is allowed
            // there as well.
            for (std::uint64_t i = 0; i < el.count; ++i) reader.read(el, i, nullptr, nullptr);
            continue;
        }
        float coordinate[3] = {0.0f, 0.0f, 0.0f};
        for (std::uint64_t i = 0; i < el.count; ++i) {
            reader.read(el, i, &layout, coordinate);
            coordinates.append(coordinate, layout.dimension);
        }
    }
    reader.expect_end();
    return coordinates.take(layout.dimension);
}

}  // namespace

// The origin can be filled in only after find_vertices has set the dimension: missing entries
// count as 0, and those beyond the dimension are ignored. The test for an empty cloud comes after
// the body is read, so a fault in the body is reported ahead of a vertex count of 0.
point_cloud read_ply(input_stream& in, const std::vector<double>& origin) {
    const header h = read_header(in);
    vertex_layout layout = find_vertices(in.name(), h);
    for (std::size_t a = 0; a < layout.dimension; ++a) layout.origin[a] = a < origin.size() ? origin[a] : 0.0;
    point_cloud cloud = h.format == body_format::ascii ? read_ascii(in, h, layout) : read_binary(in, h, layout);
    if (cloud.size() == 0) throw input_error(in.name(), "", "no points (vertex count is 0)");
    return cloud;
}

}  // namespace quorix_tools
