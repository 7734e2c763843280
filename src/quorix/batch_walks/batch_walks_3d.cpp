// The batches' walks over compact trees of 3D points, compiled once for the project's
// own programs and tests (see compact_walks.hpp), both link widths, every lane width.
#define QUORIX_INSTANTIATE_BATCH_WALKS 1
#include <quorix/queries/detail/compact_walks.hpp>

QUORIX_DETAIL_DEFINE_BATCH_WALKS(walks_default, ::Quorix::vector4f<3>, std::uint32_t)
QUORIX_DETAIL_DEFINE_BATCH_WALKS(walks_default, ::Quorix::vector4f<3>, std::uint64_t)
#ifdef QUORIX_AVX2_LANES
QUORIX_DETAIL_DEFINE_BATCH_WALKS(walks_avx2, ::Quorix::vector4f<3>, std::uint32_t)
QUORIX_DETAIL_DEFINE_BATCH_WALKS(walks_avx2, ::Quorix::vector4f<3>, std::uint64_t)
#endif
