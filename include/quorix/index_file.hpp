// Trees that outlive the process: a compact tree saved to a file, and opened again by
// mapping the file into memory, queried in place without parsing or copying.
//
//     Quorix::save_tree(ordered, "cloud.qix");              // a LeafOrderedTree, KdTree or CompactTree
//     auto compact = Quorix::open_tree<Quorix::vector3f>("cloud.qix");
//     Quorix::Queries::batch_nclosest<Tree> knn(compact);  // as from the tree itself, row for row
//     auto tree = Quorix::materialize_tree<Quorix::BalancedSplitPolicy>(*compact);  // a LeafOrderedTree
//
// The file holds the compact tree (compact_tree.hpp) as the batches walk it, in
// sections aligned to 64 bytes behind a header that names the format version, the
// byte order, the point type and dimension, the split policy, the child order, the
// counts and two checksums (XXH3-64: the header's, always checked, and the sections',
// checked unless the caller trusts the file). docs/index_format.md describes every
// field, so that another program can read the file.
//
// Opening checks the header, the sizes of the sections against the file and every
// link, leaf range and block of the tree against the sections (in time proportional to
// the nodes, not the points), so a damaged, truncated, foreign or malicious file is
// refused with index_file_error rather than read out of bounds. The sections'
// checksum reads every byte; skip it only for files you made yourself. Processes that
// open the same file share its pages; nothing is read before a query needs it.
//
// Opening maps the file on POSIX systems and reads it whole elsewhere. Saving writes a
// temporary file beside the target and renames it over the target when complete.
#ifndef QUORIX_INDEX_FILE_HPP
#define QUORIX_INDEX_FILE_HPP

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define QUORIX_INDEX_FILE_MAPS 1
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <quorix/compact_tree.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/leaf_ordered_tree.hpp>

namespace Quorix {

// A file that is not an index this library can open, or one it cannot read or write.
class index_file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the header of an index file says.
struct IndexFileInfo {
    std::uint32_t format_version = 0;
    std::string point_type;  // "vector2f", "vector3f" or "vectorNf"
    std::size_t dimension = 0;
    std::string policy;       // the split policy's name
    std::string child_order;  // "lower_first", "upper_first" or "mixed"
    std::size_t point_count = 0;
    std::size_t inner_nodes = 0;
    std::size_t leaves = 0;
    bool wide_links = false;  // 64-bit links and positions
    std::uint64_t file_bytes = 0;
    // What the program that saved the tree kept beside it (the Python package: the
    // cloud's dimension, its origin, the leaf size), as it was given; this library
    // neither reads nor checks it.
    std::string metadata;
};

struct IndexOpenOptions {
    // Read every byte of the sections and compare their checksum: a file damaged on
    // disk or in transit is then refused. Skip it for files you made yourself.
    bool verify_checksum = true;
};

namespace detail {
namespace index_layout {

// Byte offsets of the header's fields (docs/index_format.md).
constexpr char magic[8] = {'Q', 'O', 'R', 'X', 'T', 'R', 'E', 'E'};
constexpr std::uint32_t format_version = 1;
constexpr std::uint32_t byte_order_mark = 0x01020304u;
constexpr std::size_t header_bytes = 512;
constexpr std::size_t section_alignment = 64;
constexpr std::size_t at_magic = 0, at_version = 8, at_byte_order = 12, at_header_bytes = 16, at_point_kind = 20,
                      at_index_bytes = 24, at_flags = 28, at_dimension = 32, at_point_count = 40, at_tree_points = 48,
                      at_depth = 56, at_stride = 64, at_root = 72, at_policy = 80, at_child_order = 112,
                      at_sections = 128, at_payload_checksum = 320, at_header_checksum = 328;
constexpr std::size_t policy_bytes = 32, child_order_bytes = 16;
constexpr std::size_t section_entry_bytes = 24;  // offset u64, count u64, element bytes u32, reserved u32
enum section : std::size_t {
    root_box,
    inner,
    leaves,
    subtree_leaves,
    boxes,
    coordinates,
    source,
    metadata,
    section_count
};
constexpr std::uint32_t flag_tidy = 1;

template <class T>
void put(unsigned char* header, std::size_t at, T value) noexcept {
    std::memcpy(header + at, &value, sizeof value);
}
template <class T>
T get(const unsigned char* header, std::size_t at) noexcept {
    T value;
    std::memcpy(&value, header + at, sizeof value);
    return value;
}
inline std::string get_text(const unsigned char* header, std::size_t at, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(header + at);
    return std::string(text, std::find(text, text + size, '\0'));
}

template <class P>
constexpr std::uint32_t point_kind() noexcept {
    return static_cast<std::uint32_t>(compact_dimension<P>::value);  // 2, 3, or 0 for N-D
}
inline const char* point_kind_name(std::uint32_t kind) noexcept {
    return kind == 2 ? "vector2f" : kind == 3 ? "vector3f" : kind == 0 ? "vectorNf" : "?";
}

inline std::uint64_t round_up(std::uint64_t offset) noexcept {
    return (offset + section_alignment - 1) / section_alignment * section_alignment;
}

}  // namespace index_layout

// The bytes of a file: mapped read-only where the system can, else read into memory.
class file_bytes {
public:
    explicit file_bytes(const std::string& path) {
#ifdef QUORIX_INDEX_FILE_MAPS
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw index_file_error(path + ": cannot open: " + std::strerror(errno));
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw index_file_error(path + ": not a regular file");
        }
        size_ = static_cast<std::size_t>(info.st_size);
        if (size_ != 0) {
            void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                throw index_file_error(path + ": cannot map: " + std::strerror(error));
            }
            data_ = static_cast<const unsigned char*>(mapped);
        }
        ::close(fd);
#else
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) throw index_file_error(path + ": cannot open");
        unsigned char piece[1 << 16];
        std::size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, file)) != 0) owned_.insert(owned_.end(), piece, piece + n);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) throw index_file_error(path + ": read failed");
        data_ = owned_.data();
        size_ = owned_.size();
