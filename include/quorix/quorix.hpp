// Everything a client of the library uses: point types, tree model, queries, builder
// and checker.
#ifndef QUORIX_QUORIX_HPP
#define QUORIX_QUORIX_HPP

#include <keelson/aligned_allocator.hpp>
#include <keelson/circular_buffer_growable.hpp>
#include <quorix/bounding_box.hpp>
#include <quorix/build_tree.hpp>
#include <quorix/check_tree.hpp>
#include <quorix/export/empty.hpp>
#include <quorix/kd_tree.hpp>
#include <quorix/kd_tree_node.hpp>
#include <quorix/kernels.hpp>
#include <quorix/leaf_ordered_tree.hpp>
#include <quorix/queries/inside_volume.hpp>
#include <quorix/queries/nclosest.hpp>
#include <quorix/queries/neighbor.hpp>
#include <quorix/split_policies.hpp>
#include <quorix/traversal_stack.hpp>
#include <quorix/vector4f.hpp>
#include <quorix/vector_nf.hpp>
#include <ravel/const_base_iterator.hpp>
#include <tessary/solids/sphere.hpp>

#endif
