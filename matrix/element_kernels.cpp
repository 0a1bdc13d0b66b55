#include "matrix/element_kernels.h"

#include <stdexcept>

namespace qe_ns {

template <class T>
IndexedValue<T> ArgMin(const AlignedVector<T>& x) {
  if (x.Size() == 0) throw std::invalid_argument("Empty");
  uint32_t best = 0;
  for (uint32_t i = 1; i < x.Size(); ++i) {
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
void DivideElements(AlignedVector<T>& r, const AlignedVector<T>& a, const AlignedVector<T>& b) {
  if (a.Size() != b.Size()) throw std::invalid_argument("Wrong sizes");
  r.Resize(a.Size());
  for (uint32_t i = 0; i < a.Size(); ++i) r[i] = a[i] / b[i];
}

template IndexedValue<float> ArgMin(const AlignedVector<float>&);
template IndexedValue<double> ArgMin(const AlignedVector<double>&);
template IndexedValue<float> ArgMax(const AlignedVector<float>&);
template IndexedValue<double> ArgMax(const AlignedVector<double>&);
template void DivideElements(AlignedVector<float>&, const AlignedVector<float>&, const AlignedVector<float>&);

}  // namespace qe_ns
