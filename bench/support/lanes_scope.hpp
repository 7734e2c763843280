// The vector lanes of the batches started while a scope lives, automatic again after
// it: a benchmark row forcing SSE2 lanes beside the automatic choice.
//
//     { const quorix_bench::lanes_scope scope(Quorix::Queries::detail::vector_lanes::sse2);
//       batch.search_exact(queries, settings, threads); }
//
// The setting is the whole program's (set_vector_lanes): a row runs alone.
#ifndef QUORIX_BENCH_SUPPORT_LANES_SCOPE_HPP
#define QUORIX_BENCH_SUPPORT_LANES_SCOPE_HPP

#include <quorix/queries/detail/vector_lanes.hpp>

namespace quorix_bench {

class lanes_scope {
public:
    using lanes = Quorix::Queries::detail::vector_lanes;

    explicit lanes_scope(lanes setting) : active_(setting != lanes::automatic) {
        if (active_) Quorix::Queries::detail::set_vector_lanes(setting);
    }
    ~lanes_scope() {
        if (active_) Quorix::Queries::detail::set_vector_lanes(lanes::automatic);
    }
    lanes_scope(const lanes_scope&) = delete;
    lanes_scope& operator=(const lanes_scope&) = delete;

private:
    bool active_;
};

}  // namespace quorix_bench

#endif
