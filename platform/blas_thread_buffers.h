// Scratch buffers of the calling thread's own for OpenBLAS's routines.
//
// The pthread build of OpenBLAS 0.3 takes the scratch buffer of some
// routines (?symv, the level-3 drivers) from one process-wide table guarded
// by one mutex, even when the routine then needs no scratch at all. A
// symmetric eigen-decomposition of order n calls ?symv n - 1 times (?sytd2),
// so decompositions running on many threads queue on that mutex. Measured on
// 15 threads predicting a 100 x 100 grid (21 decompositions of order 15 per
// location): about 6 million lock round trips, a million context switches,
// 35 s of system time, and a grid three times slower than with buffers per
// thread.
//
// While a BlasThreadBufferScope lives on a thread, the library's buffer
// requests made on that thread get a buffer of that thread's own (the
// library's size and alignment, mapped on the first request and unmapped
// when the thread ends); requests outside a scope, and those of every other
// thread, go to the library's table as before. The hook replaces the
// library's blas_memory_alloc and blas_memory_free by symbol interposition,
// which takes effect when this library is searched before OpenBLAS (its
// normal load order, OpenBLAS being its dependency); otherwise the scope
// changes nothing. The kernels and their arithmetic stay the library's: only
// where their scratch lives changes, so results are bit for bit the same.
#pragma once

namespace qe_platform {

class BlasThreadBufferScope {
 public:
  BlasThreadBufferScope();
  ~BlasThreadBufferScope();
  BlasThreadBufferScope(const BlasThreadBufferScope&) = delete;
  BlasThreadBufferScope& operator=(const BlasThreadBufferScope&) = delete;
};

// For tests: the number of the calling thread's buffer requests served from
// its own buffers so far, and the number of thread buffers mapped in the
// process now.
unsigned long BlasThreadBufferRequests();
int BlasThreadBufferMappings();

}  // namespace qe_platform
