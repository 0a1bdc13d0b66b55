/*
 * Serial loops over aligned vectors that find extremes, reduce to one number or divide element by
 * element. They keep no state and do not call each other. The searches track positions rather than
 * values and read the value back at the end, so index and value always agree.
 */
#include "matrix/element_kernels.h"

#include <stdexcept>

namespace qe_ns {

template <class T>
IndexedValue<T> ArgMin(const AlignedVector<T>& x) {
  if (x.Size() == 0) throw std::invalid_argument("Empty");
  uint32_t best = 0;
  for (uint32_t i = 1; i < x.Size(); ++i) {
    // Strictness keeps the earlier of equal elements: [3, 1, 1] gives index 1.
    if (x[best] > x[i]) best = i;
  }
  return {best, x[best]};
}

template <class T>
IndexedValue<T> ArgMax(const AlignedVector<T>& x) {
  if (x.Size() == 0) throw std::invalid_argument("Empty");
  uint32_t best = 0;
  for (uint32_t i = 1; i < x.Size(); ++i) {
    if (x[i] > x[best]) best = i;
  }
  return {best, x[best]};
}

template <class T>
void MinMax(IndexedValue<T>& lo_out, IndexedValue<T>& hi_out, const AlignedVector<T>& x) {
  const uint32_t n = x.Size();
  if (n == 0) throw std::invalid_argument("Empty");
  uint32_t lo = 0;
  uint32_t hi = 0;
  uint32_t k = 1;
  if (n >= 2) {
    if (x[1] > x[0]) {
      hi = 1;
    } else {
      lo = 1;
    }
    // The first pair seeds lo and hi, then each further pair is ordered first, so only its smaller
    // element is tested against lo and its larger against hi: three comparisons for two elements.
    for (k = 2; k + 1 < n; k += 2) {
      const T a = x[k];
      const T b = x[k + 1];
      if (b > a) {
        if (x[lo] > a) lo = k;
        if (b > x[hi]) hi = k + 1;
      } else {
        if (x[lo] > b) lo = k + 1;
        if (a > x[hi]) hi = k;
      }
    }
  }
  // Takes the element left over when n is odd: for n = 5 the loop handles positions 2 and 3 and
  // leaves k = 4. For n = 1, k equals n and position 0 is both answers.
  if (k < n) {
    const T c = x[k];
    if (x[lo] > c) {
      lo = k;
    } else if (c > x[hi]) {
      hi = k;
    }
  }
  lo_out = {lo, x[lo]};
  hi_out = {hi, x[hi]};
}

template <class T>
T Sum(const AlignedVector<T>& x) {
  T s = 0;
  for (uint32_t i = 0; i < x.Size(); ++i) s = s + x[i];
  return s;
}

template <class T>
T SquaredNorm(const AlignedVector<T>& x) {
  T s = 0;
  for (uint32_t i = 0; i < x.Size(); ++i) s = s + x[i] * x[i];
  return s;
}

template <class T>
void DivideElements(AlignedVector<T>& r, const AlignedVector<T>& a, const AlignedVector<T>& b) {
  if (a.Size() != b.Size()) throw std::invalid_argument("Wrong sizes");
  r.Resize(a.Size());
  // A zero divisor follows IEEE division, so -1 / 0 gives -inf here, unlike the memoised
  // DivideElements.
  for (uint32_t i = 0; i < a.Size(); ++i) r[i] = a[i] / b[i];
}

template IndexedValue<float> ArgMin(const AlignedVector<float>&);
template IndexedValue<double> ArgMin(const AlignedVector<double>&);
template IndexedValue<float> ArgMax(const AlignedVector<float>&);
template IndexedValue<double> ArgMax(const AlignedVector<double>&);
template void MinMax(IndexedValue<double>&, IndexedValue<double>&, const AlignedVector<double>&);
template float Sum(const AlignedVector<float>&);
template double Sum(const AlignedVector<double>&);
template double SquaredNorm(const AlignedVector<double>&);
template void DivideElements(AlignedVector<float>&, const AlignedVector<float>&, const AlignedVector<float>&);

}  // namespace qe_ns
