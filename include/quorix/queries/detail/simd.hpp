// Whether the searches may use SSE2 lanes, decided once for every header that uses
// them. Every x86-64 processor has SSE2; elsewhere the scalar forms serve.
#ifndef QUORIX_QUERIES_DETAIL_SIMD_HPP
#define QUORIX_QUERIES_DETAIL_SIMD_HPP

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORIX_SSE2 1
#endif

#endif
