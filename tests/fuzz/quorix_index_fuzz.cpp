// libFuzzer target over the index-file opener: any bytes must either be refused with
// index_file_error or open into a compact tree that every batch walks without leaving
// its sections (the sanitizers watch) and in time bounded by its size. The first byte
// picks the point type asked for (bits 0-1), whether the payload checksum is read (bit
// 2; skipped, as for a trusted file, structure checks alone must keep the walks safe),
// and whether both checksums are made to match the bytes first (bit 3), so that a
// mutated header or section reaches the structure checks; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <quorix/index_file.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>

namespace {

template <class P>
P query_point(std::size_t dimension, float value) {
    P p = Quorix::detail::point_traits<P>::make(dimension);
    float* c = Quorix::detail::point_traits<P>::coordinates(p);
    for (std::size_t k = 0; k < dimension; ++k) c[k] = value * static_cast<float>(k + 1);
    return p;
}

template <class P>
void open_and_walk(const std::vector<unsigned char>& bytes, bool verify) {
    using Tree = Quorix::KdTree<P, Quorix::BalancedSplitPolicy>;
    Quorix::IndexOpenOptions options;
    options.verify_checksum = verify;
    std::shared_ptr<const Quorix::CompactTree<P>> compact;
    try {
        compact = Quorix::detail::open_tree_bytes<P>(
            "fuzz.qix", std::make_shared<const Quorix::detail::file_bytes>(bytes), options);
    } catch (const Quorix::index_file_error&) {
        return;
    }
    const std::size_t dimension = compact->dimension();
    const std::vector<P> queries = {query_point<P>(dimension, 0.5f), query_point<P>(dimension, -3.0f)};
    Quorix::Queries::nclosest::options settings(3);
    const Quorix::Queries::batch_nclosest<Tree> nearest(compact);
    nearest.search_exact(queries, settings);
    settings.epsilon = 0.5f;
    nearest.search_approx(queries, settings);
    std::vector<Tessary::Solids::Sphere<P>> spheres;
    for (const P& q : queries) spheres.emplace_back(q, 2.0f);
    Quorix::Queries::batch_inside_volume<Tree>(compact).search(spheres);
    Quorix::materialize_tree<Quorix::BalancedSplitPolicy>(*compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<unsigned char> bytes(data + 1, data + size);
    const bool verify = (data[0] & 4) != 0;
    namespace L = Quorix::detail::index_layout;
    if ((data[0] & 8) != 0 && bytes.size() >= L::header_bytes) {
        L::put<std::uint64_t>(bytes.data(), L::at_payload_checksum,
                              XXH3_64bits(bytes.data() + L::header_bytes, bytes.size() - L::header_bytes));
        L::put<std::uint64_t>(bytes.data(), L::at_header_checksum, XXH3_64bits(bytes.data(), L::at_header_checksum));
    }
    switch (data[0] & 3) {
        case 0: open_and_walk<Quorix::vector2f>(bytes, verify); break;
        case 1: open_and_walk<Quorix::vector3f>(bytes, verify); break;
        default: open_and_walk<Quorix::vectorNf>(bytes, verify); break;
    }
    return 0;
}
