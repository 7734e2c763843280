// Random floats for tests of code that must give the kernels' answers bit for bit:
// ordinary values mixed with the ones that show a changed order of operations (huge
// ones that overflow when added in another order, tiny and subnormal ones that vanish
// next to others, infinities whose differences can be NaN, NaNs, signed zeros).
#ifndef QUORIX_TESTS_SUPPORT_AWKWARD_FLOATS_HPP
#define QUORIX_TESTS_SUPPORT_AWKWARD_FLOATS_HPP

#include <cmath>
#include <limits>
#include <random>

namespace quorix_test {

inline float awkward_value(std::mt19937& rng) {
    const float special[] = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             1e19f,
                             -3e19f,
                             1.8e19f,
                             1e-20f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    std::uniform_real_distribution<float> unit(-100.0f, 100.0f);
    std::uniform_real_distribution<float> exponent(-40.0f, 40.0f);
    switch (rng() % 4) {
        case 0: return special[rng() % (sizeof special / sizeof special[0])];
        case 1: return unit(rng) * std::pow(10.0f, exponent(rng));
        default: return unit(rng);
    }
}

}  // namespace quorix_test

#endif