#endif
    }
    // Bytes already in memory (a file read some other way): kept here.
    explicit file_bytes(std::vector<unsigned char> bytes) noexcept
        : data_(bytes.data()), size_(bytes.size()), owned_(std::move(bytes)) {}
    file_bytes(const file_bytes&) = delete;
    file_bytes& operator=(const file_bytes&) = delete;
    ~file_bytes() {
#ifdef QUORIX_INDEX_FILE_MAPS
        if (data_ != nullptr && owned_.empty()) ::munmap(const_cast<unsigned char*>(data_), size_);
#endif
    }

    const unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Unmaps this process's view of the file's pages without changing what it reads:
    // the next read of a page maps it again from the page cache. Opening reads the
    // nodes (and with the checksum every byte) once; without this, all of them would
    // stay resident in each process that opened the file, though queries may touch
    // few. Nothing for bytes held in memory.
    void release_pages() const noexcept {
#ifdef QUORIX_INDEX_FILE_MAPS
        if (data_ != nullptr && owned_.empty()) ::madvise(const_cast<unsigned char*>(data_), size_, MADV_DONTNEED);
#endif
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::vector<unsigned char> owned_;  // when read rather than mapped
};

// One section as the header describes it.
struct index_section {
    std::uint64_t offset;
    std::uint64_t count;
    std::uint32_t element_bytes;
};

