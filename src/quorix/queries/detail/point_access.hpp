// Point-type specific pieces that the query bodies share: reading one coordinate and
// measuring a point against a node's box, with the kernels' arithmetic but without
// temporaries.
#ifndef QUORIX_SRC_POINT_ACCESS_HPP
#define QUORIX_SRC_POINT_ACCESS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/kernels.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

template <std::size_t N>
inline float coordinate(const vector4f<N>& p, std::uint64_t k) noexcept {
    return p[static_cast<std::size_t>(k)];
}
inline float coordinate(const vectorNf& p, std::uint64_t k) noexcept {
    return p.data().begin()[k];
}

// True when the squared distance from p to the box is beyond r2 (strictly greater).
// The N-D sum may stop early once it is beyond, which cannot change the answer.
template <std::size_t N>
inline bool box_beyond(const BoundingBox<vector4f<N>>& box, const vector4f<N>& p, float r2) noexcept {
    return box_distance_squared(box, p) > r2;
}
inline bool box_beyond(const BoundingBox<vectorNf>& box, const vectorNf& p, float r2) noexcept {
    return Quorix::detail::box_distance_squared_bounded(box, p, r2) > r2;
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
