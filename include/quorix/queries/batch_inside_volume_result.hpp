// What a sphere batch returns: the points found for every query, one run per query in
// the caller's query order.
//
//     for (std::size_t q = 0; q + 1 < result.offsets.size(); ++q)
//         for (std::uint64_t i = result.offsets[q]; i < result.offsets[q + 1]; ++i)
//             use(result.indices[i]);
//
// Query q's run holds its points in exactly the order the single search appends them
// (depth-first, second child's subtree first, a leaf's points in index-list order).
// No squared distances are kept: the single search computes none for subtrees that
// lie inside the sphere, and Quorix::distance_squared gives them bit for bit where
// they are needed.
#ifndef QUORIX_QUERIES_BATCH_INSIDE_VOLUME_RESULT_HPP
#define QUORIX_QUERIES_BATCH_INSIDE_VOLUME_RESULT_HPP

#include <cstdint>
#include <vector>

namespace Quorix {
namespace Queries {

struct batch_inside_volume_result {
    std::vector<std::uint64_t> offsets;  // query count + 1; query q's run is [offsets[q], offsets[q + 1])
    std::vector<std::uint64_t> indices;  // caller's indices, run after run
};

}  // namespace Queries
}  // namespace Quorix

#endif
