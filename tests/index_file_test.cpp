// Index files: a saved tree opened again answers every batch row as the tree did, and
// its materialised tree every single query; a damaged, truncated, foreign or
// malicious file is refused with a message, never read out of bounds; and the bytes
// are where docs/index_format.md says they are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <quorix/index_file.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/quorix.hpp>
#include "support/clouds.hpp"
#include "support/oracle.hpp"
#include "support/sphere_oracle.hpp"
#include "support/tree_types.hpp"

namespace {

using namespace quorix_test;
using Quorix::CompactTree;
using Quorix::index_file_error;
using Quorix::Queries::batch_inside_volume;
using Quorix::Queries::batch_nclosest;
using Quorix::Queries::nclosest;
namespace layout = Quorix::detail::index_layout;

// The process id keeps test processes that share a temporary directory from overwriting each
// other's files; within one process, name alone tells the files apart.
std::string temporary_path(const std::string& name) {
    return ::testing::TempDir() + "quorix_index_" + name + "_" + std::to_string(::getpid()) + ".qix";
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector, not an error, because the stream iterator is then at its end from the start.
std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the header's checksum after a deliberate change to the header.
void reseal_header(std::vector<unsigned char>& bytes) {
    // The hash covers the bytes before the checksum field and stops there, so storing the result
    // does not change what was hashed.
    layout::put<std::uint64_t>(bytes.data(), layout::at_header_checksum,
                               XXH3_64bits(bytes.data(), layout::at_header_checksum));
}
// The payload is everything after the 512-byte header. Its checksum is stored in the header, so
// the header is resealed afterwards, over the new value. The vector must hold at least 512 bytes,
// or the unsigned length would wrap around.
void reseal_payload(std::vector<unsigned char>& bytes) {
    layout::put<std::uint64_t>(bytes.data(), layout::at_payload_checksum,
                               XXH3_64bits(bytes.data() + 512, bytes.size() - 512));
    reseal_header(bytes);
}

// Opens bytes that need not exist on disk; "test.qix" is just the name handed to the opener. With
// verify false the payload checksum is skipped but the header's is still checked, which
// FlippedBytesAreRefused relies on. A refusal leaves here as an exception; refusal() turns it into
// text.
template <class P>
std::shared_ptr<const CompactTree<P>> open_bytes(const std::vector<unsigned char>& bytes, bool verify = true) {
    Quorix::IndexOpenOptions options;
    options.verify_checksum = verify;
    return Quorix::detail::open_tree_bytes<P>("test.qix", std::make_shared<const Quorix::detail::file_bytes>(bytes),
                                              options);
}

// The message of the index_file_error opening `bytes` throws, or "" when it opens.
template <class P>
std::string refusal(const std::vector<unsigned char>& bytes, bool verify = true) {
    // Only index_file_error counts as a refusal. Any other exception, such as a failed allocation,
    // passes through and fails the calling test.
    try {
        open_bytes<P>(bytes, verify);
    } catch (const index_file_error& e) {
        return e.what();
    }
    return "";
}

// Rows must agree exactly, with no tolerance: distances are compared through bits(), since a
// reopened tree should repeat the same arithmetic. The loop is bounded by a, so b must hold at
// least as many distances.
bool same_rows(const Quorix::Queries::batch_nclosest_result& a, const Quorix::Queries::batch_nclosest_result& b) {
    if (a.counts != b.counts || a.indices != b.indices || a.filler_index != b.filler_index) return false;
    for (std::size_t i = 0; i < a.squared_distances.size(); ++i)
        if (bits(a.squared_distances[i]) != bits(b.squared_distances[i])) return false;
    return true;
}

// Holds no state; it exists so that the tests below are instantiated once for each tree type in
// AllTrees.
template <class Tree>
class IndexFiles : public ::testing::Test {};
// The trailing comma passes an empty variadic argument, which keeps pedantic compilers from
// warning about a variadic macro called without one.
TYPED_TEST_SUITE(IndexFiles, AllTrees, );

// Saved and opened again (mapped, with and without the checksum, narrow and wide
// links), the compact tree answers every batch as the tree it was made from; its
// materialised tree is the leaf-ordered tree, node for node, and answers every single
// query the same.
TYPED_TEST(IndexFiles, RoundTripsAnswerAsTheTree) {
    using Tree = TypeParam;
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    // Point types with a fixed dimension supply their own; those sized at run time are tested with
    // 5 coordinates.
    const std::size_t dimension = Quorix::detail::point_traits<P>::fixed_dimension ? Quorix::dimension_of(P()) : 5;
    for (const Shape shape : {Shape::clustered, Shape::grid}) {
        Quorix::BuildOptions options;
        options.max_leaf_size = 6;
        // Tying the child order to the shape covers both orders without another loop: the grid is
        // built upper_first, the clustered cloud lower_first. The info check further down expects
        // the same pairing.
        options.child_order = shape == Shape::grid ? Quorix::ChildOrder::upper_first : Quorix::ChildOrder::lower_first;
        const auto ordered =
            Quorix::build_leaf_ordered_tree<Policy>(make_cloud<P>(shape, 1500, 21, dimension), options);
        const std::vector<P> queries = make_queries(ordered.tree.points, shape, 80, 23, dimension);
        std::vector<Tessary::Solids::Sphere<P>> spheres;
        for (const P& q : queries) spheres.push_back(sphere_with_squared_radius(q, 0.8f));
        const nclosest::options settings(7);
        // The expected answers come from the tree in memory, before any file is written. They are
        // computed once per shape because neither the link width nor the checksum option may
        // change an answer.
        const auto expected_exact = batch_nclosest<Tree>(ordered).search_exact(queries, settings, 2);
        const auto expected_approx = batch_nclosest<Tree>(ordered).search_approx(queries, settings, 2);
        const auto expected_spheres = batch_inside_volume<Tree>(ordered).search(spheres, 2);

        // At 1500 points the narrowest width must come out as narrow links, which the wide_links
        // check below confirms; wide forces the other layout for the same tree.
        for (const auto width : {Quorix::detail::compact_width::narrowest, Quorix::detail::compact_width::wide}) {
            const std::string path = temporary_path("round_trip");
            Quorix::save_tree(CompactTree<P>(ordered, width), path);
            // The info is read from the path alone, without naming a point type, so these checks
            // show that the header describes the tree by itself.
            const Quorix::IndexFileInfo info = Quorix::read_index_info(path);
            EXPECT_EQ(info.policy, Quorix::split_policy_name<Policy>);
            EXPECT_EQ(info.child_order, shape == Shape::grid ? "upper_first" : "lower_first");
            EXPECT_EQ(info.point_count, 1500u);
            EXPECT_EQ(info.dimension, dimension);
            EXPECT_EQ(info.wide_links, width == Quorix::detail::compact_width::wide);
            // Both passes open the same saved file, which is why it is removed only after this
            // loop.
            for (const bool verify : {true, false}) {
                SCOPED_TRACE(::testing::Message() << shape_name(shape) << (info.wide_links ? ", wide" : ", narrow")
                                                  << (verify ? ", checksum read" : ", checksum skipped"));
                Quorix::IndexOpenOptions open;
                open.verify_checksum = verify;
                const auto opened = Quorix::open_tree<P>(path, open);
                EXPECT_EQ(opened->policy(), info.policy);
                EXPECT_TRUE(same_rows(expected_exact, batch_nclosest<Tree>(opened).search_exact(queries, settings, 2)));
                EXPECT_TRUE(
                    same_rows(expected_approx, batch_nclosest<Tree>(opened).search_approx(queries, settings, 2)));
                const auto runs = batch_inside_volume<Tree>(opened).search(spheres, 2);
                EXPECT_EQ(runs.offsets, expected_spheres.offsets);
                EXPECT_EQ(runs.indices, expected_spheres.indices);

                const auto materialized = Quorix::materialize_tree<Policy>(*opened);
                EXPECT_EQ(materialized.source_index, ordered.source_index);
                // Equal sizes are asserted before the loop so that one index is valid in both node
                // arrays. The comparison runs from node 1 on.
                ASSERT_EQ(materialized.tree.owned_nodes().size(), ordered.tree.owned_nodes().size());
                for (std::size_t i = 1; i < ordered.tree.owned_nodes().size(); ++i) {
                    const auto& a = ordered.tree.owned_nodes()[i];
                    const auto& b = materialized.tree.owned_nodes()[i];
                    ASSERT_EQ(a.indices, b.indices) << "node " << i;
                    ASSERT_EQ(a.split_dimension, b.split_dimension) << "node " << i;
                    ASSERT_EQ(bits(a.split_value), bits(b.split_value)) << "node " << i;
                    // The two trees own separate nodes, so child addresses cannot be equal; what
                    // must agree is whether a node has a first child at all.
                    ASSERT_EQ(a.first_child == nullptr, b.first_child == nullptr) << "node " << i;
                }
                // One stack serves every query on both trees, while the two result lists are
                // declared inside the loop and so start fresh for each query.
                Quorix::TraversalStack<P> stack;
                for (const P& q : queries) {
                    Quorix::Queries::neighborhood<P> from_tree, from_file;
                    nclosest::search_exact(ordered.tree, q, settings, from_tree, stack);
                    nclosest::search_exact(materialized.tree, q, settings, from_file, stack);
                    // The sizes are asserted first because the loop indexes both results by the
                    // length of the first.
                    ASSERT_EQ(from_tree.size(), from_file.size());
                    for (std::size_t r = 0; r < from_tree.size(); ++r) {
                        ASSERT_EQ(from_tree[r].index, from_file[r].index);
                        ASSERT_EQ(bits(from_tree[r].squared_distance), bits(from_file[r].squared_distance));
                    }
                }
            }
            std::remove(path.c_str());
        }
    }
}

// The same bytes in memory (how a tree is pickled): what save_tree writes, opened
// without a file, with the caller's metadata kept beside the tree.
TEST(IndexBytes, InMemoryBytesAreTheFileAndKeepTheMetadata) {
    using P = Quorix::vectorNf;
    using Tree = Quorix::KdTree<P, Quorix::BalancedHighestVarianceSplitPolicy>;
    // A point type sized at run time is used here, so the dimension of 6 has to be recovered from
    // the bytes and not from the type.
    const auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedHighestVarianceSplitPolicy>(
        make_cloud<P>(Shape::clustered, 700, 3, 6));
    const CompactTree<P> compact(ordered);
    const std::string metadata = R"({"m": 6, "origin": [1.5, -2.0]})";
    const std::vector<unsigned char> bytes = Quorix::index_bytes(compact, metadata);
    const std::string path = temporary_path("bytes");
    Quorix::save_tree(compact, path, metadata);
    // Comparing whole files requires the writer to be deterministic: the header, the padding and
    // the sections may depend only on the tree and the metadata. An uninitialised padding byte or
    // a time stamp would break this.
    EXPECT_EQ(read_bytes(path), bytes);
    std::remove(path.c_str());
    // The metadata is compared as plain text, so it must come back character for character, spaces
    // included, and not as re-formatted JSON.
    EXPECT_EQ(Quorix::read_index_info(bytes).metadata, metadata);
    EXPECT_EQ(Quorix::read_index_info(bytes).policy, "highest_variance");
    const std::vector<P> queries = make_queries(ordered.tree.points, Shape::clustered, 50, 4, 6);
    const nclosest::options settings(5);
    EXPECT_TRUE(same_rows(batch_nclosest<Tree>(ordered).search_exact(queries, settings),
                          batch_nclosest<Tree>(Quorix::open_tree<P>(bytes)).search_exact(queries, settings)));
}

// Gives each test a freshly saved tree of 900 points, both as a file at path_ and as its bytes in
// bytes_. Tests damage copies and leave bytes_ intact, because section_offset() and
// section_bytes() read the section table from it and would otherwise follow damaged entries.
class IndexFileFaults : public ::testing::Test {
protected:
    using P = Quorix::vector3f;
    void SetUp() override {
        Quorix::BuildOptions options;
        options.max_leaf_size = 8;
        const auto ordered = Quorix::build_leaf_ordered_tree<Quorix::BalancedSplitPolicy>(
            make_cloud<P>(Shape::uniform, 900, 5, 3), options);
        path_ = temporary_path("faults");
        Quorix::save_tree(ordered, path_);
        bytes_ = read_bytes(path_);
    }
    // GoogleTest calls this after a failed assertion in the test body too, so the file does not
    // outlive its test.
    void TearDown() override { std::remove(path_.c_str()); }

    // A section table entry takes 24 bytes: a 64-bit offset from the start of the file, a 64-bit
    // element count at +8 and a 32-bit element size at +16. The entry for section 1 therefore
    // starts 24 bytes into the table.
    std::uint64_t section_offset(std::size_t s) const {
        return layout::get<std::uint64_t>(bytes_.data(), layout::at_sections + 24 * s);
    }
    // The table stores no byte length, so it is the element count times the element size: 100
    // elements of 64 bytes give 6400. The 64-bit count makes the product 64-bit as well.
    std::uint64_t section_bytes(std::size_t s) const {
        return layout::get<std::uint64_t>(bytes_.data(), layout::at_sections + 24 * s + 8) *
               layout::get<std::uint32_t>(bytes_.data(), layout::at_sections + 24 * s + 16);
    }

    std::string path_;
    std::vector<unsigned char> bytes_;
};

// A flipped byte anywhere in a section is caught by the checksum; in the header, by the
// header's checksum even when the sections' is skipped.
TEST_F(IndexFileFaults, FlippedBytesAreRefused) {
    // The undamaged bytes must open first; otherwise the refusals below could have a cause other
    // than the flipped byte.
    ASSERT_EQ(refusal<P>(bytes_), "");
    for (std::size_t s = 0; s < layout::section_count; ++s) {
        // An empty section has no byte to flip, and its size minus one would wrap around to a huge
        // offset.
        if (section_bytes(s) == 0) continue;
        // The first, middle and last bytes are tried, so a hash that started late or stopped early
        // would be noticed. In a section of 6400 bytes these are 0, 3200 and 6399.
        for (const std::uint64_t where : {std::uint64_t{0}, section_bytes(s) / 2, section_bytes(s) - 1}) {
            std::vector<unsigned char> damaged = bytes_;
            // An exclusive or with a nonzero mask changes the byte whatever it held, which storing
            // a fixed value would not guarantee. The checksum is deliberately not resealed.
            damaged[section_offset(s) + where] ^= 0x40;
            EXPECT_NE(refusal<P>(damaged).find("checksum does not match"), std::string::npos)
                << "section " << s << ", byte " << where;
        }
    }
    // These offsets must avoid fields that are judged before the header checksum, such as the byte
    // order, or the message would be a different one.
    for (const std::size_t where : {std::size_t{20}, std::size_t{40}, std::size_t{80}, std::size_t{150}}) {
        std::vector<unsigned char> damaged = bytes_;
        damaged[where] ^= 0x01;
        EXPECT_NE(refusal<P>(damaged, false).find("header is damaged"), std::string::npos) << "header byte " << where;
    }
}

// Cut at every section boundary and inside each section: never read past the end.
TEST_F(IndexFileFaults, TruncatedFilesAreRefused) {
    // 0 and 7 are shorter than the 8-byte magic, 100 and 511 end inside the header, and 512 leaves
    // a whole header with no payload.
    std::vector<std::size_t> cuts = {0, 7, 100, 511, 512};
    for (std::size_t s = 0; s < layout::section_count; ++s) {
        cuts.push_back(static_cast<std::size_t>(section_offset(s)));
        cuts.push_back(static_cast<std::size_t>(section_offset(s) + section_bytes(s) / 2));
    }
    cuts.push_back(bytes_.size() - 1);
    for (const std::size_t cut : cuts) {
        // A cut at the end of the file removes nothing, and the file would rightly open. This can
        // arise when the last section is empty, as its offset then equals the file size.
        if (cut >= bytes_.size()) continue;
        const std::vector<unsigned char> truncated(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cut));
        // With the checksum skipped, the size and section checks have to notice the missing bytes
        // by themselves. The message is left open because it depends on where the cut falls.
        EXPECT_NE(refusal<P>(truncated, false), "") << "cut at " << cut;
        EXPECT_NE(refusal<P>(truncated, true), "") << "cut at " << cut;
    }
}

// Wrong version, the other byte order, another point type, a size larger than the
// file: each named.
TEST_F(IndexFileFaults, ForeignFilesAreRefusedByName) {
    std::vector<unsigned char> later = bytes_;
    layout::put<std::uint32_t>(later.data(), layout::at_version, 2);
    // Without resealing, the header checksum would refuse the file and the version check would
    // never be shown to work.
    reseal_header(later);
    EXPECT_NE(refusal<P>(later).find("format version 2"), std::string::npos);

    std::vector<unsigned char> swapped = bytes_;
    // 0x04030201 is how the marker 0x01020304 reads on a machine of the other byte order. The
    // header is not resealed, so the byte order must be judged before the checksum, whose stored
    // value would itself read swapped in such a file.
    layout::put<std::uint32_t>(swapped.data(), layout::at_byte_order, 0x04030201u);
    EXPECT_NE(refusal<P>(swapped).find("byte order"), std::string::npos);

    EXPECT_NE(refusal<Quorix::vector2f>(bytes_).find("holds vector3f points, not vector2f"), std::string::npos);

    std::vector<unsigned char> oversized = bytes_;
    // Overwrites the element count of the coordinates section, at +8 in its table entry. Even at
    // one byte an element, 2^40 elements are a tebibyte, so the range check must refuse before
    // anything is read from there.
    layout::put<std::uint64_t>(oversized.data(), layout::at_sections + 24 * layout::coordinates + 8,
                               std::uint64_t{1} << 40);
    reseal_header(oversized);
    EXPECT_NE(refusal<P>(oversized, false).find("does not lie in the file"), std::string::npos);

    // 600 bytes are more than a header, so it is the missing magic and not the length that has to
    // be reported.
    EXPECT_NE(refusal<P>(std::vector<unsigned char>(600, 0)).find("not a Quorix index file"), std::string::npos);
    EXPECT_THROW(Quorix::open_tree<P>(path_ + ".missing"), index_file_error);
}

// A file whose checksums were made to match its damage (or that is skipped): the
// structure is still checked, so a walk never leaves its sections.
TEST_F(IndexFileFaults, MaliciousStructureIsRefused) {
    // One 4-byte overwrite inside a section, with the part of the message it must provoke. For
    // example, byte 64 + 56 = 120 of the inner section is the first child link of node 1, and the
    // value 0 points it back at node 0. A split coordinate of 3 is the first one invalid for 3-D
    // points, whose coordinates are 0 to 2.
    struct edit {
        const char* what;
        std::size_t section;
        std::size_t byte;  // within the section
        std::uint32_t value;
        const char* message;
    };
    // Inner nodes of 3-D points with 4-byte links: 64 bytes, children at 56 and 60.
    const edit edits[] = {
        {"a link past the nodes", layout::inner, 56, 0x7fffff00u, "links out of range"},
        {"a link to a leaf past the leaves", layout::inner, 60, 0xffffff00u, "links out of range"},
        {"a backward link", layout::inner, 64 + 56, 0u, "links backwards"},
        {"a child shared by two nodes", layout::inner, 60, 1u, "shares a child"},
        {"a split coordinate of a fourth dimension", layout::inner, 52, 3u, "splits a coordinate"},
        {"a leaf past the points", layout::leaves, 0, 100000u, "beyond the point count"},
        {"a leaf range past the leaves", layout::subtree_leaves, 4, 100000u, "leaf range out of bounds"},
    };
    for (const edit& e : edits) {
        // Each edit starts from an intact copy, so the message can only come from that one change.
        std::vector<unsigned char> crafted = bytes_;
        layout::put<std::uint32_t>(crafted.data(), static_cast<std::size_t>(section_offset(e.section)) + e.byte,
                                   e.value);
        // Both checksums are made to match, so in the verified case too it is the structure check
        // that must refuse the file.
        reseal_payload(crafted);
        EXPECT_NE(refusal<P>(crafted, true).find(e.message), std::string::npos)
            << e.what << ": " << refusal<P>(crafted);
        // Skipping the checksum must lead to the same message, which shows that the structure
        // checks do not depend on that option.
        EXPECT_NE(refusal<P>(crafted, false).find(e.message), std::string::npos) << e.what;
    }
}

// Every field of the header table in docs/index_format.md read at its documented offset
// and type from a file, and compared with what the file must hold.
TEST_F(IndexFileFaults, HeaderIsWhereTheDocumentSaysItIs) {
    std::ifstream doc(QUORIX_DOCS_DIR "/index_format.md");
    ASSERT_TRUE(doc) << "docs/index_format.md";
    std::stringstream text;
    text << doc.rdbuf();
    const std::string document = text.str();
    // The search is confined to the header table, so that rows of other tables, with offsets
    // counted from elsewhere, are not taken for header fields. If the heading is gone, substr
    // throws and the test fails.
    const std::size_t from = document.find("## Header");
    const std::string header = document.substr(from, document.find("A section table entry") - from);
    // The three captures are offset, type and name: a row "| 8 | u32 | name |" would be stored as
    // fields["name"] = {8, "u32"}. A row in another layout or with another type is silently passed
    // over, which the count below then reveals.
    const std::regex row(R"(\| (\d+) \| (u32|u64|char\[\d+\]|section\[8\]) \| (\w+) \|)");
    std::map<std::string, std::pair<std::size_t, std::string>> fields;
    for (std::sregex_iterator it(header.begin(), header.end(), row), end; it != end; ++it)
        fields[(*it)[3]] = {std::stoul((*it)[1]), (*it)[2]};
    // Has to match the number of rows in the document, and each of the 18 fields is checked below.
    // Asserting it first matters because fields[name] quietly creates an entry with offset 0 for
    // an unknown name.
    ASSERT_EQ(fields.size(), 18u) << "header rows found in the document";

    const Quorix::IndexFileInfo info = Quorix::read_index_info(path_);
    // Checks the documented type before reading, so a field whose width changed in the document
    // fails even when its low bytes happen to give the right number.
    auto u32 = [&](const char* name) {
        EXPECT_EQ(fields[name].second, "u32") << name;
        return layout::get<std::uint32_t>(bytes_.data(), fields[name].first);
    };
    auto u64 = [&](const char* name) {
        EXPECT_EQ(fields[name].second, "u64") << name;
        return layout::get<std::uint64_t>(bytes_.data(), fields[name].first);
    };
    // Reads up to the first zero byte, so the field must be zero-terminated within its space. The
    // magic has no such guarantee and is therefore read below with an explicit length of 8.
    auto text_at = [&](const char* name) {
        return std::string(reinterpret_cast<const char*>(bytes_.data() + fields[name].first));
    };
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes_.data() + fields["magic"].first), 8), "QORXTREE");
    EXPECT_EQ(u32("version"), 1u);
    EXPECT_EQ(u32("byte_order"), 0x01020304u);
    EXPECT_EQ(u32("header_bytes"), 512u);
    EXPECT_EQ(u32("point_kind"), 3u);
    EXPECT_EQ(u32("index_bytes"), 4u);
    EXPECT_EQ(u32("flags"), 1u);
    EXPECT_EQ(u64("dimension"), 3u);
    EXPECT_EQ(u64("point_count"), 900u);
    EXPECT_EQ(u64("tree_points"), 900u);
    EXPECT_GE(u64("stride"), 900u + 32u);
    EXPECT_EQ(u64("root"), 0u);
    EXPECT_EQ(text_at("policy"), "balanced");
    EXPECT_EQ(text_at("child_order"), "lower_first");
    // The hash runs from the end of the header to the end of the file, so the padding between
    // sections is covered as well.
    EXPECT_EQ(u64("payload_checksum"), XXH3_64bits(bytes_.data() + 512, bytes_.size() - 512));
    // The documented offset serves both as the place of the stored value and as the length hashed,
    // because the header checksum covers exactly what precedes it.
    EXPECT_EQ(u64("header_checksum"), XXH3_64bits(bytes_.data(), fields["header_checksum"].first));
    EXPECT_GT(u64("depth"), 0u);
    // The section table: offsets aligned, in order, and the inner nodes as described.
    const std::size_t table = fields["sections"].first;
    // Tracks where the previous section ended, starting at the end of the header. Each section
    // must begin there or later, on a multiple of 64: after one that ends at 1000, the next can
    // begin at 1024 at the earliest.
    std::uint64_t end = 512;
    for (std::size_t s = 0; s < 8; ++s) {
        const std::uint64_t offset = layout::get<std::uint64_t>(bytes_.data(), table + 24 * s);
        EXPECT_EQ(offset % 64, 0u) << "section " << s;
        EXPECT_GE(offset, end) << "section " << s;
        end = offset + layout::get<std::uint64_t>(bytes_.data(), table + 24 * s + 8) *
                           layout::get<std::uint32_t>(bytes_.data(), table + 24 * s + 16);
    }
    // The last section must end exactly where the file does, so no stray bytes may follow it.
    EXPECT_EQ(end, bytes_.size());
    // Section 1 holds the inner nodes. Their 64 bytes agree with the edits in
    // MaliciousStructureIsRefused, where the two 4-byte links sit at 56 and 60; if the node layout
    // changes, those offsets must change with it.
    EXPECT_EQ(layout::get<std::uint32_t>(bytes_.data(), table + 24 * 1 + 16), 64u) << "3-D inner node bytes";
    EXPECT_EQ(layout::get<std::uint64_t>(bytes_.data(), table + 24 * 1 + 8), info.inner_nodes);
}

}  // namespace
