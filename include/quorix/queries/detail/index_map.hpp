// Turns the positions a tree gives its points into the caller's own indices, for trees
// whose point array is a reordering of the caller's cloud. An empty map is the
// identity. The map is borrowed, not copied: like the tree, it must outlive its user.
#ifndef QUORIX_QUERIES_DETAIL_INDEX_MAP_HPP
#define QUORIX_QUERIES_DETAIL_INDEX_MAP_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorix {
namespace Queries {
namespace detail {

class index_map {
public:
    index_map() = default;

    // `map[i]` is the caller's index of the tree's point i; it must name every point.
    index_map(const std::vector<std::uint64_t>& map, std::size_t point_count) {
        if (map.empty()) return;
        if (map.size() != point_count)
            throw std::invalid_argument("index map has " + std::to_string(map.size()) + " entries for a tree of " +
                                        std::to_string(point_count) + " points");
        map_ = map.data();
    }

    std::uint64_t operator()(std::uint64_t tree_index) const noexcept { return map_ ? map_[tree_index] : tree_index; }

private:
    const std::uint64_t* map_ = nullptr;
};

}  // namespace detail
}  // namespace Queries
}  // namespace Quorix

#endif
