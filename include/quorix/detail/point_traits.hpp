// How the builder, the checker and the searches reach a point's coordinates, whatever
// the point type: its dimension count, its coordinates as a float array, and a zeroed
// point to fill in.
#ifndef QUORIX_DETAIL_POINT_TRAITS_HPP
#define QUORIX_DETAIL_POINT_TRAITS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    static float coordinate(const vector4f<N>& p, std::uint64_t k) noexcept { return p.data[k]; }
    // A point with room for `dimension` coordinates, all 0.
    static vector4f<N> make(std::size_t) { return vector4f<N>(); }
};

template <>
struct point_traits<vectorNf> {
    static constexpr bool fixed_dimension = false;
    static std::size_t dimension(const vectorNf& p) noexcept { return p.size(); }
    static const float* coordinates(const vectorNf& p) noexcept { return p.data().begin(); }
    static float* coordinates(vectorNf& p) noexcept { return p.data().begin(); }
    // Unchecked, unlike uBLAS's own element access in debug builds.
    static float coordinate(const vectorNf& p, std::uint64_t k) noexcept { return p.data().begin()[k]; }
    static vectorNf make(std::size_t dimension) { return vectorNf(dimension, 0.0f); }
};

// 1 when `value` is not finite (its exponent is all ones), else 0: a test without a
// branch, for passes that note whether any of many coordinates is unfit.
inline std::uint32_t not_finite_bit(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
}

}  // namespace detail
}  // namespace Quorix

#endif
