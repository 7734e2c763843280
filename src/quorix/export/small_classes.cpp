// The exported classes without template arguments.
#include <cmath>
#include <limits>

#include <quorix/export/empty.hpp>
#include <quorix/queries/nclosest.hpp>

namespace Quorix {

Empty::Empty() {}
Empty::~Empty() {}
Empty& Empty::operator=(const Empty&) { return *this; }

namespace Queries {

nclosest& nclosest::operator=(const nclosest&) { return *this; }

nclosest::options::options(std::uint64_t count)
    : max_distance(std::sqrt(std::numeric_limits<float>::max())),
      n(count),
      epsilon(0.0f),
      max_leaves(std::numeric_limits<std::uint64_t>::max()) {}

nclosest::options& nclosest::options::operator=(const options& other) {
    max_distance = other.max_distance;
    n = other.n;
    epsilon = other.epsilon;
    max_leaves = other.max_leaves;
    return *this;
}

}  // namespace Queries
}  // namespace Quorix
