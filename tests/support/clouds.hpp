// Point clouds for the tests: uniform, clustered, integer grids full of ties and
// duplicates, for every point type, from fixed seeds.
#ifndef QUORIX_TESTS_SUPPORT_CLOUDS_HPP
#define QUORIX_TESTS_SUPPORT_CLOUDS_HPP

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <quorix/quorix.hpp>

#include "points.hpp"

namespace quorix_test {

enum class Shape { uniform, clustered, grid, duplicates };

inline const char* shape_name(Shape s) {
    switch (s) {
        case Shape::uniform: return "uniform";
        case Shape::clustered: return "clustered";
        case Shape::grid: return "grid";
        case Shape::duplicates: return "duplicates";
    }
    return "?";
}

// Makes a point of type P from `dimension` coordinates. The padding floats of the
// four-float types get junk, so that a kernel reading them would be caught.
template <class P>
P make_point(const float* c, std::size_t dimension, std::mt19937& rng) {
    P p = point_from<P>(c, dimension);
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        for (std::size_t k = P::size(); k < 4; ++k) p[k] = static_cast<float>(rng() % 1000) - 500.0f;
    return p;
}

template <class P>
std::size_t natural_dimension(std::size_t nd_dimension) {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        return P::size();
    else
        return nd_dimension;
}

// `count` points of the given shape. `dimension` is used for N-D points only.
template <class P>
std::vector<P> make_cloud(Shape shape, std::size_t count, std::uint32_t seed, std::size_t dimension = 3) {
    dimension = natural_dimension<P>(dimension);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-100.0f, 100.0f);
    std::normal_distribution<float> spread(0.0f, 1.5f);
    std::vector<std::vector<float>> centres(5, std::vector<float>(dimension));
    for (auto& c : centres)
        for (float& x : c) x = unit(rng);
    std::vector<float> c(dimension + 1);
    std::vector<P> cloud;
    cloud.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < dimension; ++k) {
            switch (shape) {
                case Shape::uniform: c[k] = unit(rng); break;
                case Shape::clustered: c[k] = centres[rng() % 5][k] + spread(rng); break;
                case Shape::grid: c[k] = static_cast<float>(rng() % 7); break;
                case Shape::duplicates: c[k] = static_cast<float>(rng() % 2); break;
            }
        }
        cloud.push_back(make_point<P>(c.data(), dimension, rng));
    }
    return cloud;
}

// Query points of the same shape as the cloud, some of them exactly on cloud points.
template <class P>
std::vector<P> make_queries(const std::vector<P>& cloud, Shape shape, std::size_t count, std::uint32_t seed,
                            std::size_t dimension = 3) {
    std::vector<P> queries = make_cloud<P>(shape, count, seed ^ 0x9e3779b9u, dimension);
    for (std::size_t i = 0; i < queries.size() && !cloud.empty(); i += 3) queries[i] = cloud[(i * 7919) % cloud.size()];
    return queries;
}

}  // namespace quorix_test

#endif
