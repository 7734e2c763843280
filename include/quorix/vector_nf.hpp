// The N-D point: a uBLAS float vector whose storage is 16-byte aligned. Its
// dimension count is size(), chosen at run time (0 is allowed).
#ifndef QUORIX_VECTOR_NF_HPP
#define QUORIX_VECTOR_NF_HPP

#include <boost/numeric/ublas/storage.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <keelson/aligned_allocator.hpp>

namespace Quorix {

using vectorNf =
    boost::numeric::ublas::vector<float,
                                  boost::numeric::ublas::unbounded_array<float, Keelson::aligned_allocator<float, 16>>>;

}  // namespace Quorix

#endif
