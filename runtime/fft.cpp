#include "qeengine/fft.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "runtime/cancel_flag.h"

namespace {

// Refuses what would index outside the array: every length a power of two and
// the number of array elements (2 N, plus the 1-based offset) within size_t.
bool AcceptDimensions(int ndim, const int* dims, size_t* total) {
  if (dims == nullptr) return false;
  size_t n = 1;
  for (int d = 0; d < ndim; ++d) {
    const int length = dims[d];
    if (length < 1 || (length & (length - 1)) != 0) return false;
    if (__builtin_mul_overflow(n, static_cast<size_t>(length), &n)) return false;
  }
  if (n > std::numeric_limits<size_t>::max() / 4) return false;
  *total = n;
  return true;
}

}  // namespace

template <class T>
bool FFTn(T* data, int ndim, const int* dims, int isign, const volatile int32_t* cancel) {
  if (ndim < 1) return true;
  size_t ntot = 0;
  if (!AcceptDimensions(ndim, dims, &ntot)) return false;

  // 1-based positions into the interleaved array, as in the classic
  // multidimensional Danielson-Lanczos formulation: value(i) is the complex
  // number whose real part is at position i.
  auto v = [data](size_t position) -> T& { return data[position - 1]; };
  size_t nprev = 1;
  for (int d = ndim - 1; d >= 0; --d) {
    const size_t n = static_cast<size_t>(dims[d]);
    const size_t nrem = ntot / (n * nprev);
    const size_t ip1 = nprev << 1;
    const size_t ip2 = ip1 * n;
    const size_t ip3 = ip2 * nrem;

    // Bit-reversal reordering.
    size_t i2rev = 1;
    for (size_t i2 = 1; i2 <= ip2; i2 += ip1) {
      if (i2 < i2rev) {
        // The swaps exchange disjoint pairs, so their order does not matter:
        // they run along the contiguous inner offset for locality.
        for (size_t base = i2; base <= ip3; base += ip2) {
          for (size_t i3 = base; i3 <= base + ip1 - 2; i3 += 2) {
            if (qe_ns::IsFlagRaised(cancel)) return false;
            const size_t i3rev = i2rev + i3 - i2;
            T temp = v(i3);
            v(i3) = v(i3rev);
            v(i3rev) = temp;
            temp = v(i3 + 1);
            v(i3 + 1) = v(i3rev + 1);
            v(i3rev + 1) = temp;
          }
        }
      }
      size_t bit = ip2 >> 1;
      while (bit >= ip1 && i2rev > bit) {
        i2rev -= bit;
        bit >>= 1;
      }
      i2rev += bit;
    }

    // Butterflies, with one trigonometric recurrence per stage.
    size_t ifp1 = ip1;
    while (ifp1 < ip2) {
      const size_t ifp2 = ifp1 << 1;
      const double theta = isign * 6.283185307179586 / static_cast<double>(ifp2 / ip1);
      double wtemp = std::sin(0.5 * theta);
      const double wpr = -2.0 * wtemp * wtemp;
      const double wpi = std::sin(theta);
      double wr = 1.0;
      double wi = 0.0;
      for (size_t i3 = 1; i3 <= ifp1; i3 += ip1) {
        const T wrt = static_cast<T>(wr);
        const T wit = static_cast<T>(wi);
        // Within a stage every value takes part in exactly one butterfly and
        // the twiddle depends on i3 only, so visiting the butterflies of one
        // i3 block by block (contiguous offsets innermost) gives bit for bit
        // the results of the classic order, with far better locality.
        for (size_t base = i3; base <= ip3; base += ifp2) {
          for (size_t k1 = base; k1 <= base + ip1 - 2; k1 += 2) {
            if (qe_ns::IsFlagRaised(cancel)) return false;
            const size_t k2 = k1 + ifp1;
            const T tempr = wrt * v(k2) - wit * v(k2 + 1);
            const T tempi = wrt * v(k2 + 1) + wit * v(k2);
            v(k2) = v(k1) - tempr;
            v(k2 + 1) = v(k1 + 1) - tempi;
            v(k1) += tempr;
            v(k1 + 1) += tempi;
          }
        }
        wtemp = wr;
        wr = wr + (wr * wpr - wi * wpi);
        wi = wi + (wi * wpr + wtemp * wpi);
      }
      ifp1 = ifp2;
    }
    nprev *= n;
  }
  return true;
}

template QE_EXPORT bool FFTn<float>(float*, int, const int*, int, const volatile int32_t*);
template QE_EXPORT bool FFTn<double>(double*, int, const int*, int, const volatile int32_t*);