// Reads and checks the header of `bytes`; returns the sections. Checks the header's
// checksum, the magic, version, byte order, and that every section lies in the file,
// aligned, after the header and after the one before it.
inline std::vector<index_section> read_index_header(const std::string& path, const unsigned char* bytes,
                                                    std::size_t size, IndexFileInfo& info) {
    namespace L = index_layout;
    if (size < L::header_bytes || std::memcmp(bytes, L::magic, sizeof L::magic) != 0)
        throw index_file_error(path + ": not a Quorix index file");
    const std::uint32_t order = L::get<std::uint32_t>(bytes, L::at_byte_order);
    if (order != L::byte_order_mark)
        throw index_file_error(path + ": written with the other byte order (" +
                               (order == 0x04030201u ? std::string("this machine's is the other one")
                                                     : std::string("an unknown byte-order mark")) +
                               ")");
    const std::uint32_t version = L::get<std::uint32_t>(bytes, L::at_version);
    if (version != L::format_version)
        throw index_file_error(path + ": format version " + std::to_string(version) + "; this library reads version " +
                               std::to_string(L::format_version));
    if (XXH3_64bits(bytes, L::at_header_checksum) != L::get<std::uint64_t>(bytes, L::at_header_checksum))
        throw index_file_error(path + ": the header is damaged (its checksum does not match)");
    if (L::get<std::uint32_t>(bytes, L::at_header_bytes) != L::header_bytes)
        throw index_file_error(path + ": unexpected header size");
    const std::uint32_t kind = L::get<std::uint32_t>(bytes, L::at_point_kind);
    const std::uint32_t index_bytes = L::get<std::uint32_t>(bytes, L::at_index_bytes);
    if ((kind != 0 && kind != 2 && kind != 3) || (index_bytes != 4 && index_bytes != 8))
        throw index_file_error(path + ": unknown point type or link width");
    info.format_version = version;
    info.point_type = L::point_kind_name(kind);
    info.dimension = L::get<std::uint64_t>(bytes, L::at_dimension);
    info.policy = L::get_text(bytes, L::at_policy, L::policy_bytes);
    info.child_order = L::get_text(bytes, L::at_child_order, L::child_order_bytes);
    info.point_count = L::get<std::uint64_t>(bytes, L::at_point_count);
    info.wide_links = index_bytes == 8;
    info.file_bytes = size;
    if ((kind != 0 && info.dimension != kind) || info.dimension >= (std::uint64_t{1} << 31))
        throw index_file_error(path + ": the dimension does not fit the point type");

    std::vector<index_section> sections(L::section_count);
    std::uint64_t end = L::header_bytes;
    for (std::size_t s = 0; s < L::section_count; ++s) {
        const std::size_t at = L::at_sections + s * L::section_entry_bytes;
        index_section& section = sections[s];
        section.offset = L::get<std::uint64_t>(bytes, at);
        section.count = L::get<std::uint64_t>(bytes, at + 8);
        section.element_bytes = L::get<std::uint32_t>(bytes, at + 16);
        const bool aligned = section.offset % L::section_alignment == 0;
        const bool fits = section.element_bytes != 0 && section.count <= size / section.element_bytes &&
                          section.offset >= end && section.offset <= size &&
                          section.count * section.element_bytes <= size - section.offset;
        if (!aligned || !fits)
            throw index_file_error(path + ": section " + std::to_string(s) +
                                   " does not lie in the file (truncated or damaged)");
        end = section.offset + section.count * section.element_bytes;
    }
    info.inner_nodes = static_cast<std::size_t>(sections[L::inner].count);
    info.leaves = static_cast<std::size_t>(sections[L::leaves].count);
    if (sections[L::metadata].element_bytes != 1)
        throw index_file_error(path + ": the metadata section has the wrong layout");
    info.metadata.assign(reinterpret_cast<const char*>(bytes + sections[L::metadata].offset),
                         static_cast<std::size_t>(sections[L::metadata].count));
    return sections;
}

