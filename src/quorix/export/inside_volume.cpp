// The volume query handle, compiled once for every tree type that has one.
#include "../queries/inside_volume.hpp"
#include "tree_types.hpp"

namespace Quorix {
namespace Queries {

#define QUORIX_INSTANTIATE_INSIDE_VOLUME(P, Policy)                                                     \
    template class QUORIX_API inside_volume<KdTree<P, Policy>>;                                         \
    template QUORIX_API void inside_volume<KdTree<P, Policy>>::search<Tessary::Solids::Sphere<P>>(     \
        const Tessary::Solids::Sphere<P>&, neighborhood<P>&);
QUORIX_FOR_EACH_VOLUME_TREE(QUORIX_INSTANTIATE_INSIDE_VOLUME)
#undef QUORIX_INSTANTIATE_INSIDE_VOLUME

}  // namespace Queries
}  // namespace Quorix
