// The stack of nodes still to visit, shared by the depth-first searches. Each entry
// pairs a node with a flag whose meaning belongs to the query that pushed it.
#ifndef QUORIX_TRAVERSAL_STACK_HPP
#define QUORIX_TRAVERSAL_STACK_HPP

#include <memory>
#include <stack>
#include <utility>

#include <keelson/circular_buffer_growable.hpp>
#include <quorix/kd_tree_node.hpp>
#include <ravel/const_base_iterator.hpp>

namespace Quorix {

template <class P>
using TraversalEntry = std::pair<Ravel::ConstBaseIterator<KdTreeNode<P>>, bool>;

template <class P>
using TraversalStack =
    std::stack<TraversalEntry<P>,
               Keelson::circular_buffer_growable<TraversalEntry<P>, std::allocator<TraversalEntry<P>>>>;

}  // namespace Quorix

#endif