// The compact form over the sections of `bytes`, after checking every link, range and
// block against them.
template <class P, class Index>
compact_form<P, Index> borrowed_form(const std::string& path, const unsigned char* bytes,
                                     const std::vector<index_section>& sections) {
    namespace L = index_layout;
    using Form = compact_form<P, Index>;
    constexpr std::size_t D = Form::fixed_dimension;
    auto refuse = [&path](const std::string& what) -> void { throw index_file_error(path + ": " + what); };
    auto expect_elements = [&](std::size_t s, std::size_t element_bytes) {
        if (sections[s].element_bytes != element_bytes)
            refuse("section " + std::to_string(s) + " has the wrong layout");
    };
    expect_elements(L::root_box, sizeof(float));
    expect_elements(L::inner, sizeof(typename Form::inner_node));
    expect_elements(L::leaves, sizeof(typename Form::leaf_node));
    expect_elements(L::subtree_leaves, sizeof(leaf_range<Index>));
    expect_elements(L::boxes, sizeof(float));
    expect_elements(L::coordinates, sizeof(float));
    expect_elements(L::source, sizeof(Index));
    auto at = [&](std::size_t s) { return bytes + sections[s].offset; };
    auto count = [&](std::size_t s) { return static_cast<std::size_t>(sections[s].count); };

    Form form;
    form.dimension = static_cast<std::size_t>(L::get<std::uint64_t>(bytes, L::at_dimension));
    form.point_count = static_cast<std::size_t>(L::get<std::uint64_t>(bytes, L::at_point_count));
    form.tree_points = static_cast<std::size_t>(L::get<std::uint64_t>(bytes, L::at_tree_points));
    form.stride = static_cast<std::size_t>(L::get<std::uint64_t>(bytes, L::at_stride));
    form.tidy = (L::get<std::uint32_t>(bytes, L::at_flags) & L::flag_tidy) != 0;
    const std::uint64_t root = L::get<std::uint64_t>(bytes, L::at_root);
    if (root > std::numeric_limits<Index>::max()) refuse("the root link is out of range");
    form.root = static_cast<Index>(root);
    const std::size_t dimension = form.dimension;
    const std::size_t inner_count = count(L::inner), leaf_count = count(L::leaves);
    if (count(L::subtree_leaves) != inner_count || count(L::source) != form.point_count ||
        form.point_count >= (std::uint64_t{1} << 62))
        refuse("the section sizes do not match each other");
    // a x b == c, without the product overflowing.
    auto product_is = [](std::size_t a, std::size_t b, std::size_t c) {
        return a == 0 ? c == 0 : c % a == 0 && c / a == b;
    };
    if (!(D == 0 ? product_is(4 * dimension, inner_count, count(L::boxes)) : count(L::boxes) == 0))
        refuse("the N-D boxes do not match the nodes");
    if (D != 0 && (form.stride < form.point_count + 32 || !product_is(D, form.stride, count(L::coordinates))))
        refuse("the coordinate columns do not match the point count");
    if (D == 0 && form.stride != 0) refuse("an N-D file with a column stride");

    const auto* inner = reinterpret_cast<const typename Form::inner_node*>(at(L::inner));
    const auto* leaves = reinterpret_cast<const typename Form::leaf_node*>(at(L::leaves));
    const auto* ranges = reinterpret_cast<const leaf_range<Index>*>(at(L::subtree_leaves));
    auto valid_link = [&](Index link) {
        return Form::is_leaf(link) ? Form::index_of(link) < leaf_count : link < inner_count;
    };
    if (!valid_link(form.root)) refuse("the root link is out of range");
    if (Form::is_leaf(form.root) && count(L::root_box) == 0 && leaves[Form::index_of(form.root)].count != 0)
        refuse("the root box is missing");
    if (count(L::root_box) != 0 && count(L::root_box) != 2 * dimension) refuse("the root box has the wrong size");
    if (!Form::is_leaf(form.root) && count(L::root_box) == 0) refuse("the root box is missing");

    // Links only point forward (a child after its parent), and no node is the child of
    // two: the nodes form a tree, so every walk ends and visits a node at most once.
    // The deepest chain of inner nodes bounds the walks' stacks.
    std::vector<std::size_t> depth(inner_count, 0);
    std::vector<unsigned char> has_parent(inner_count + leaf_count, 0);
    std::size_t deepest = 0;
    if (!Form::is_leaf(form.root) && form.root != 0) refuse("the root is not the first inner node");
    if (inner_count != 0 && Form::is_leaf(form.root)) refuse("inner nodes that the root does not reach");
    for (std::size_t i = 0; i < inner_count; ++i) {
        const auto& node = inner[i];
        if ((node.split & ~lower_first_flag) >= dimension)
            refuse("node " + std::to_string(i) + " splits a coordinate the points do not have");
        deepest = std::max(deepest, depth[i] + 1);
        for (const Index child : node.child) {
            if (!valid_link(child)) refuse("node " + std::to_string(i) + " links out of range");
            const std::size_t slot =
                Form::is_leaf(child) ? inner_count + Form::index_of(child) : static_cast<std::size_t>(child);
            if (has_parent[slot]) refuse("node " + std::to_string(i) + " shares a child with another node");
            has_parent[slot] = 1;
            if (!Form::is_leaf(child)) {
                if (child <= i) refuse("node " + std::to_string(i) + " links backwards");
                depth[child] = std::max(depth[child], depth[i] + 1);
            }
        }
        if (ranges[i].first > ranges[i].second || ranges[i].second > leaf_count)
            refuse("node " + std::to_string(i) + " has a leaf range out of bounds");
    }
    form.depth = deepest;
    for (std::size_t l = 0; l < leaf_count; ++l) {
        const auto& leaf = leaves[l];
        if (leaf.first > form.point_count || leaf.count > form.point_count - leaf.first)
            refuse("leaf " + std::to_string(l) + " names points beyond the point count");
        if (D == 0) {
            const std::size_t padded = Form::padded_count(leaf.count);
            const std::size_t room = leaf.block > count(L::coordinates) ? 0 : count(L::coordinates) - leaf.block;
            if (leaf.block > count(L::coordinates) || (dimension != 0 && padded > room / dimension))
                refuse("leaf " + std::to_string(l) + " has coordinates beyond the file");
        }
    }

    form.root_box = form_array<float>(reinterpret_cast<const float*>(at(L::root_box)), count(L::root_box));
    form.inner = form_array<typename Form::inner_node>(inner, inner_count);
    form.leaves = form_array<typename Form::leaf_node>(leaves, leaf_count);
    form.subtree_leaves = form_array<leaf_range<Index>>(ranges, inner_count);
    form.boxes = form_array<float>(reinterpret_cast<const float*>(at(L::boxes)), count(L::boxes));
    form.coordinates = form_array<float>(reinterpret_cast<const float*>(at(L::coordinates)), count(L::coordinates));
    form.source = form_array<Index>(reinterpret_cast<const Index*>(at(L::source)), count(L::source));
    return form;
}

