// The approximate k-nearest search, compiled once for every tree type.
#include "../queries/search_approx.hpp"
#include <quorix/tree_types.hpp>

namespace Quorix {
namespace Queries {

#define QUORIX_INSTANTIATE_SEARCH_APPROX(P, Policy)                               \
    template QUORIX_INSTANCE_API void nclosest::search_approx<KdTree<P, Policy>>( \
        const KdTree<P, Policy>&, const P&, const nclosest::options&, neighborhood<P>&);
QUORIX_FOR_EACH_TREE(QUORIX_INSTANTIATE_SEARCH_APPROX)
#undef QUORIX_INSTANTIATE_SEARCH_APPROX

}  // namespace Queries
}  // namespace Quorix
