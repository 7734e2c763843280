// What a sphere search keeps of a leaf whose box meets the sphere only partly.
#ifndef QUORIX_QUERIES_DETAIL_SPHERE_RECORDS_HPP
#define QUORIX_QUERIES_DETAIL_SPHERE_RECORDS_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/neighbor.hpp>

#include <quorix/queries/detail/leaf_records.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Takes the points that are not beyond the closed sphere, in the order offered: their
// indices are gathered without a branch per point, so that the reads of scattered
// points overlap, and flush appends them in one go. At most `batch` points may be
// offered between two flushes. A leaf scan offers it points (see leaf_scan.hpp).
template <class P>
class sphere_records {
public:
    static constexpr std::size_t batch = 32;
    static constexpr bool bound_is_inclusive = true;
    static constexpr bool filters_first_leaf = false;

    sphere_records(const P* points, float r2, neighborhood<P>& result) noexcept
        : points_(points), r2_(r2), result_(result) {}

    float bound() const noexcept { return r2_; }

    void offer(std::uint64_t i, float s, const P*) noexcept {
        passed_[kept_] = i;
        kept_ += s > r2_ ? 0 : 1;
    }

    void flush() {
        append_records(passed_, kept_, points_, result_);
        kept_ = 0;
    }

private:
    const P* const points_;
    const float r2_;
    neighborhood<P>& result_;
    std::size_t kept_ = 0;
    std::uint64_t passed_[batch];
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
