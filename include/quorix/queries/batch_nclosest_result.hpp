// What a k-nearest batch returns: one row of `n` slots per query, in the caller's
// query order, held in flat arrays.
//
//     for (std::size_t q = 0; q < result.query_count; ++q)
//         for (std::uint64_t j = 0; j < result.counts[q]; ++j)
//             use(result.indices[q * result.n + j], result.squared_distances[q * result.n + j]);
//
// Row q holds query q's neighbours exactly as the single search appends them: nearest
// first, ties in the search's order. Slots past counts[q] hold the filler: index
// `filler_index` (the tree's point count, which no point has) and squared distance
// +infinity (which no search reports).
#ifndef QUORIX_QUERIES_BATCH_NCLOSEST_RESULT_HPP
#define QUORIX_QUERIES_BATCH_NCLOSEST_RESULT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorix {
namespace Queries {

struct batch_nclosest_result {
    std::size_t query_count = 0;
    std::size_t n = 0;                     // slots per row: the options' n
    std::uint64_t filler_index = 0;        // in every slot past a row's count
    std::vector<std::uint64_t> indices;    // query_count * n, row by row; caller's indices
    std::vector<float> squared_distances;  // query_count * n, beside indices
    std::vector<std::uint64_t> counts;     // neighbours found per query, at most n

    const std::uint64_t* indices_of(std::size_t query) const noexcept { return indices.data() + query * n; }
    const float* squared_distances_of(std::size_t query) const noexcept { return squared_distances.data() + query * n; }
};

}  // namespace Queries
}  // namespace Quorix

#endif
