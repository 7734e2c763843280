// The volume query handle, compiled once for every tree type that has one: its
// constructors, destructor and assignment through the class instantiation, and the
// search for the one volume it supports, a sphere of the tree's point type.
#include <quorix/tree_types.hpp>
#include "../queries/sphere_search.hpp"

namespace Quorix {
namespace Queries {

#define QUORIX_INSTANTIATE_INSIDE_VOLUME(P, Policy)                                                         \
    template class QUORIX_API inside_volume<KdTree<P, Policy>>;                                             \
    template QUORIX_INSTANCE_API void inside_volume<KdTree<P, Policy>>::search<Tessary::Solids::Sphere<P>>( \
        const Tessary::Solids::Sphere<P>&, neighborhood<P>&);
QUORIX_FOR_EACH_SPHERE_TREE(QUORIX_INSTANTIATE_INSIDE_VOLUME)
#undef QUORIX_INSTANTIATE_INSIDE_VOLUME

}  // namespace Queries
}  // namespace Quorix
