// Index files (quorix/index_file.hpp) as the program reads them: told from clouds by
// their first bytes, their header and settings read first (to choose the tree type
// and check the command line against them), then the tree opened in place.
//
// Beyond the library's checks, which make a file safe to search, the program asks of a
// tree what a tree it builds always has, and what writing its rows relies on: every
// point held by one leaf, and the map back to the cloud's indices a permutation of
// them (so that the points come back in the cloud's order for a self-query).
#ifndef QUORIX_TOOLS_RUN_SAVED_TREE_HPP
#define QUORIX_TOOLS_RUN_SAVED_TREE_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/tree_types.hpp>

#include "read/point_cloud.hpp"
#include "run/index_settings.hpp"

namespace quorix_tools {

// Whether the file at `path` begins with an index file's magic; false for standard
// input ("-") and for what cannot be opened (the readers then say why).
bool is_index_file(const std::string& path);

// An index file's header and the settings beside its tree.
struct saved_tree_header {
    std::string path;
    Quorix::IndexFileInfo info;
    index_settings settings;
    std::size_t dimension = 0;  // the cloud's: the settings', else the header's
};

// Reads and checks the header and the settings, and that they agree. Throws
// Quorix::index_file_error or input_error.
saved_tree_header read_saved_tree_header(const std::string& path);

// The name an index file's header gives the point type P.
template <class P>
constexpr const char* saved_point_type_name() noexcept {
    if constexpr (std::is_same_v<P, Quorix::vector4f<2>>) return "vector2f";
    if constexpr (std::is_same_v<P, Quorix::vector4f<3>>) return "vector3f";
    return "vectorNf";
}

template <class Fn, class... Trees>
void for_each_tree_type(Fn&& fn, Quorix::type_list<Trees...>) {
    (fn(Quorix::type_tag<Trees>{}), ...);
}

// Calls fn(type_tag<KdTree<P, Policy>>{}) for the tree type the header names; false
// when the library has none of that point type and policy.
template <class Fn>
bool with_saved_tree_type(const Quorix::IndexFileInfo& info, Fn&& fn) {
    bool found = false;
    for_each_tree_type(
        [&](auto tag) {
            using Tree = typename decltype(tag)::type;
            if (found || info.point_type != saved_point_type_name<typename Tree::point_type>() ||
                info.policy != Quorix::split_policy_name<typename Tree::split_policy>)
                return;
            found = true;
            fn(tag);
        },
        Quorix::tree_types{});
    return found;
}

// Opens the tree of `header`, of points P, checked by the library (every byte's
// checksum included) and by the program. Throws Quorix::index_file_error.
template <class P>
std::shared_ptr<const Quorix::CompactTree<P>> open_saved_tree(const saved_tree_header& header) {
    std::shared_ptr<const Quorix::CompactTree<P>> compact = Quorix::open_tree<P>(header.path);
    // The header read first and the file opened since must be one file (not one
    // replaced in between).
    if (compact->size() != header.info.point_count)
        throw Quorix::index_file_error(header.path + ": the file changed while it was being opened");
    const char* fault = compact->visit([](const auto& form) -> const char* {
        if (form.tree_points != form.point_count) return "the tree's point count is not its positions'";
        std::vector<unsigned char> seen(form.point_count, 0);
        for (const auto& leaf : form.leaves)  // the library has checked that each lies in the positions
            for (std::size_t p = leaf.first; p < static_cast<std::size_t>(leaf.first) + leaf.count; ++p) {
                if (seen[p]) return "a point is held by two leaves";
                seen[p] = 1;
            }
        for (const unsigned char s : seen)
            if (!s) return "a point is held by no leaf";
        seen.assign(form.point_count, 0);
        for (const auto index : form.source) {
            if (index >= form.point_count || seen[index]) return "the map to the cloud's indices is not one to one";
            seen[index] = 1;
        }
        return nullptr;
    });
    if (fault) throw Quorix::index_file_error(header.path + ": " + fault);
    return compact;
}

// The points of a saved tree in the cloud's order, as the tree holds them (the
// cloud's coordinates less its origin, rounded to floats).
template <class P>
point_cloud saved_points(const Quorix::CompactTree<P>& compact, std::size_t dimension) {
    point_cloud cloud;
    cloud.dimension = dimension;
    cloud.coordinates.assign(compact.size() * dimension, 0.0f);
    compact.copy_coordinates(cloud.coordinates.data(), dimension);
    return cloud;
}

}  // namespace quorix_tools

#endif
