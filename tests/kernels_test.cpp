// The distance kernels for every point type: hand cases at the boundaries, and
// differential checks against plain loops (bit for bit) and against exact integer
// geometry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <quorix/kernels.hpp>

#include "support/oracle.hpp"

namespace {

using Quorix::BoundingBox;
using Quorix::vector2f;
using Quorix::vector3f;
using Quorix::vectorNf;
using quorix_test::bits;
using Tessary::Solids::Sphere;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

template <class P>
constexpr std::size_t fixed_dimension() {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension)
        return P::size();
    else
        return 0;
}

// A point from its coordinates; the padding floats of the four-float types get junk.
template <class P>
P point(const std::vector<float>& c) {
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension) {
        P p;
        for (std::size_t k = 0; k < 4; ++k) p[k] = k < P::size() ? c.at(k) : 1000.0f + static_cast<float>(k);
        return p;
    } else {
        vectorNf p(c.size());
        for (std::size_t k = 0; k < c.size(); ++k) p[k] = c[k];
        return p;
    }
}

template <class P>
std::vector<float> coords(const P& p) {
    const float* c = Quorix::detail::point_traits<P>::coordinates(p);
    return std::vector<float>(c, c + Quorix::dimension_of(p));
}

template <class P>
BoundingBox<P> box(const std::vector<float>& lower, const std::vector<float>& upper) {
    BoundingBox<P> b;
    b.lower = point<P>(lower);
    b.upper = point<P>(upper);
    return b;
}

template <class P>
Sphere<P> sphere(const std::vector<float>& centre, float squared_radius) {
    Sphere<P> s;
    s.center = point<P>(centre);
    s.radius = -12345.0f;  // never read
    s.squared_radius = squared_radius;
    return s;
}

// The coordinates of a 3-D hand case, cut to the point type's dimension (N-D cases
// use three coordinates).
std::vector<float> cut(std::vector<float> c, std::size_t dimension) {
    c.resize(dimension);
    return c;
}

template <class P>
class Kernels : public ::testing::Test {
protected:
    static constexpr std::size_t hand_dimension = fixed_dimension<P>() ? fixed_dimension<P>() : 3;
};
using PointTypes = ::testing::Types<vector2f, vector3f, vectorNf>;
TYPED_TEST_SUITE(Kernels, PointTypes, );  // the empty name generator keeps clang -Wpedantic quiet

TYPED_TEST(Kernels, ClosestPoint) {
    using P = TypeParam;
    const std::size_t D = TestFixture::hand_dimension;
    const auto b = box<P>(cut({-1, 2, 5}, D), cut({1, 4, 5}, D));
    struct Case {
        std::vector<float> p, expected;
    };
    const Case cases[] = {
        {{0, 3, 5}, {0, 3, 5}},           // inside
        {{-1, 4, 5}, {-1, 4, 5}},         // on the boundary: unchanged
        {{1, 2, 5}, {1, 2, 5}},           // the other corner
        {{-7, 9, 6}, {-1, 4, 5}},         // outside on every side
        {{0.5f, -100, 4}, {0.5f, 2, 5}},  // outside in some coordinates
        {{nan_value, 3, 5}, {-1, 3, 5}},  // NaN takes the lower side
        {{inf, -inf, 5}, {1, 2, 5}},      // infinities clamp
    };
    for (const Case& c : cases) {
        const std::vector<float> p = cut(c.p, D);
        SCOPED_TRACE(::testing::Message() << "p = (" << p[0] << ", " << p[1] << ", ...)");
        const P result = Quorix::closest_point(b, point<P>(p));
        EXPECT_EQ(coords(result), cut(c.expected, D));
        if constexpr (fixed_dimension<P>() != 0) {
            for (std::size_t k = P::size(); k < 4; ++k) EXPECT_EQ(bits(result[k]), 0u) << "padding float " << k;
        } else {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(result.data().begin()) % 16, 0u);
        }
    }
}