template <class T>
void write_all(std::FILE* file, const T* data, std::size_t count, const std::string& path) {
    if (count != 0 && std::fwrite(data, sizeof(T), count, file) != count)
        throw index_file_error(path + ": write failed: " + std::strerror(errno));
}

}  // namespace detail

// The header of an index file, checked (not the sections).
inline IndexFileInfo read_index_info(const std::string& path) {
    const detail::file_bytes bytes(path);
    IndexFileInfo info;
    detail::read_index_header(path, bytes.data(), bytes.size(), info);
    return info;
}

namespace detail {

// Hands the index file of `compact` to write(data, size), header first, then every
// section in order with the zeros between them.
template <class P, class Write>
void write_index(const CompactTree<P>& compact, const std::string& metadata, Write&& write) {
    namespace L = index_layout;
    compact.visit([&](const auto& form) {
        using Form = std::decay_t<decltype(form)>;
        using Index = typename Form::index_type;
        unsigned char header[L::header_bytes] = {};
        std::memcpy(header + L::at_magic, L::magic, sizeof L::magic);
        L::put<std::uint32_t>(header, L::at_version, L::format_version);
        L::put<std::uint32_t>(header, L::at_byte_order, L::byte_order_mark);
        L::put<std::uint32_t>(header, L::at_header_bytes, L::header_bytes);
        L::put<std::uint32_t>(header, L::at_point_kind, L::point_kind<P>());
        L::put<std::uint32_t>(header, L::at_index_bytes, sizeof(Index));
        L::put<std::uint32_t>(header, L::at_flags, form.tidy ? L::flag_tidy : 0u);
        L::put<std::uint64_t>(header, L::at_dimension, form.dimension);
        L::put<std::uint64_t>(header, L::at_point_count, form.point_count);
        L::put<std::uint64_t>(header, L::at_tree_points, form.tree_points);
        L::put<std::uint64_t>(header, L::at_depth, form.depth);
        L::put<std::uint64_t>(header, L::at_stride, form.stride);
        L::put<std::uint64_t>(header, L::at_root, form.root);
        std::memcpy(header + L::at_policy, compact.policy().data(),
                    std::min(compact.policy().size(), L::policy_bytes - 1));
        std::memcpy(header + L::at_child_order, compact.child_order().data(),
                    std::min(compact.child_order().size(), L::child_order_bytes - 1));

        struct piece {
            const void* data;
            std::uint64_t count;
            std::uint32_t element_bytes;
        };
        const piece pieces[L::section_count] = {
            {form.root_box.data(), form.root_box.size(), sizeof(float)},
            {form.inner.data(), form.inner.size(), sizeof(typename Form::inner_node)},
            {form.leaves.data(), form.leaves.size(), sizeof(typename Form::leaf_node)},
            {form.subtree_leaves.data(), form.subtree_leaves.size(), sizeof(leaf_range<Index>)},
            {form.boxes.data(), form.boxes.size(), sizeof(float)},
            {form.coordinates.data(), form.coordinates.size(), sizeof(float)},
            {form.source.data(), form.source.size(), sizeof(Index)},
            {metadata.data(), metadata.size(), 1}};
        XXH3_state_t* state = XXH3_createState();
        if (!state) throw std::bad_alloc();
        const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state_owner(state, XXH3_freeState);
        XXH3_64bits_reset(state);
        static const unsigned char zeros[L::section_alignment] = {};
        std::uint64_t offsets[L::section_count];
        std::uint64_t end = L::header_bytes;
        for (std::size_t s = 0; s < L::section_count; ++s) {
            offsets[s] = L::round_up(end);
            XXH3_64bits_update(state, zeros, static_cast<std::size_t>(offsets[s] - end));
            const std::size_t at = L::at_sections + s * L::section_entry_bytes;
            L::put<std::uint64_t>(header, at, offsets[s]);
            L::put<std::uint64_t>(header, at + 8, pieces[s].count);
            L::put<std::uint32_t>(header, at + 16, pieces[s].element_bytes);
            const std::size_t bytes = static_cast<std::size_t>(pieces[s].count * pieces[s].element_bytes);
            if (bytes != 0) XXH3_64bits_update(state, pieces[s].data, bytes);
            end = offsets[s] + bytes;
        }
        L::put<std::uint64_t>(header, L::at_payload_checksum, XXH3_64bits_digest(state));
        L::put<std::uint64_t>(header, L::at_header_checksum, XXH3_64bits(header, L::at_header_checksum));

        write(header, sizeof header);
        end = L::header_bytes;
        for (std::size_t s = 0; s < L::section_count; ++s) {
            write(zeros, static_cast<std::size_t>(offsets[s] - end));
            const std::size_t bytes = static_cast<std::size_t>(pieces[s].count * pieces[s].element_bytes);
            write(static_cast<const unsigned char*>(pieces[s].data), bytes);
            end = offsets[s] + bytes;
        }
    });
}

}  // namespace detail

