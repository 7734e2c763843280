// The exact k-nearest search, compiled once for every tree type.
#include "../queries/search_exact.hpp"
#include <quorix/tree_types.hpp>

namespace Quorix {
namespace Queries {

#define QUORIX_INSTANTIATE_SEARCH_EXACT(P, Policy)                               \
    template QUORIX_INSTANCE_API void nclosest::search_exact<KdTree<P, Policy>>( \
        const KdTree<P, Policy>&, const P&, const nclosest::options&, neighborhood<P>&, TraversalStack<P>&);
QUORIX_FOR_EACH_TREE(QUORIX_INSTANTIATE_SEARCH_EXACT)
#undef QUORIX_INSTANTIATE_SEARCH_EXACT

}  // namespace Queries
}  // namespace Quorix
