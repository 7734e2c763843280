// A reusable, copyable handle for volume (sphere range) queries over one tree.
//
//     Quorix::Queries::inside_volume<Tree> volume_query(tree);
//     volume_query.search(Tessary::Solids::Sphere<P>(centre, radius), found);
//
// The handle looks up the tree's root and point array once and keeps a traversal
// stack whose storage survives from one search to the next, so repeated searches
// allocate nothing but the growth of their results. Copies share one workspace
// through a reference-counted pointer (the only atomic operations involved); the
// last copy to let go destroys it. Since copies share the stack, at most one search
// may run at a time through a handle and its copies; handles made separately from
// one tree may search it on different threads at once.
//
// The handle never owns the tree: whoever rebuilds the tree, or moves or frees its
// nodes or points, must make a new handle.
//
// The constructors, destructor, assignment and search<Tessary::Solids::Sphere<P>>
// are compiled into the shared library and exported for every tree type but one:
// KdTree<vector4f<2>, BalancedHighestVarianceSplitPolicy> has no handle, and a
// client that uses one fails to link. This header only declares the members.
#ifndef QUORIX_QUERIES_INSIDE_VOLUME_HPP
#define QUORIX_QUERIES_INSIDE_VOLUME_HPP

#include <boost/shared_ptr.hpp>

#include <quorix/export/api.hpp>
#include <quorix/kd_tree_node.hpp>
#include <quorix/queries/neighbor.hpp>
#include <quorix/traversal_stack.hpp>
#include <ravel/const_base_iterator.hpp>
#include <tessary/solids/sphere.hpp>

namespace Quorix {
namespace Queries {

template <class Tree>
class QUORIX_API inside_volume {
public:
    using tree_type = Tree;
    using point_type = typename Tree::point_type;

    // What every search through the handle and its copies works with.
    // The handle makes it from the tree's root and point array as they are then.
    struct workspace {
        const Tree* tree;                                       // read only while the workspace is made
        TraversalStack<point_type> stack;                       // empty between searches; only grows
        Ravel::ConstBaseIterator<KdTreeNode<point_type>> root;  // where every search starts
        const point_type* points;                               // the tree's first point
    };

    // Makes a workspace for `tree`: three allocations (the workspace, its stack's
    // first 8 slots, the shared count). Throws std::bad_alloc, leaking nothing, when
    // memory runs out.
    explicit inside_volume(const Tree& tree);
    // Copying, assigning and destroying share or let go of the workspace; they
    // allocate nothing and cannot fail. The last handle to let go of a workspace
    // frees it, stack included.
    inside_volume(const inside_volume& other) noexcept;
    inside_volume& operator=(const inside_volume& other) noexcept;
    ~inside_volume();

    // Appends to `result` one record {index, 0, address} for every point inside the
    // volume or on its surface, in depth-first order (second child's subtree before
    // the first child's, a leaf's points in index-list order); a subtree whose box
    // lies inside the volume is taken without measuring its points. The only volume
    // is Tessary::Solids::Sphere<point_type>; only its centre and squared radius are
    // read. Throws std::bad_alloc, or std::length_error("vector<T> too long"), when
    // `result` or the stack cannot grow: `result` then keeps the records appended so
    // far, and the stack is left empty, so the handle stays usable.
    template <class Volume>
    void search(const Volume& volume, neighborhood<point_type>& result);

    boost::shared_ptr<workspace> ws;  // never empty
};

}  // namespace Queries
}  // namespace Quorix

#endif