// Saves a compact tree, with `metadata` (any bytes the caller wants kept beside it;
// IndexFileInfo::metadata gives them back). Throws index_file_error when the file
// cannot be written; the target is then left as it was.
template <class P>
void save_tree(const CompactTree<P>& compact, const std::string& path, const std::string& metadata = {}) {
    // A temporary file beside the target, renamed over it once complete.
    std::string temporary = path + ".partial-XXXXXX";
    std::FILE* file = nullptr;
#ifdef QUORIX_INDEX_FILE_MAPS
    const int fd = ::mkstemp(&temporary[0]);
    if (fd >= 0) file = ::fdopen(fd, "wb");
    if (!file && fd >= 0) ::close(fd);
#else
    temporary = path + ".partial";
    file = std::fopen(temporary.c_str(), "wb");
#endif
    if (!file) throw index_file_error(path + ": cannot create a file beside it: " + std::strerror(errno));
    try {
        detail::write_index(compact, metadata, [&](const unsigned char* data, std::size_t size) {
            detail::write_all(file, data, size, path);
        });
        if (std::fflush(file) != 0) throw index_file_error(path + ": write failed: " + std::strerror(errno));
#ifdef QUORIX_INDEX_FILE_MAPS
        if (::fsync(::fileno(file)) != 0) throw index_file_error(path + ": sync failed: " + std::strerror(errno));
#endif
        const bool closed = std::fclose(file) == 0;
        file = nullptr;
        if (!closed) throw index_file_error(path + ": write failed: " + std::strerror(errno));
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw index_file_error(path + ": cannot replace it: " + std::strerror(errno));
    } catch (...) {
        if (file) std::fclose(file);
        std::remove(temporary.c_str());
        throw;
    }
}

