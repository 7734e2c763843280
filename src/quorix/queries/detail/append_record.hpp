// Appending to a caller's neighborhood, with the length check done before the push so
// that the error message is the same on every standard library.
#ifndef QUORIX_SRC_APPEND_RECORD_HPP
#define QUORIX_SRC_APPEND_RECORD_HPP

#include <stdexcept>

#include <quorix/queries/neighbor.hpp>

namespace Quorix {
namespace Queries {
namespace detail {

template <class P>
void append_record(neighborhood<P>& result, const neighbor<P>& record) {
    if (result.size() >= result.max_size()) throw std::length_error("vector<T> too long");
    result.push_back(record);
}

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