TYPED_TEST(Kernels, DistanceSquaredIsTheSequentialSumBitForBit) {
    using P = TypeParam;
    std::mt19937 rng(7);  // fixed seed
    std::uniform_real_distribution<float> wide(-1e6f, 1e6f), narrow(-1.0f, 1.0f);
    const std::vector<std::size_t> dimensions = fixed_dimension<P>()
                                                    ? std::vector<std::size_t>{fixed_dimension<P>()}
                                                    : std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
    for (std::size_t d : dimensions) {
        for (int trial = 0; trial < 500; ++trial) {
            std::vector<float> a(d), b(d);
            // Mixed magnitudes make the sum's rounding depend on its order.
            for (std::size_t k = 0; k < d; ++k) {
                a[k] = (rng() & 1) ? wide(rng) : narrow(rng);
                b[k] = (rng() & 1) ? wide(rng) : narrow(rng);
            }
            float expected = 0.0f;
            for (std::size_t k = 0; k < d; ++k) {
                const float diff = a[k] - b[k];
                const float term = diff * diff;
                expected += term;
            }
            const P pa = point<P>(a), pb = point<P>(b);
            ASSERT_EQ(bits(Quorix::distance_squared(pa, pb)), bits(expected))
                << "dimension " << d << ", trial " << trial;
            ASSERT_EQ(bits(Quorix::distance_squared(pa, pa)), 0u);
        }
    }
}

TEST(KernelsNd, DistanceOfPointsWithoutCoordinatesIsZero) {
    const vectorNf a(0), b(0);
    EXPECT_EQ(bits(Quorix::distance_squared(a, b)), 0u);
    EXPECT_EQ(bits(Quorix::distance_squared_bounded(a, b, -1.0f)), 0u);
    BoundingBox<vectorNf> empty{vectorNf(0), vectorNf(0)};
    Sphere<vectorNf> s;
    s.squared_radius = 0.0f;
    EXPECT_TRUE(Quorix::intersects(s, empty));
    std::int32_t contained = 7;
    EXPECT_EQ(Quorix::classify(s, empty, contained), 1);
    EXPECT_EQ(contained, 1);
    EXPECT_EQ(Quorix::closest_point(empty, a).size(), 0u);
}

TEST(KernelsNd, DistanceSquaredBounded) {
    struct Case {
        const char* what;
        std::vector<float> a, b;
        float bound, expected;
    };
    const Case cases[] = {
        {"a negative bound returns 0 at once", {0, 0, 0}, {1, 2, 3}, -1.0f, 0.0f},
        {"a bound equal to the full sum returns the full sum", {0, 0, 0, 0, 0}, {3, 0, 0, 0, 4}, 25.0f, 25.0f},
        {"beyond after the first term: the partial sum", {0, 0, 0, 0, 0}, {3, 0, 0, 0, 4}, 8.0f, 9.0f},
        {"never tested after the last term", {0, 0, 0, 0, 0}, {3, 0, 0, 0, 4}, 10.0f, 25.0f},
        {"early exit inside the four-wide loop", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 5.5f, 6.0f},
        {"a NaN bound is never exceeded", {0, 0}, {1, 1}, nan_value, 2.0f},
        {"bound 0 with equal points", {2, 2, 2}, {2, 2, 2}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bits(Quorix::distance_squared_bounded(point<vectorNf>(c.a), point<vectorNf>(c.b), c.bound)),
                  bits(c.expected));
    }
}

TEST(KernelsNd, DistanceSquaredBoundedAgreesWithTheFullSum) {
    std::mt19937 rng(11);  // fixed seed
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    for (std::size_t d : {1u, 3u, 4u, 5u, 8u, 13u}) {
        for (int trial = 0; trial < 400; ++trial) {
            vectorNf a(d), b(d);
            for (std::size_t k = 0; k < d; ++k) {
                a[k] = coordinate(rng);
                b[k] = coordinate(rng);
            }
            const float full = Quorix::distance_squared(a, b);
            // Bounds below, at and above the full sum, and at every partial sum.
            std::vector<float> bounds{-1.0f, 0.0f, full, std::nextafter(full, 0.0f), full * 2.0f};
            float partial = 0.0f;
            for (std::size_t k = 0; k < d; ++k) {
                const float diff = a[k] - b[k];
                partial += diff * diff;
                bounds.push_back(partial);
            }
            for (float bound : bounds) {
                const float s = Quorix::distance_squared_bounded(a, b, bound);
                SCOPED_TRACE(::testing::Message() << "dimension " << d << ", trial " << trial << ", bound " << bound);
                ASSERT_EQ(s > bound, full > bound);
                ASSERT_LE(s, full);
                if (!(s > bound)) {
                    ASSERT_EQ(bits(s), bits(full));
                }
            }
        }
    }
}

