// What every comparison row shares before it is timed: the squared distance each
// library forms, and a memo of rows whose agreement with Quorix was already checked
// (Google Benchmark calls a row once per repetition; the check runs on the first).
//
//     if (!quorix_bench::agrees(row, [&] { return same_distances(...); })) {
//         state.SkipWithError("results differ from Quorix's");
//         return;
//     }
#ifndef QUORIX_BENCH_SUPPORT_AGREEMENT_HPP
#define QUORIX_BENCH_SUPPORT_AGREEMENT_HPP

#include <cstddef>
#include <map>
#include <string>

#include <quorix/quorix.hpp>

namespace quorix_bench {

// Squared distance in coordinate order, one term at a time: the sum every library forms.
template <class P>
float squared_distance(const P& a, const P& b) {
    using traits = Quorix::detail::point_traits<P>;
    const float* x = traits::coordinates(a);
    const float* y = traits::coordinates(b);
    float sum = 0.0f;
    for (std::size_t i = 0, n = traits::dimension(a); i < n; ++i) {
        const float d = x[i] - y[i];
        sum += d * d;
    }
    return sum;
}

// The result of `check()` for `row`, computed on the row's first call only.
template <class Check>
bool agrees(const std::string& row, Check check) {
    static std::map<std::string, bool> rows;
    auto it = rows.find(row);
    if (it == rows.end()) it = rows.emplace(row, check()).first;
    return it->second;
}

}  // namespace quorix_bench

#endif
