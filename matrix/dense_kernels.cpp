#include "matrix/dense_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "matrix/element_kernels.h"
#include "matrix/small_symmetric_eigen.h"
#include "matrix/tridiagonal_eigen.h"
#include "platform/blas.h"
#include "runtime/bad_allocation.h"

namespace qe_ns {
namespace {

using qe_platform::BlasTranspose;

// LAPACKE's codes for a failed allocation of its work or transposition space.
constexpr int32_t kLapackWorkMemoryError = -1010;
constexpr int32_t kLapackTransposeMemoryError = -1011;

[[noreturn]] void ThrowProductSizes() { throw std::invalid_argument("IntelMKLMult wrong sizes"); }

// A size as the library's integer.
int32_t ProductSize(uint32_t n) {
  if (n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) ThrowProductSizes();
  return static_cast<int32_t>(n);
}

BlasTranspose Transpose(int32_t flag) { return flag != 0 ? BlasTranspose::kYes : BlasTranspose::kNo; }

template <class T>
void FillZero(T* values, uint64_t count) {
  if (count != 0) std::memset(values, 0, count * sizeof(T));
}

// The largest order the engine's own decomposition takes, for doubles (the
// predictions' decompositions, order ≈10–20). It is faster than the
// library's up to 128 on one thread, but above 64 nothing here needs it. The
// fits decompose floats, and their lattice searches and accept-or-reject
// draws turn a last-bit change into different fitted models (standard
// errors up to 10 % apart): floats keep the library's results.
constexpr uint32_t kOwnEigenMaxOrder = 64;
static_assert(kOwnEigenMaxOrder <= kSmallSymmetricEigenMaxOrder);

// True when every element of the packed lower triangle is finite.
template <class T>
bool AllFinite(const PackedSymmetricMatrix<T>& s) {
  const T* values = s.Values();
  for (uint64_t i = 0; i < s.ElementCount(); ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// A float decomposition with the library's reduction and the engine's copy
// of the library's tridiagonal iteration: the library's bits (the fitted
// models depend on them), its rotations applied in vector registers. False
// (v untouched) for whatever the library would treat apart: non-finite
// elements, a matrix it would rescale (largest element beyond its root
// bounds), an iteration that would rescale or not converge; the library's
// own decomposition then answers.
bool FloatEigenWithOwnIteration(AlignedMatrix<float>& v, AlignedVector<float>& w, const PackedSymmetricMatrix<float>& s) {
  const uint32_t n = s.Order();
  if (!AllFinite(s)) return false;
  float largest = 0.0f;
  const float* values = s.Values();
  for (uint64_t i = 0; i < s.ElementCount(); ++i) largest = std::max(largest, std::fabs(values[i]));
  const float small = std::numeric_limits<float>::min() / std::numeric_limits<float>::epsilon();
  const float lowest = std::sqrt(small);
  const float highest = std::sqrt(1.0f / small);
  if (!(largest >= lowest && largest <= highest)) return false;
  // Column-major, its lower triangle the matrix's.
  std::vector<float> z(size_t{n} * n, 0.0f);
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = j; i < n; ++i) z[size_t{j} * n + i] = s[i][j];
  }
  std::vector<float> e(n);
  const int32_t size = ProductSize(n);
  const int32_t info = qe_platform::LapackTridiagonalReduction(size, z.data(), size, w.Data(), e.data());
  if (info == kLapackWorkMemoryError) throw BadAllocation();
  if (info != 0) return false;
  if (TridiagonalEigenWithVectors(n, w.Data(), e.data(), z.data(), n) != 0) return false;
  for (uint32_t i = 0; i < n; ++i) {
    float* row = v[i];
    for (uint32_t j = 0; j < n; ++j) row[j] = z[size_t{j} * n + i];
  }
  return true;
}

}  // namespace

template <class T>
void IntelMKLMult(AlignedVector<T>& y, const AlignedMatrix<T>& a, int32_t trans, const AlignedVector<T>& x, T alpha) {
  const uint32_t inner = trans != 0 ? a.Rows() : a.Cols();
  const uint32_t outer = trans != 0 ? a.Cols() : a.Rows();
  if (inner != x.Size()) ThrowProductSizes();
  const int32_t m = ProductSize(a.Rows());
  const int32_t n = ProductSize(a.Cols());
  y.Resize(outer);
  if (outer == 0) return;
  if (inner == 0) {
    FillZero(y.Data(), outer);
    return;
  }
  qe_platform::BlasGemv(Transpose(trans), m, n, alpha, a.Values(), n, x.Data(), T{0}, y.Data());
}

template <class T>
void IntelMKLMultMatrix(AlignedMatrix<T>& c, const AlignedMatrix<T>& a, int32_t trans_a, const AlignedMatrix<T>& b,
                        int32_t trans_b, T alpha) {
  const uint32_t rows = trans_a != 0 ? a.Cols() : a.Rows();
  const uint32_t inner = trans_a != 0 ? a.Rows() : a.Cols();
  const uint32_t b_rows = trans_b != 0 ? b.Cols() : b.Rows();
  const uint32_t cols = trans_b != 0 ? b.Rows() : b.Cols();
  if (inner != b_rows) ThrowProductSizes();
  const int32_t m = ProductSize(rows);
  const int32_t n = ProductSize(cols);
  const int32_t k = ProductSize(inner);
  const int32_t lda = ProductSize(a.Cols());
  const int32_t ldb = ProductSize(b.Cols());
  c.Resize(rows, cols);
  if (rows == 0 || cols == 0) return;
  if (inner == 0) {
    FillZero(c.Values(), c.ElementCount());
    return;
  }
  qe_platform::BlasGemm(Transpose(trans_a), Transpose(trans_b), m, n, k, alpha, a.Values(), lda, b.Values(), ldb,
                        T{0}, c.Values(), n);
}

template <class T>
void SymmetricEigen(AlignedMatrix<T>& v, AlignedVector<T>& w, const PackedSymmetricMatrix<T>& s) {
  const uint32_t order = s.Order();
  const int32_t n = ProductSize(order);
  v.Resize(order, order);
  // Only the lower triangle is written: the library reads no other element.
  for (uint32_t i = 0; i < order; ++i) std::memcpy(v[i], s[i], (size_t{i} + 1) * sizeof(T));
  w.Resize(order);
  if (order == 0) return;
  // Small finite matrices take the engine's own routine: faster at these
  // orders and free of the library's process-wide scratch lock, which
  // serialised concurrent predictions. Others (and any NaN or infinity,
  // which the library refuses or reports) keep the library's.
  if (std::is_same_v<T, double> && order <= kOwnEigenMaxOrder && AllFinite(s)) {
    if (SmallSymmetricEigen(order, v.Values(), order, w.Data()) != 0) throw std::invalid_argument("SVD failed");
    return;
  }
  if constexpr (std::is_same_v<T, float>) {
    bool done = false;
    try {
      done = order >= 2 && FloatEigenWithOwnIteration(v, w, s);
    } catch (const std::bad_alloc&) {
      // The library's own shortage reads the same.
      throw BadAllocation();
    }
    if (done) return;
  }
  const int32_t info = qe_platform::LapackSymmetricEigen(true, n, v.Values(), n, w.Data());
  if (info == kLapackWorkMemoryError || info == kLapackTransposeMemoryError) throw BadAllocation();
  if (info != 0) throw std::invalid_argument("SVD failed");
}

void SymmetricEigenMany(uint32_t count, AlignedMatrix<double>* const* v, AlignedVector<double>* const* w,
                        const PackedSymmetricMatrix<double>* const* s) {
  // The jobs are made in groups of this many, on the stack.
  constexpr uint32_t kGroup = 32;
  SmallSymmetricEigenJob<double> jobs[kGroup];
  int32_t codes[kGroup];
  bool refused = false;
  for (uint32_t first = 0; first < count; first += kGroup) {
    const uint32_t end = std::min(count, first + kGroup);
    uint32_t own = 0;
    for (uint32_t i = first; i < end; ++i) {
      const uint32_t order = s[i]->Order();
      if (order == 0 || order > kOwnEigenMaxOrder || !AllFinite(*s[i])) {
        SymmetricEigen(*v[i], *w[i], *s[i]);
        continue;
      }
      // As SymmetricEigen copies before its own routine.
      v[i]->Resize(order, order);
      for (uint32_t r = 0; r < order; ++r) std::memcpy((*v[i])[r], (*s[i])[r], (size_t{r} + 1) * sizeof(double));
      w[i]->Resize(order);
      jobs[own++] = {order, v[i]->Values(), order, w[i]->Data()};
    }
    SmallSymmetricEigenMany(own, jobs, codes);
    for (uint32_t j = 0; j < own; ++j) refused = refused || codes[j] != 0;
  }
  if (refused) throw std::invalid_argument("SVD failed");
}

template <class T>
void SolveSymmetricPositive(AlignedVector<T>& x, uint8_t& ok, const PackedSymmetricMatrix<T>& s,
                            const AlignedVector<T>& b, T limit) {
  const uint32_t n = b.Size();
  if (n == 0 || s.Order() != n) throw std::invalid_argument("wrong size");
  // Ordered comparisons: a NaN pivot or eigenvalue passes and reaches x.
  if (n == 1) {
    const T pivot = s[0][0];
    if (T{0} >= pivot) {
      ok = 0;
      return;
    }
    ok = 1;
    x.Assign(1, b.Data());
    x[0] = x[0] / pivot;
    return;
  }
  AlignedMatrix<T> v;
  AlignedVector<T> w;
  SymmetricEigen(v, w, s);
  const T smallest = ArgMin(w).value;
  const T largest = ArgMax(w).value;
  if (T{0} >= smallest || largest >= smallest * limit) {
    ok = 0;
    return;
  }
  ok = 1;
  // x = V diag(1/w) Vᵀ b.
  AlignedVector<T> y;
  AlignedVector<T> z;
  IntelMKLMult(y, v, 1, b, T{1});
  DivideElements(z, y, w);
  IntelMKLMult(x, v, 0, z, T{1});
}

template <class T>
void RowGramMatrix(PackedSymmetricMatrix<T>& g, const AlignedMatrix<T>& x) {
  const uint32_t rows = x.Rows();
  const uint32_t cols = x.Cols();
  g.Resize(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      // One accumulator, in ascending k.
      T sum = 0;
      for (uint32_t k = 0; k < cols; ++k) sum += x[i][k] * x[j][k];
      g[i][j] = sum;
    }
  }
}

