// Appending the records of a whole leaf, or of the points of a leaf that a range
// search keeps: no squared distance, and as few capacity checks as possible.
#ifndef QUORIX_QUERIES_DETAIL_LEAF_RECORDS_HPP
#define QUORIX_QUERIES_DETAIL_LEAF_RECORDS_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <quorix/queries/neighbor.hpp>

#include <quorix/queries/detail/append_record.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// The record {i, 0, points + i} for each index of a leaf, as a forward iterator, so
// that a leaf whose records fit into the result's spare capacity is appended in one
// pass without a capacity test per record.
template <class P>
class leaf_records {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = neighbor<P>;
    using difference_type = std::ptrdiff_t;
    using pointer = const neighbor<P>*;
    using reference = neighbor<P>;

    leaf_records(const std::uint64_t* index, const P* points) noexcept : index_(index), points_(points) {}

    neighbor<P> operator*() const noexcept { return neighbor<P>{*index_, 0.0f, points_ + *index_}; }
    leaf_records& operator++() noexcept {
        ++index_;
        return *this;
    }
    leaf_records operator++(int) noexcept {
        leaf_records old = *this;
        ++index_;
        return old;
    }
    friend bool operator==(const leaf_records& a, const leaf_records& b) noexcept { return a.index_ == b.index_; }
    friend bool operator!=(const leaf_records& a, const leaf_records& b) noexcept { return a.index_ != b.index_; }
    friend difference_type operator-(const leaf_records& a, const leaf_records& b) noexcept {
        return a.index_ - b.index_;
    }

private:
    const std::uint64_t* index_;
    const P* points_;
};

// Appends the records of `count` indices: with one insert when they fit into the
// result's spare capacity, which then cannot allocate or fail; otherwise one at a
// time, so that a failing growth leaves exactly the records that appending them one
// by one would have left.
template <class P>
inline void append_records(const std::uint64_t* indices, std::size_t count, const P* points, neighborhood<P>& result) {
    if (count <= result.capacity() - result.size()) {
        result.insert(result.end(), leaf_records<P>(indices, points), leaf_records<P>(indices + count, points));
        return;
    }
    for (std::size_t j = 0; j < count; ++j) append_record(result, neighbor<P>{indices[j], 0.0f, points + indices[j]});
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
