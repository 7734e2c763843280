// libFuzzer target over the cloud readers (text, PLY, .npy, LAS, PCD) and the gzip layer in
// front of them, through the entry that reads a file held in memory. Beyond what the
// sanitizers catch (reads past the input, leaks, undefined behaviour), it checks that
// a cloud read is whole and finite, that a refusal is one short line of printable
// text, and that the bytes delivered as a pipe would deliver them, a few at a time and
// their size untold, give the same cloud or the same message. Allocations the input
// cannot justify show up as libFuzzer's malloc limit being hit.
//
// The first byte chooses: bits 0-1 and 6 the name the readers see (its extension decides
// the format when the content has no magic bytes), bit 2 whether columns 2 and 0 are
// chosen, bits 3-4 the pieces the bytes come in besides the whole (none, 1, 7 or 64
// bytes at a time), bit 5 whether the columns named z and x are chosen instead, bit 7
// whether the coordinates are read relative to an origin (as --origin asks). The rest
// is the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "read/read_cloud.hpp"

namespace {

const char* const names[] = {"fuzz.xyz", "fuzz.ply", "fuzz.npy",    "fuzz.csv.gz",
                             "fuzz.las", "fuzz.pcd", "fuzz.pcd.gz", "fuzz.laz"};
const std::size_t pieces[] = {0, 1, 7, 64};

// A refusal names the file, the place and the fault; names and tokens from the file
// are cut and escaped, so even a hostile file cannot make the line long.
constexpr std::size_t longest_message = 1024;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// The cloud, checked, as text; or the message, checked.
std::string outcome(const char* name, const std::string& bytes, const quorix_tools::read_options& options,
                    std::size_t piece) {
    try {
        const quorix_tools::point_cloud cloud = quorix_tools::parse_cloud(name, bytes, options, piece);
        if (cloud.dimension == 0 || cloud.coordinates.empty() || cloud.coordinates.size() % cloud.dimension != 0)
            fail("malformed cloud", std::to_string(cloud.dimension) + " x " + std::to_string(cloud.coordinates.size()));
        if (options.chooses_columns() && cloud.dimension != options.columns.size() + options.column_names.size())
            fail("columns ignored", std::to_string(cloud.dimension));
        std::string text = std::to_string(cloud.dimension) + " " + cloud.format + ":";
        for (const float v : cloud.coordinates) {
            if (!std::isfinite(v)) fail("non-finite coordinate accepted", std::to_string(v));
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, " %a", static_cast<double>(v));
            text += buffer;
        }
        return text;
    } catch (const quorix_tools::input_error& e) {
        const std::string what = e.what();
        if (what.size() > longest_message) fail("message too long", what.substr(0, 200));
        for (const char c : what)
            if (static_cast<unsigned char>(c) < 0x20) fail("control byte in message", what.substr(0, 200));
        return "error: " + what;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    quorix_tools::read_options options;
    if (selector & 32)
        options.column_names = {"z", "x"};
    else if (selector & 4)
        options.columns = {2, 0};
    if (selector & 128) options.origin = {65536.5, -1e6, 0.25};
    const char* const name = names[(selector & 3) + ((selector >> 4) & 4)];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string whole = outcome(name, bytes, options, std::size_t(-1));
    if (const std::size_t piece = pieces[(selector >> 3) & 3]) {
        const std::string cut = outcome(name, bytes, options, piece);
        if (cut != whole) fail("the pieces read otherwise", whole.substr(0, 300) + "\n  versus\n" + cut.substr(0, 300));
    }
    return 0;
}
