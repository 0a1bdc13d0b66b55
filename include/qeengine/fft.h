// In-place fast Fourier transform of a complex array of any number of
// dimensions, in single and double precision.
//
// data holds N = dims[0] * ... * dims[ndim - 1] complex numbers as
// interleaved (real, imaginary) pairs in row-major order, the last dimension
// varying fastest. Along each dimension every line is replaced by
//   X[k] = sum over j < n of x[j] exp(isign * 2 pi i j k / n)   (isign = +1 or -1),
// without scaling: a transform with +1 followed by one with -1 multiplies the
// data by N. The single-precision instance keeps the twiddle recurrence in
// double and does the butterflies in float.
//
// Reentrant; uses O(1) extra memory. The cancel flag (null: not cancellable)
// is only read, before every swap and butterfly.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

// True when the transform is complete (also for ndim < 1, which does
// nothing). False when the cancel flag was seen raised (the data are then
// partly transformed), and false with the data untouched when the dimensions
// are refused: a null dims, a length that is not a power of two (1, 2, 4, ...),
// or a total size that does not fit the address space.
template <class T>
QE_EXPORT bool FFTn(T* data, int ndim, const int* dims, int isign,
                    const volatile int32_t* cancel);

extern template QE_EXPORT bool FFTn<float>(float*, int, const int*, int, const volatile int32_t*);
extern template QE_EXPORT bool FFTn<double>(double*, int, const int*, int,
                                            const volatile int32_t*);