TYPED_TEST(Kernels, IntersectsAndClassifyAtTheBoundaries) {
    using P = TypeParam;
    const std::size_t D = TestFixture::hand_dimension;
    struct Case {
        const char* what;
        std::vector<float> centre;
        float squared_radius;
        std::vector<float> lower, upper;
        bool intersects;
        std::int32_t contained;
    };
    // In 2-D the third coordinate is cut away, so cases keep it at 0 where it would matter.
    const Case cases[] = {
        {"box contains the centre, radius 0", {0, 0, 0}, 0.0f, {-1, -1, 0}, {1, 1, 0}, true, 0},
        {"touching from outside at exactly the radius", {0, 0, 0}, 4.0f, {2, -1, 0}, {3, 1, 0}, true, 0},
        {"single point box on the surface", {0, 0, 0}, 4.0f, {2, 0, 0}, {2, 0, 0}, true, 1},
        {"single point box just outside", {0, 0, 0}, 4.0f, {2.0001f, 0, 0}, {2.0001f, 0, 0}, false, 0},
        {"single point box inside", {0, 0, 0}, 4.0f, {1, 1, 0}, {1, 1, 0}, true, 1},
        {"inside, farthest corner exactly on the surface", {0, 0, 0}, 25.0f, {-3, -4, 0}, {3, 4, 0}, true, 1},
        {"inside but farthest corner just beyond", {0, 0, 0}, 24.9999f, {-3, -4, 0}, {3, 4, 0}, true, 0},
        {"box beyond the sphere", {0, 0, 0}, 3.99f, {2, -1, 0}, {3, 1, 0}, false, 0},
        {"centre on the box's middle takes the lower corner", {1, 1, 0}, 2.0f, {0, 0, 0}, {2, 2, 0}, true, 1},
        {"negative radius, box containing the centre", {0, 0, 0}, -1.0f, {-1, -1, 0}, {1, 1, 0}, false, 0},
        {"negative radius, single point box at the centre", {0, 0, 0}, -1.0f, {0, 0, 0}, {0, 0, 0}, false, 0},
        {"infinite radius", {0, 0, 0}, inf, {-1e30f, -1e30f, 0}, {1e30f, 1e30f, 0}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sphere<P> s = sphere<P>(cut(c.centre, D), c.squared_radius);
        const BoundingBox<P> b = box<P>(cut(c.lower, D), cut(c.upper, D));
        EXPECT_EQ(Quorix::intersects(s, b), c.intersects);
        std::int32_t contained = 7;
        EXPECT_EQ(Quorix::classify(s, b, contained), c.intersects ? 1 : 0);
        EXPECT_EQ(contained, c.contained);
    }
}

// Exact geometry on small integer coordinates, where single precision is exact: the
// nearest point of the box by clamping, containment by trying every corner.
struct ExactAnswer {
    bool intersects;
    bool contained;
};
ExactAnswer exact(const std::vector<int>& c, long long r2, const std::vector<int>& lo, const std::vector<int>& hi) {
    long long nearest = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const long long d = c[k] < lo[k] ? lo[k] - c[k] : c[k] > hi[k] ? c[k] - hi[k] : 0;
        nearest += d * d;
    }
    long long farthest = 0;
    for (std::size_t corner = 0; corner < (std::size_t{1} << c.size()); ++corner) {
        long long s = 0;
        for (std::size_t k = 0; k < c.size(); ++k) {
            const long long d = c[k] - ((corner >> k) & 1 ? hi[k] : lo[k]);
            s += d * d;
        }
        farthest = std::max(farthest, s);
    }
    return {nearest <= r2, nearest <= r2 && farthest <= r2};
}

