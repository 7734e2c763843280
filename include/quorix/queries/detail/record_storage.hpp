// Where a k-best list keeps its records (k_best_list.hpp, k_best_heap.hpp).
//
// A storage hands out the address of the list's first record and takes each new
// record at the end of those it holds; the list itself keeps the count and the order.
// The exact search keeps its records in the caller's neighborhood, behind what it held
// before, so that the records placed so far are there, sorted, if an exception ends
// the search; growing it can fail. The approximate search and the batches keep them in
// an array of fixed size made beforehand, where taking a record cannot fail.
#ifndef QUORIX_QUERIES_DETAIL_RECORD_STORAGE_HPP
#define QUORIX_QUERIES_DETAIL_RECORD_STORAGE_HPP

#include <cstddef>
#include <cstdint>

#include <quorix/queries/detail/append_record.hpp>
#include <quorix/queries/neighbor.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// The records of one call at the end of the caller's neighborhood. Taking a record
// grows the neighborhood (which may move it), with the length check of append_record.
template <class P>
class neighborhood_storage {
public:
    using record_type = neighbor<P>;

    explicit neighborhood_storage(neighborhood<P>& result) noexcept : result_(&result), first_(result.size()) {}

    neighbor<P>* records() noexcept { return result_->data() + first_; }
    const neighbor<P>* records() const noexcept { return result_->data() + first_; }
    // The record after the `held` ones this storage holds. Throws what growing throws.
    void append(std::uint64_t /*held*/, const neighbor<P>& record) { append_record(*result_, record); }

private:
    neighborhood<P>* result_;
    std::size_t first_;
};

// Records in an array with room for as many as the list keeps.
template <class Record>
class array_storage {
public:
    using record_type = Record;

    explicit array_storage(Record* records) noexcept : records_(records) {}

    Record* records() noexcept { return records_; }
    const Record* records() const noexcept { return records_; }
    void append(std::uint64_t held, const Record& record) noexcept { records_[held] = record; }

private:
    Record* records_;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
