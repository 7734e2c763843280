// The records that the queries append to a caller's result.
#ifndef QUORIX_QUERIES_NEIGHBOR_HPP
#define QUORIX_QUERIES_NEIGHBOR_HPP

#include <cstdint>
#include <vector>

namespace Quorix {
namespace Queries {

template <class P>
struct neighbor {
    std::uint64_t index = 0;        // position of the point in the tree's point array
    float squared_distance = 0.0f;  // from the query point; 0 in sphere-search records
    const P* point = nullptr;       // the point inside the tree's point array
};

// Queries only append; what a neighborhood held before a call stays in front.
template <class P>
using neighborhood = std::vector<neighbor<P>>;

}  // namespace Queries
}  // namespace Quorix

#endif