TYPED_TEST(Kernels, IntersectsAndClassifyMatchExactGeometry) {
    using P = TypeParam;
    const std::vector<std::size_t> dimensions =
        fixed_dimension<P>() ? std::vector<std::size_t>{fixed_dimension<P>()} : std::vector<std::size_t>{1, 3, 4, 5, 6};
    const std::uint32_t seed = 2024;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coordinate(-6, 6);
    std::size_t on_surface = 0;
    for (std::size_t d : dimensions) {
        for (int trial = 0; trial < 3000; ++trial) {
            std::vector<int> c(d), lo(d), hi(d);
            for (std::size_t k = 0; k < d; ++k) {
                c[k] = coordinate(rng);
                const int x = coordinate(rng), y = coordinate(rng);
                lo[k] = std::min(x, y);
                hi[k] = (rng() % 4 == 0) ? lo[k] : std::max(x, y);  // many flat and point boxes
            }
            // Radii that hit box distances exactly, and negative ones.
            const long long r2 = static_cast<long long>(rng() % 60) - 3;
            const ExactAnswer want = exact(c, r2, lo, hi);
            std::vector<float> cf(c.begin(), c.end()), lof(lo.begin(), lo.end()), hif(hi.begin(), hi.end());
            const Sphere<P> s = sphere<P>(cf, static_cast<float>(r2));
            const BoundingBox<P> b = box<P>(lof, hif);
            std::int32_t contained = 7;
            const std::int32_t met = Quorix::classify(s, b, contained);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", dimension " << d << ", trial " << trial);
            ASSERT_EQ(Quorix::intersects(s, b), want.intersects);
            ASSERT_EQ(met, want.intersects ? 1 : 0);
            ASSERT_EQ(contained, want.contained ? 1 : 0);
            if (want.intersects && !want.contained) ++on_surface;
        }
    }
    EXPECT_GT(on_surface, 100u);  // the table reached the partly-inside answer often
}

// The stated algorithm written out plainly, in single precision, on wide random
// floats where rounding matters: clamp, sum in coordinate order, compare.
template <class P>
std::pair<bool, bool> plain_classify(const Sphere<P>& s, const BoundingBox<P>& b) {
    const std::vector<float> c = coords(s.center), lo = coords(b.lower), hi = coords(b.upper);
    float near = 0.0f, far = 0.0f;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const float clamped = c[k] >= lo[k] ? (c[k] > hi[k] ? hi[k] : c[k]) : lo[k];
        const float dn = c[k] - clamped;
        near += dn * dn;
        const float corner = c[k] * 2.0f >= lo[k] + hi[k] ? lo[k] : hi[k];
        const float df = c[k] - corner;
        far += df * df;
    }
    const bool meets = !(near > s.squared_radius);
    return {meets, meets && !(far > s.squared_radius)};
}

TYPED_TEST(Kernels, IntersectsAndClassifyMatchThePlainAlgorithmOnWideFloats) {
    using P = TypeParam;
    const std::vector<std::size_t> dimensions =
        fixed_dimension<P>() ? std::vector<std::size_t>{fixed_dimension<P>()} : std::vector<std::size_t>{2, 5, 9};
    const std::uint32_t seed = 99;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-1e3f, 1e3f);
    for (std::size_t d : dimensions) {
        for (int trial = 0; trial < 3000; ++trial) {
            std::vector<float> c(d), lo(d), hi(d);
            for (std::size_t k = 0; k < d; ++k) {
                c[k] = coordinate(rng);
                const float x = coordinate(rng), y = coordinate(rng);
                lo[k] = std::min(x, y);
                hi[k] = std::max(x, y);
            }
            Sphere<P> s = sphere<P>(c, 0.0f);
            const BoundingBox<P> b = box<P>(lo, hi);
            // The squared radius sits exactly on the nearest or the farthest distance,
            // or next to them, where a different summation order would flip the answer.
            float near = 0.0f, far = 0.0f;
            for (std::size_t k = 0; k < d; ++k) {
                const float clamped = c[k] >= lo[k] ? (c[k] > hi[k] ? hi[k] : c[k]) : lo[k];
                near += (c[k] - clamped) * (c[k] - clamped);
                const float corner = c[k] * 2.0f >= lo[k] + hi[k] ? lo[k] : hi[k];
                far += (c[k] - corner) * (c[k] - corner);
            }
            const float radii[] = {near, std::nextafter(near, 0.0f), far, std::nextafter(far, 0.0f),
                                   std::nextafter(far, inf)};
            for (float r2 : radii) {
                s.squared_radius = r2;
                const auto want = plain_classify(s, b);
                std::int32_t contained = 7;
                SCOPED_TRACE(::testing::Message() << "seed " << seed << ", dimension " << d << ", trial " << trial);
                ASSERT_EQ(Quorix::intersects(s, b), want.first);
                ASSERT_EQ(Quorix::classify(s, b, contained), want.first ? 1 : 0);
                ASSERT_EQ(contained, want.second ? 1 : 0);
            }
        }
    }
}

