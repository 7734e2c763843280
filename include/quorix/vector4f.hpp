// A 2-D or 3-D point held in four consecutive floats. The coordinates are the first
// N floats; the rest carry no meaning and no kernel reads them.
#ifndef QUORIX_VECTOR4F_HPP
#define QUORIX_VECTOR4F_HPP

#include <cstddef>
#include <type_traits>

namespace boost {
namespace numeric {
namespace ublas {

template <std::size_t N>
struct vector4f {
    static_assert(N == 2 || N == 3, "vector4f holds 2-D or 3-D points");
    static constexpr std::size_t dimension = N;

    vector4f() noexcept : data{0.0f, 0.0f, 0.0f, 0.0f} {}

    template <std::size_t M = N, typename std::enable_if<M == 2, int>::type = 0>
    vector4f(float x, float y) noexcept : data{x, y, 0.0f, 0.0f} {}

    template <std::size_t M = N, typename std::enable_if<M == 3, int>::type = 0>
    vector4f(float x, float y, float z) noexcept : data{x, y, z, 0.0f} {}

    // Positions 0 to 3, coordinates and padding alike.
    float& operator[](std::size_t k) noexcept { return data[k]; }
    const float& operator[](std::size_t k) const noexcept { return data[k]; }
    float& operator()(std::size_t k) noexcept { return data[k]; }
    const float& operator()(std::size_t k) const noexcept { return data[k]; }

    static constexpr std::size_t size() noexcept { return N; }

    float data[4];
};

}  // namespace ublas
}  // namespace numeric
}  // namespace boost

namespace Quorix {
using boost::numeric::ublas::vector4f;
using vector2f = vector4f<2>;
using vector3f = vector4f<3>;
}  // namespace Quorix

#endif
