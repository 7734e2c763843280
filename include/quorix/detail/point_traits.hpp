// What the builder and the checker need to know of a point type beyond the kernels.
#ifndef QUORIX_DETAIL_POINT_TRAITS_HPP
#define QUORIX_DETAIL_POINT_TRAITS_HPP

#include <cstddef>

#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

namespace Quorix {
namespace detail {

template <class P>
struct point_traits;

template <std::size_t N>
struct point_traits<vector4f<N>> {
    static constexpr bool fixed_dimension = true;
    static std::size_t dimension(const vector4f<N>&) noexcept { return N; }
    static const float* coordinates(const vector4f<N>& p) noexcept { return p.data; }
    static float* coordinates(vector4f<N>& p) noexcept { return p.data; }
    // A point with room for `dimension` coordinates, all 0.
    static vector4f<N> make(std::size_t) { return vector4f<N>(); }
};

template <>
struct point_traits<vectorNf> {
    static constexpr bool fixed_dimension = false;
    static std::size_t dimension(const vectorNf& p) noexcept { return p.size(); }
    static const float* coordinates(const vectorNf& p) noexcept { return p.data().begin(); }
    static float* coordinates(vectorNf& p) noexcept { return p.data().begin(); }
    static vectorNf make(std::size_t dimension) { return vectorNf(dimension, 0.0f); }
};

}  // namespace detail
}  // namespace Quorix

#endif
