// Appending to a caller's neighborhood, with the length check done before the push so
// that the error message is the same on every standard library.
#ifndef QUORIX_QUERIES_DETAIL_APPEND_RECORD_HPP
#define QUORIX_QUERIES_DETAIL_APPEND_RECORD_HPP

#include <stdexcept>

#include <quorix/queries/neighbor.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

// Records is a neighborhood; any vector type will do, so the check can be tested
// against a vector with a small maximum size.
template <class Records>
void append_record(Records& result, const typename Records::value_type& record) {
    if (result.size() >= result.max_size()) throw std::length_error("vector<T> too long");
    result.push_back(record);
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