// The bytes save_tree would write, in memory (to pickle a tree, or send it away).
template <class P>
std::vector<unsigned char> index_bytes(const CompactTree<P>& compact, const std::string& metadata = {}) {
    std::vector<unsigned char> bytes;
    detail::write_index(compact, metadata, [&](const unsigned char* data, std::size_t size) {
        bytes.insert(bytes.end(), data, data + size);
    });
    return bytes;
}

// Saves a leaf-ordered tree (its compact form, with its map to the caller's indices).
template <class P, class Policy>
void save_tree(const LeafOrderedTree<P, Policy>& ordered, const std::string& path) {
    save_tree(CompactTree<P>(ordered), path);
}

// Saves a tree; `index_map` maps a tree index to the caller's (empty: the identity).
template <class P, class Policy>
void save_tree(const KdTree<P, Policy>& tree, const std::string& path,
               const std::vector<std::uint64_t>& index_map = {}) {
    save_tree(CompactTree<P>(tree, index_map), path);
}

// Opens an index file of points of type P, mapped and queried in place: the batch
// queries take the result as they take a compact tree made from a tree. Throws
// index_file_error for a file that is not a sound index of P points.
namespace detail {

// open_tree over bytes already at hand; `name` stands for the file in messages.
template <class P>
std::shared_ptr<const CompactTree<P>> open_tree_bytes(const std::string& name, std::shared_ptr<const file_bytes> bytes,
                                                      const IndexOpenOptions& options) {
    namespace L = index_layout;
    IndexFileInfo info;
    const std::vector<index_section> sections = read_index_header(name, bytes->data(), bytes->size(), info);
    if (L::get<std::uint32_t>(bytes->data(), L::at_point_kind) != L::point_kind<P>())
        throw index_file_error(name + ": holds " + info.point_type + " points, not " +
                               L::point_kind_name(L::point_kind<P>()));
    if (options.verify_checksum) {
        const std::size_t payload = bytes->size() - L::header_bytes;
        if (XXH3_64bits(bytes->data() + L::header_bytes, payload) !=
            L::get<std::uint64_t>(bytes->data(), L::at_payload_checksum))
            throw index_file_error(name + ": the file is damaged (its checksum does not match)");
    }
    const std::shared_ptr<const void> storage = bytes;
    std::shared_ptr<const CompactTree<P>> tree =
        info.wide_links
            ? std::make_shared<const CompactTree<P>>(borrowed_form_tag{},
                                                     borrowed_form<P, std::uint64_t>(name, bytes->data(), sections),
                                                     storage, info.policy, info.child_order)
            : std::make_shared<const CompactTree<P>>(borrowed_form_tag{},
                                                     borrowed_form<P, std::uint32_t>(name, bytes->data(), sections),
                                                     storage, info.policy, info.child_order);
    bytes->release_pages();
    return tree;
}

}  // namespace detail

// Opens an index file of points of type P, mapped and queried in place: the batch
// queries take the result as they take a compact tree made from a tree. Throws
// index_file_error for a file that is not a sound index of P points.
template <class P>
std::shared_ptr<const CompactTree<P>> open_tree(const std::string& path, const IndexOpenOptions& options = {}) {
    return detail::open_tree_bytes<P>(path, std::make_shared<const detail::file_bytes>(path), options);
}

// The same over the bytes of an index file held in memory (index_bytes' result, say),
// which the tree keeps; `name` stands for them in messages.
template <class P>
std::shared_ptr<const CompactTree<P>> open_tree(std::vector<unsigned char> bytes, const IndexOpenOptions& options = {},
                                                const std::string& name = "index bytes") {
    return detail::open_tree_bytes<P>(name, std::make_shared<const detail::file_bytes>(std::move(bytes)), options);
}