template <class T>
void GramMatrix(PackedSymmetricMatrix<T>& g, const AlignedMatrix<T>& x) {
  const uint32_t cols = x.Cols();
  g.Resize(cols);
  if (cols == 0) return;  // rows without values have no row pointers
  FillZero(g.Values(), g.ElementCount());
  for (uint32_t r = 0; r < x.Rows(); ++r) {
    const T* row = x[r];
    for (uint32_t j = 0; j < cols; ++j) {
      T* out = g[j];
      for (uint32_t k = 0; k <= j; ++k) out[k] += row[k] * row[j];
    }
  }
}

template void IntelMKLMult(AlignedVector<float>&, const AlignedMatrix<float>&, int32_t, const AlignedVector<float>&,
                           float);
template void IntelMKLMult(AlignedVector<double>&, const AlignedMatrix<double>&, int32_t,
                           const AlignedVector<double>&, double);
template void IntelMKLMultMatrix(AlignedMatrix<float>&, const AlignedMatrix<float>&, int32_t,
                                 const AlignedMatrix<float>&, int32_t, float);
template void IntelMKLMultMatrix(AlignedMatrix<double>&, const AlignedMatrix<double>&, int32_t,
                                 const AlignedMatrix<double>&, int32_t, double);
template void SymmetricEigen(AlignedMatrix<float>&, AlignedVector<float>&, const PackedSymmetricMatrix<float>&);
template void SymmetricEigen(AlignedMatrix<double>&, AlignedVector<double>&, const PackedSymmetricMatrix<double>&);
template void SolveSymmetricPositive(AlignedVector<float>&, uint8_t&, const PackedSymmetricMatrix<float>&,
                                     const AlignedVector<float>&, float);
template void RowGramMatrix(PackedSymmetricMatrix<float>&, const AlignedMatrix<float>&);
template void GramMatrix(PackedSymmetricMatrix<float>&, const AlignedMatrix<float>&);
template void GramMatrix(PackedSymmetricMatrix<double>&, const AlignedMatrix<double>&);

}  // namespace qe_ns