// The box forms the searches call, against their plain definitions: clamp the point
// into the box (or take the farthest corner, compared in double), then sum the terms
// in coordinate order. The bounded forms may stop early, but only once beyond the
// bound, and otherwise return the full sum bit for bit. position_of must agree with
// classify, and the four-float distance_squared_bounded with distance_squared.
struct PlainBoxSums {
    float nearest, farthest;
    std::vector<float> nearest_partials, farthest_partials;
};
PlainBoxSums plain_box_sums(const std::vector<float>& c, const std::vector<float>& lo, const std::vector<float>& hi) {
    PlainBoxSums sums{0.0f, 0.0f, {}, {}};
    for (std::size_t k = 0; k < c.size(); ++k) {
        const float clamped = c[k] >= lo[k] ? (c[k] > hi[k] ? hi[k] : c[k]) : lo[k];
        const float dn = c[k] - clamped;
        sums.nearest += dn * dn;
        sums.nearest_partials.push_back(sums.nearest);
        const bool upper_half =
            static_cast<double>(c[k]) * 2.0 >= static_cast<double>(lo[k]) + static_cast<double>(hi[k]);
        const float corner = upper_half ? lo[k] : hi[k];
        const float df = c[k] - corner;
        sums.farthest += df * df;
        sums.farthest_partials.push_back(sums.farthest);
    }
    return sums;
}

// `bounded` is the result of a bounded sum whose full value is `full`.
void expect_bounded_sum(float bounded, float full, float bound) {
    ASSERT_EQ(bounded > bound, full > bound);
    if (bounded > bound) {
        ASSERT_LE(bounded, full);
    } else {
        ASSERT_EQ(bits(bounded), bits(full));
    }
}

TYPED_TEST(Kernels, BoxFormsMatchTheirPlainDefinitions) {
    using P = TypeParam;
    const std::vector<std::size_t> dimensions =
        fixed_dimension<P>() ? std::vector<std::size_t>{fixed_dimension<P>()} : std::vector<std::size_t>{1, 2, 5, 8, 9};
    const std::uint32_t seed = 31;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> wide(-1e4f, 1e4f), narrow(-1.0f, 1.0f);
    std::uniform_int_distribution<int> small(-3, 3);  // many ties with the box faces
    for (std::size_t d : dimensions) {
        for (int trial = 0; trial < 2000; ++trial) {
            const bool tied = trial % 2 == 0;
            auto draw = [&] {
                if (tied) return static_cast<float>(small(rng));
                return (rng() & 1) ? wide(rng) : narrow(rng);
            };
            std::vector<float> c(d), lo(d), hi(d), q(d);
            for (std::size_t k = 0; k < d; ++k) {
                c[k] = draw();
                q[k] = draw();
                const float x = draw(), y = draw();
                lo[k] = std::min(x, y);
                hi[k] = std::max(x, y);
            }
            const P centre = point<P>(c), other = point<P>(q);
            const BoundingBox<P> b = box<P>(lo, hi);
            const PlainBoxSums want = plain_box_sums(c, lo, hi);
            const float full_distance = Quorix::distance_squared(centre, other);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", dimension " << d << ", trial " << trial);
            ASSERT_EQ(bits(Quorix::box_distance_squared(b, centre)), bits(want.nearest));

            std::vector<float> bounds{-1.0f,
                                      0.0f,
                                      want.nearest,
                                      want.farthest,
                                      full_distance,
                                      inf,
                                      nan_value,
                                      std::nextafter(want.nearest, 0.0f),
                                      std::nextafter(want.farthest, 0.0f)};
            bounds.insert(bounds.end(), want.nearest_partials.begin(), want.nearest_partials.end());
            bounds.insert(bounds.end(), want.farthest_partials.begin(), want.farthest_partials.end());
            for (float bound : bounds) {
                SCOPED_TRACE(::testing::Message() << "bound " << bound);
                const float nearest = Quorix::box_distance_squared_bounded(b, centre, bound);
                const float farthest = Quorix::farthest_corner_distance_squared_bounded(b, centre, bound);
                const float distance = Quorix::distance_squared_bounded(centre, other, bound);
                ASSERT_NO_FATAL_FAILURE(expect_bounded_sum(nearest, want.nearest, bound));
                ASSERT_NO_FATAL_FAILURE(expect_bounded_sum(farthest, want.farthest, bound));
                ASSERT_NO_FATAL_FAILURE(expect_bounded_sum(distance, full_distance, bound));

                const Sphere<P> s = sphere<P>(c, bound);
                std::int32_t contained = 7;
                const std::int32_t met = Quorix::classify(s, b, contained);
                const Quorix::box_position expected = met == 0    ? Quorix::box_position::outside
                                                      : contained ? Quorix::box_position::inside
                                                                  : Quorix::box_position::partly_inside;
                ASSERT_EQ(Quorix::position_of(s, b), expected);
                ASSERT_EQ(met == 1, !(want.nearest > bound));
                ASSERT_EQ(contained == 1, !(want.nearest > bound) && !(want.farthest > bound));
            }
        }
    }
}

