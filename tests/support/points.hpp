// Points of every type from plain coordinates, for the tests' clouds and hand-made
// trees.
#ifndef QUORIX_TESTS_SUPPORT_POINTS_HPP
#define QUORIX_TESTS_SUPPORT_POINTS_HPP

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include <quorix/detail/point_traits.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

namespace quorix_test {

// A point of type P from `count` coordinates. The four-float types take as many as
// they have (2-D points drop a third one, missing ones are 0) and get zero padding;
// N-D points take all `count`.
template <class P>
P point_from(const float* c, std::size_t count) {
    using traits = Quorix::detail::point_traits<P>;
    P p = traits::make(count);
    const std::size_t taken = std::min(count, traits::dimension(p));
    std::copy(c, c + taken, traits::coordinates(p));
    return p;
}

// point<P>({x, y}) or point<P>({x, y, z}): see point_from.
template <class P>
P point(std::initializer_list<float> c) {
    return point_from<P>(c.begin(), c.size());
}

}  // namespace quorix_test

#endif