// The header of index bytes held in memory.
inline IndexFileInfo read_index_info(const std::vector<unsigned char>& bytes, const std::string& name = "index bytes") {
    IndexFileInfo info;
    detail::read_index_header(name, bytes.data(), bytes.size(), info);
    return info;
}

// A leaf-ordered tree with the compact tree's nodes, splits, boxes and points, for the
// library's single-query entries, which walk a KdTree: the same nodes in the same
// order as the tree the compact tree was made from (for a leaf-ordered tree, that tree
// itself, but for the floats of the four-float points past their coordinates, which
// no query reads and which come back as 0).
template <class Policy, class P>
LeafOrderedTree<P, Policy> materialize_tree(const CompactTree<P>& compact) {
    using traits = detail::point_traits<P>;
    LeafOrderedTree<P, Policy> ordered;
    compact.visit([&](const auto& form) {
        using Form = std::decay_t<decltype(form)>;
        using Index = typename Form::index_type;
        const std::size_t dimension = form.dimension;
        auto set_box = [&](BoundingBox<P>& box, const float* floats) {
            box.lower = traits::make(dimension);
            box.upper = traits::make(dimension);
            if (floats == nullptr) return;
            std::copy(floats, floats + dimension, traits::coordinates(box.lower));
            std::copy(floats + dimension, floats + 2 * dimension, traits::coordinates(box.upper));
        };
        // Nodes in depth-first order after the header: an inner node's position follows
        // from its index, a leaf's from where the walk meets it.
        std::vector<KdTreeNode<P>> nodes(1 + form.inner.size() + form.leaves.size());
        std::vector<std::pair<std::size_t, std::size_t>> links(nodes.size(), {0, 0});
        struct pending {
            Index link;
            std::size_t parent;  // position of the node this is a child of (0: the header)
            int slot;
            const float* box;
        };
        std::vector<pending> stack{{form.root, 0, 0, form.root_box.empty() ? nullptr : form.root_box.data()}};
        std::size_t next = 1;
        while (!stack.empty()) {
            const pending top = stack.back();
            stack.pop_back();
            const std::size_t position = next++;
            (top.slot == 0 ? links[top.parent].first : links[top.parent].second) = position;
            KdTreeNode<P>& node = nodes[position];
            set_box(node.box, top.box);
            if (Form::is_leaf(top.link)) {
                const auto& leaf = form.leaves[Form::index_of(top.link)];
                for (std::size_t j = 0; j < leaf.count; ++j) node.indices.push_back(leaf.first + j);
                continue;
            }
            const auto& inner = form.inner[top.link];
            node.split_dimension = inner.split & ~detail::lower_first_flag;
            node.split_value = inner.split_value;
            stack.push_back({inner.child[1], position, 1, form.child_box(top.link, 1)});
            stack.push_back({inner.child[0], position, 0, form.child_box(top.link, 0)});
        }
        nodes.resize(next);
        set_box(nodes.front().box, form.root_box.empty() ? nullptr : form.root_box.data());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (links[i].first != 0) nodes[i].first_child = &nodes[links[i].first];
            if (i != 0 && links[i].second != 0) nodes[i].second_child = &nodes[links[i].second];
        }
        ordered.tree.points.reserve(form.point_count);
        for (std::size_t p = 0; p < form.point_count; ++p) ordered.tree.points.push_back(traits::make(dimension));
        for (const auto& leaf : form.leaves)
            for (std::size_t k = 0; k < dimension; ++k) {
                const float* column = form.column(leaf, k);
                for (std::size_t j = 0; j < leaf.count; ++j)
                    traits::coordinates(ordered.tree.points[leaf.first + j])[k] = column[j];
            }
        ordered.source_index.assign(form.source.begin(), form.source.end());
        ordered.tree.adopt_nodes(std::move(nodes));
    });
    return ordered;
}

}  // namespace Quorix

#endif
