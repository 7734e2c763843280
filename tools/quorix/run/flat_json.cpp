/*
 * Parses a JSON object by recursive descent, with one cursor that moves forward over the caller's
 * text and is never rewound. The object parser reads a key, a colon and a value in turn, and the
 * value parser calls itself once more for array items. A failure comes back as false through the
 * callers and may leave a half-filled result, which parse_flat_json_object drops.
 */
#include "run/flat_json.hpp"

#include <cstddef>
#include <cstring>

namespace quorix_tools {
namespace {

// Holds a reference to the text, so the string must outlive the reader.
class json_reader {
public:
    explicit json_reader(const std::string& text) : text_(text) {}

    bool object(json_object& out) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            // Fresh for each member, because string() appends to the text it is given.
            json_value key;
            if (!string(key)) return false;
            if (!take(':')) return false;
            json_value value;
            if (!plain_value(value, true)) return false;
            // A repeated key replaces the earlier value: {"a":1,"a":2} yields 2.
            out[key.text] = std::move(value);
        } while (take(','));
        // A comma must be followed by another key, so {"a":1,} fails in the loop, not here.
        return take('}');
    }

    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }

private:
    void skip_space() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
    }

    // On a mismatch only white space has been consumed, so the caller can go on to try another
    // character.
    bool take(char c) {
        skip_space();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // What follows the word is not looked at: in "nullx" the word matches, and the caller then
    // fails on x, where it needs a comma or a closing bracket.
    bool word(const char* w) {
        const std::size_t n = std::strlen(w);
        if (text_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }

    // A value other than an object; an array only where `arrays` (one level deep).
    bool plain_value(json_value& out, bool arrays) {
        skip_space();
        if (at_ == text_.size()) return false;
        const char c = text_[at_];
        if (c == '"') return string(out);
        if (c == '[' && arrays) {
            ++at_;
            out.type = json_value::kind::array;
            if (take(']')) return true;
            do {
                json_value item;
                if (!plain_value(item, false)) return false;
                out.items.push_back(std::move(item));
            } while (take(','));
            return take(']');
        }
        if (word("null")) return (out.type = json_value::kind::null), true;
        if (word("true")) return (out.type = json_value::kind::boolean), (out.truth = true), true;
        if (word("false")) return (out.type = json_value::kind::boolean), true;
        // A number: JSON's characters; strtod checks the form where it is read.
        const std::size_t first = at_;
        while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
        // A nested object, or an array inside an array, ends up here too: its bracket is no number
        // character, so nothing was consumed.
        if (at_ == first) return false;
        out.type = json_value::kind::number;
        out.text = text_.substr(first, at_ - first);
        return true;
    }

    bool string(json_value& out) {
        if (!take('"')) return false;
        out.type = json_value::kind::string;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // The cast keeps UTF-8 bytes above 0x7F, negative where char is signed, from counting
            // as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (at_ == text_.size()) return false;
                const char e = text_[at_++];
                const char* const escapes = "\"\\/bfnrt";
                const char* const meanings = "\"\\/\b\f\n\r\t";
                // strchr would also match the terminating zero, hence the separate test. The two
                // tables run in parallel: n is at index 5 in escapes, and index 5 in meanings is
                // the newline.
                const char* found = e == '\0' ? nullptr : std::strchr(escapes, e);
                if (e == 'u') {
                    // Kept as written: no setting the program reads needs one decoded.
                    if (text_.size() - at_ < 4) return false;
                    out.text += "\\u" + text_.substr(at_, 4);
                    at_ += 4;
                    continue;
                }
                if (found == nullptr) return false;
                c = meanings[found - escapes];
            }
            out.text += c;
        }
        return take('"');
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<json_object> parse_flat_json_object(const std::string& text) {
    json_reader reader(text);
    json_object object;
    if (!reader.object(object) || !reader.at_end()) return std::nullopt;
    return object;
}

}  // namespace quorix_tools