// Near the top of the float range the centre's double and the sum of the corners both
// overflow in single precision, so comparing them there would take the nearer corner:
// here the centre sits on the lower face, so that corner is at distance 0 and the box
// would count as inside a sphere of radius 1 although its upper face is about 4e37
// away. Other coordinates are 0 in centre and box.
TYPED_TEST(Kernels, FarthestCornerOfAHugeBoxIsTheFarOne) {
    using P = TypeParam;
    const std::size_t D = TestFixture::hand_dimension;
    const float centre_x = 3.0e38f, upper_x = 3.4e38f;
    ASSERT_EQ(centre_x * 2.0f, inf);  // the overflow this case is about
    ASSERT_EQ(centre_x + upper_x, inf);
    const Sphere<P> s = sphere<P>(cut({centre_x, 0, 0}, D), 1.0f);
    const BoundingBox<P> b = box<P>(cut({centre_x, 0, 0}, D), cut({upper_x, 0, 0}, D));
    EXPECT_EQ(bits(Quorix::box_distance_squared(b, s.center)), 0u);
    EXPECT_EQ(Quorix::farthest_corner_distance_squared_bounded(b, s.center, s.squared_radius), inf);
    EXPECT_EQ(Quorix::position_of(s, b), Quorix::box_position::partly_inside);
    EXPECT_TRUE(Quorix::intersects(s, b));
    std::int32_t contained = 7;
    EXPECT_EQ(Quorix::classify(s, b, contained), 1);
    EXPECT_EQ(contained, 0);
}

TEST(KernelsFourFloat, PaddingIsNeverRead) {
    // The same coordinates with different padding give the same bits everywhere.
    vector3f a(1.5f, -2.0f, 3.25f), b(0.5f, 4.0f, -1.0f);
    vector3f a2 = a, b2 = b;
    a2[3] = nan_value;
    b2[3] = inf;
    EXPECT_EQ(bits(Quorix::distance_squared(a, b)), bits(Quorix::distance_squared(a2, b2)));
    vector2f p(1.0f, 2.0f), q(4.0f, 6.0f);
    vector2f p2 = p, q2 = q;
    p2[2] = nan_value;
    p2[3] = -inf;
    q2[2] = 1e30f;
    EXPECT_EQ(Quorix::distance_squared(p2, q2), 25.0f);
    EXPECT_EQ(bits(Quorix::distance_squared(p, q)), bits(Quorix::distance_squared(p2, q2)));
    BoundingBox<vector2f> bx{vector2f(3.0f, 5.0f), vector2f(3.0f, 5.0f)};
    bx.lower[2] = 1e30f;
    bx.upper[3] = nan_value;
    Sphere<vector2f> s(p2, 4.0f);  // (1, 2) to (3, 5): 13, within 16
    std::int32_t contained = 7;
    EXPECT_TRUE(Quorix::intersects(s, bx));
    EXPECT_EQ(Quorix::classify(s, bx, contained), 1);
    EXPECT_EQ(contained, 1);
}

}  // namespace
