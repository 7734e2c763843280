// A cloud's points as the library's point types. A 2-D cloud read into 3-D points
// gets z = 0, which changes no squared distance (adding 0 changes no sum).
#ifndef QUORIX_TOOLS_RUN_CLOUD_POINTS_HPP
#define QUORIX_TOOLS_RUN_CLOUD_POINTS_HPP

#include <cstddef>
#include <vector>

#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>

#include "read/point_cloud.hpp"

namespace quorix_tools {

template <class P>
P make_point(const float* c, std::size_t dimension);

template <>
inline Quorix::vector2f make_point<Quorix::vector2f>(const float* c, std::size_t) {
    return Quorix::vector2f(c[0], c[1]);
}
template <>
inline Quorix::vector3f make_point<Quorix::vector3f>(const float* c, std::size_t dimension) {
    return Quorix::vector3f(c[0], c[1], dimension > 2 ? c[2] : 0.0f);
}
template <>
inline Quorix::vectorNf make_point<Quorix::vectorNf>(const float* c, std::size_t dimension) {
    Quorix::vectorNf p(dimension);
    for (std::size_t k = 0; k < dimension; ++k) p[k] = c[k];
    return p;
}

// Points [begin, end) of the cloud.
template <class P>
std::vector<P> to_points(const point_cloud& cloud, std::size_t begin, std::size_t end) {
    std::vector<P> points;
    points.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) points.push_back(make_point<P>(cloud.point(i), cloud.dimension));
    return points;
}

template <class P>
std::vector<P> to_points(const point_cloud& cloud) {
    return to_points<P>(cloud, 0, cloud.size());
}

}  // namespace quorix_tools

#endif
