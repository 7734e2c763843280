// A caller's hook into a running batch query: a check that each worker calls before
// every chunk of queries it takes, so that a long batch can be stopped part way. (A
// sphere batch walks some of its chunks twice, once to count and once to write, and
// checks before each of those walks.)
//
//     Quorix::Queries::chunk_check check = [&cancelled] {
//         if (cancelled.load()) throw my_cancellation();
//     };
//     auto found = batch.search_exact(queries, settings, 4, check);
//
// The check runs on the worker's own thread, so several workers may call it at once;
// it costs one call per chunk (at most 256 queries, see thread_runner.hpp's
// plan_chunks), nothing per query. It stops the batch by throwing: as with any failure
// on a worker, the other workers stop before their next chunk, and the exception is
// rethrown on the caller's thread once every worker has ended. The caller then
// receives no rows, everything the batch allocated is freed, and the batch object
// stays usable. An empty check is never called; the rows do not depend on the check.
#ifndef QUORIX_QUERIES_BATCH_CHUNK_CHECK_HPP
#define QUORIX_QUERIES_BATCH_CHUNK_CHECK_HPP

#include <functional>

namespace Quorix {
namespace Queries {

using chunk_check = std::function<void()>;

}  // namespace Queries
}  // namespace Quorix

#endif
