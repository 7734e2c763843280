// libFuzzer target over the cloud readers (text, PLY, .npy) and the gzip layer in
// front of them, through the read-from-memory entry the tool's file reader shares.
// Beyond what the sanitizers catch (reads past the input, leaks, undefined
// behaviour), it checks that a cloud read is whole and finite, and that a refusal is
// one short line of printable text. Allocations the input cannot justify show up as
// libFuzzer's malloc limit being hit.
//
// The first byte chooses the name the readers see (its extension decides the format
// when the content has no magic bytes) and whether columns 2 and 0 are chosen; the
// rest is the file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "read/read_cloud.hpp"

namespace {

const char* const names[] = {"fuzz.xyz", "fuzz.ply", "fuzz.npy", "fuzz.csv.gz"};

// A refusal names the file, the place and the fault; names and tokens from the file
// are cut and escaped, so even a hostile file cannot make the line long.
constexpr std::size_t longest_message = 1024;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    quorix_tools::read_options options;
    if (selector & 4) options.columns = {2, 0};
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const quorix_tools::point_cloud cloud =
            quorix_tools::parse_cloud(names[selector & 3], std::move(bytes), options);
        if (cloud.dimension == 0 || cloud.coordinates.empty() || cloud.coordinates.size() % cloud.dimension != 0)
            fail("malformed cloud", std::to_string(cloud.dimension) + " x " + std::to_string(cloud.coordinates.size()));
        if (!options.columns.empty() && cloud.dimension != options.columns.size())
            fail("columns ignored", std::to_string(cloud.dimension));
        for (const float v : cloud.coordinates)
            if (!std::isfinite(v)) fail("non-finite coordinate accepted", std::to_string(v));
    } catch (const quorix_tools::input_error& e) {
        const std::string what = e.what();
        if (what.size() > longest_message) fail("message too long", what.substr(0, 200));
        for (const char c : what)
            if (static_cast<unsigned char>(c) < 0x20) fail("control byte in message", what.substr(0, 200));
    }
    return 0;
}
