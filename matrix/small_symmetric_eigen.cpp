#include "matrix/small_symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "platform/vector_clones.h"

namespace qe_ns {
namespace {

// Matrices whose largest element lies within 2^±kSafeExponent are used as
// they are: every square and sum of squares the steps form then stays far
// from overflow and from the subnormal range. Others are first scaled by a
// power of two (exact), the eigenvalues scaled back at the end.
template <class T>
constexpr int kSafeExponent = sizeof(T) == sizeof(double) ? 200 : 24;

// Multiplies by 2^exponent in two halves, so that no factor overflows even
// for the most extreme exponents.
template <class T>
T TimesPowerOfTwo(T value, int exponent) {
  const int half = exponent / 2;
  return value * std::ldexp(T{1}, half) * std::ldexp(T{1}, exponent - half);
}

template <class T>
class Decomposition {
 public:
  // Where Diagonalise stands between two rotations.
  // kAnswered: a zero matrix, answered by Prepare.
  enum class Phase { kRotating, kConverged, kFailed, kAnswered };

  void Reset(uint32_t n, T* a, uint32_t lda, T* d) {
    n_ = n;
    a_ = a;
    lda_ = lda;
    d_ = d;
    exponent_ = 0;
    negligible_ = 0;
  }

  // Copies the lower triangle into the upper one, scaled by 2^-exponent_
  // when the largest element is out of the safe range. False for a zero
  // matrix (then already answered).
  [[gnu::always_inline]] bool Prepare() {
    T largest = 0;
    for (uint32_t i = 0; i < n_; ++i) {
      const T* row = Row(i);
      for (uint32_t j = 0; j <= i; ++j) largest = std::max(largest, std::fabs(row[j]));
    }
    if (largest == 0) {
      for (uint32_t i = 0; i < n_; ++i) {
        T* row = Row(i);
        std::fill(row, row + n_, T{0});
        row[i] = 1;
        d_[i] = 0;
      }
      return false;
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    exponent_ = std::abs(exponent) > kSafeExponent<T> ? exponent : 0;
    for (uint32_t i = 0; i < n_; ++i) {
      T* row = Row(i);
      for (uint32_t j = 0; j <= i; ++j) {
        const T value = exponent_ != 0 ? TimesPowerOfTwo(row[j], -exponent_) : row[j];
        row[j] = value;
        Row(j)[i] = value;
      }
    }
    // The size below which an off-diagonal element counts as zero whatever
    // its neighbours: far below any rounding error of the steps.
    negligible_ = std::numeric_limits<T>::epsilon() * std::numeric_limits<T>::epsilon() *
                  (exponent_ != 0 ? T{1} : largest);
    return true;
  }

  // A = Q T Qᵀ with T tridiagonal (diagonal d_, off-diagonal e_) and Q the
  // product of reflections H_0 … H_{n-3}. H_k = I - u uᵀ / h_k zeroes row k
  // of the trailing matrix beyond its first off-diagonal element; u is kept
  // in row k right of the diagonal, which the later steps no longer read.
  [[gnu::always_inline]] void Tridiagonalise() {
    for (uint32_t k = 0; k + 2 < n_; ++k) {
      T* u = Row(k);
      d_[k] = u[k];
      const uint32_t b = k + 1;  // the trailing block's first index
      // Scaled by the largest element, so that the sum of squares neither
      // overflows nor loses a small row to underflow.
      T scale = 0;
      for (uint32_t j = b; j < n_; ++j) scale = std::max(scale, std::fabs(u[j]));
      if (scale == 0) {
        e_[k] = 0;
        h_[k] = 0;  // H_k = I
        continue;
      }
      T sigma = 0;
      for (uint32_t j = b; j < n_; ++j) {
        u[j] /= scale;
        sigma += u[j] * u[j];
      }
      // The reflection maps x to alpha·e1; alpha takes the sign opposite to
      // x's first element, so that u's first element is a sum, not a
      // difference.
      const T x0 = u[b];
      const T alpha = x0 >= 0 ? -std::sqrt(sigma) : std::sqrt(sigma);
      const T h = sigma - x0 * alpha;  // uᵀu / 2
      u[b] = x0 - alpha;
      e_[k] = scale * alpha;
      h_[k] = h;
      // B ← H B H = B - u qᵀ - q uᵀ with p = B u / h, q = p - (uᵀp / 2h) u.
      RowDots(b, u, t_);
      T up = 0;
      for (uint32_t i = b; i < n_; ++i) {
        t_[i] /= h;
        up += u[i] * t_[i];
      }
      const T half = up / (h + h);
      for (uint32_t i = b; i < n_; ++i) t_[i] -= half * u[i];
      for (uint32_t i = b; i < n_; ++i) {
        T* row = Row(i);
        const T ui = u[i];
        const T qi = t_[i];
        for (uint32_t j = b; j < n_; ++j) row[j] -= ui * t_[j] + qi * u[j];
      }
    }
    if (n_ >= 2) {
      d_[n_ - 2] = Row(n_ - 2)[n_ - 2];
      e_[n_ - 2] = Row(n_ - 1)[n_ - 2];
    }
    d_[n_ - 1] = Row(n_ - 1)[n_ - 1];
  }

  // Overwrites a with Qᵀ = H_{n-3} … H_0, built from the last reflection
  // back: before H_k is applied, Qᵀ so far differs from I only in the
  // block from k + 2 on, so index k + 1 is set to the identity's and the
  // reflection is applied to the block from k + 1 on from the right.
  [[gnu::always_inline]] void AccumulateReflections() {
    Row(n_ - 1)[n_ - 1] = 1;
    for (uint32_t k = n_ >= 3 ? n_ - 2 : 0; k-- > 0;) {
      const uint32_t b = k + 1;
      ResetToIdentity(b);
      if (h_[k] != 0) {
        const T* u = Row(k);
        const T h = h_[k];
        RowDots(b, u, t_);
        for (uint32_t r = b; r < n_; ++r) {
          T* row = Row(r);
          const T s = t_[r] / h;
          for (uint32_t j = b; j < n_; ++j) row[j] -= s * u[j];
        }
      }
    }
    ResetToIdentity(0);
  }

  // T is diagonalised by implicit QR steps, each on the lowest unreduced
  // block, rotating the rows of a (the eigenvectors as rows); the steps
  // fail when they do not converge within 30 per eigenvalue. Begin, then
  // Rotate until the phase is no longer kRotating, then Finish.
  [[gnu::always_inline]] Phase BeginDiagonalise() {
    limit_ = 30 * n_;
    steps_ = 0;
    m_ = n_ - 1;
    return NextStep();
  }

  // One rotation of the current step, applied to the rows of a too; true
  // when the step is over (NextStep follows).
  [[gnu::always_inline]] bool Rotate() {
    const uint32_t k = k_;
    const T r = Length(x_, z_);
    T c = 1;
    T s = 0;
    if (r != 0) {
      c = x_ / r;
      s = z_ / r;
    }
    if (k > l_) e_[k - 1] = r;
    const T dk = d_[k];
    const T dk1 = d_[k + 1];
    const T ek = e_[k];
    const T cc = c * c;
    const T ss = s * s;
    const T cs2 = T{2} * c * s * ek;
    d_[k] = cc * dk + cs2 + ss * dk1;
    d_[k + 1] = ss * dk - cs2 + cc * dk1;
    e_[k] = c * s * (dk1 - dk) + (cc - ss) * ek;
    if (k + 1 < m_) {
      x_ = e_[k];
      z_ = s * e_[k + 1];
      e_[k + 1] *= c;
    }
    T* p = Row(k);
    T* q = Row(k + 1);
    for (uint32_t j = 0; j < n_; ++j) {
      const T pj = p[j];
      const T qj = q[j];
      p[j] = c * pj + s * qj;
      q[j] = c * qj - s * pj;
    }
    k_ = k + 1;
    return k_ == m_;
  }

  // Sorts after convergence. The code of SmallSymmetricEigen.
  [[gnu::always_inline]] int32_t Finish(Phase phase) {
    if (phase == Phase::kFailed) return 1;
    if (phase == Phase::kConverged) SortAndTranspose();
    return 0;
  }

  // Deflates what has converged and begins the QR step of the lowest
  // unreduced block: the shift is the eigenvalue of the trailing 2 × 2
  // block nearer its last diagonal element (Wilkinson's); the first
  // rotation acts on the first column of T − μI and the following ones
  // chase the bulge it makes down the band.
  [[gnu::always_inline]] Phase NextStep() {
    while (m_ > 0) {
      if (Negligible(m_ - 1)) {
        e_[m_ - 1] = 0;
        --m_;
        continue;
      }
      uint32_t l = m_ - 1;
      while (l > 0 && !Negligible(l - 1)) --l;
      if (l > 0) e_[l - 1] = 0;
      if (++steps_ > limit_) return Phase::kFailed;
      const uint32_t m = m_;
      const T g = (d_[m - 1] - d_[m]) / (e_[m - 1] + e_[m - 1]);
      const T root = Length(g, T{1});
      const T mu = d_[m] - e_[m - 1] / (g + (g >= 0 ? root : -root));
      x_ = d_[l] - mu;
      z_ = e_[l];
      l_ = l;
      k_ = l;
      return Phase::kRotating;
    }
    return Phase::kConverged;
  }

 private:
  T* Row(uint32_t i) const { return a_ + size_t{i} * lda_; }


  // Ascending eigenvalues (scaled back), the eigenvectors moved with them
  // and turned from rows into columns.
  void SortAndTranspose() {
    for (uint32_t i = 0; i + 1 < n_; ++i) {
      uint32_t smallest = i;
      for (uint32_t j = i + 1; j < n_; ++j) {
        if (d_[j] < d_[smallest]) smallest = j;
      }
      if (smallest != i) {
        std::swap(d_[i], d_[smallest]);
        std::swap_ranges(Row(i), Row(i) + n_, Row(smallest));
      }
    }
    for (uint32_t i = 1; i < n_; ++i) {
      T* row = Row(i);
      for (uint32_t j = 0; j < i; ++j) std::swap(row[j], Row(j)[i]);
    }
    if (exponent_ != 0) {
      for (uint32_t i = 0; i < n_; ++i) d_[i] = TimesPowerOfTwo(d_[i], exponent_);
    }
  }

  // dots[i] = Σ_j row_i[j]·u[j] over j ≥ b for every row i ≥ b, each sum
  // from 0 in ascending j; four rows at a time, so that four independent
  // chains of additions share the adder's latency.
  void RowDots(uint32_t b, const T* u, T* dots) const {
    uint32_t i = b;
    for (; i + 4 <= n_; i += 4) {
      const T* r0 = Row(i);
      const T* r1 = Row(i + 1);
      const T* r2 = Row(i + 2);
      const T* r3 = Row(i + 3);
      T s0 = 0;
      T s1 = 0;
      T s2 = 0;
      T s3 = 0;
      for (uint32_t j = b; j < n_; ++j) {
        const T uj = u[j];
        s0 += r0[j] * uj;
        s1 += r1[j] * uj;
        s2 += r2[j] * uj;
        s3 += r3[j] * uj;
      }
      dots[i] = s0;
      dots[i + 1] = s1;
      dots[i + 2] = s2;
      dots[i + 3] = s3;
    }
    for (; i < n_; ++i) {
      const T* row = Row(i);
      T s = 0;
      for (uint32_t j = b; j < n_; ++j) s += row[j] * u[j];
      dots[i] = s;
    }
  }

  // Row and column i of the block from i on become the identity's.
  [[gnu::always_inline]] void ResetToIdentity(uint32_t i) {
    T* row = Row(i);
    row[i] = 1;
    for (uint32_t j = i + 1; j < n_; ++j) {
      row[j] = 0;
      Row(j)[i] = 0;
    }
  }

  [[gnu::always_inline]] bool Negligible(uint32_t i) const {
    const T off = std::fabs(e_[i]);
    return off <= std::numeric_limits<T>::epsilon() * (std::fabs(d_[i]) + std::fabs(d_[i + 1])) ||
           off <= negligible_;
  }

  // The length of (x, z); the plain root unless its squares left the normal
  // range.
  static T Length(T x, T z) {
    const T r = std::sqrt(x * x + z * z);
    if (r > std::sqrt(std::numeric_limits<T>::min()) / std::numeric_limits<T>::epsilon() &&
        r < std::numeric_limits<T>::max()) {
      return r;
    }
    return std::hypot(x, z);
  }

  uint32_t n_ = 0;
  T* a_ = nullptr;
  uint32_t lda_ = 0;
  T* d_ = nullptr;
  int exponent_ = 0;
  T negligible_ = 0;
  // The diagonalisation's state between rotations: the step count and its
  // limit, the block l_..m_ and the rotation k_ with its (x, z).
  uint32_t limit_ = 0;
  uint32_t steps_ = 0;
  uint32_t m_ = 0;
  uint32_t l_ = 0;
  uint32_t k_ = 0;
  T x_ = 0;
  T z_ = 0;
  T e_[kSmallSymmetricEigenMaxOrder];
  T h_[kSmallSymmetricEigenMaxOrder];
  T t_[kSmallSymmetricEigenMaxOrder];
};

// Starts a decomposition up to its first rotation.
template <class T>
[[gnu::always_inline]] inline typename Decomposition<T>::Phase Start(Decomposition<T>& work, uint32_t n, T* a,
                                                                   uint32_t lda, T* w) {
  work.Reset(n, a, lda, w);
  if (!work.Prepare()) return Decomposition<T>::Phase::kAnswered;
  work.Tridiagonalise();
  work.AccumulateReflections();
  return work.BeginDiagonalise();
}

template <class T>
[[gnu::always_inline]] inline int32_t Decompose(uint32_t n, T* a, uint32_t lda, T* w) {
  using Phase = typename Decomposition<T>::Phase;
  Decomposition<T> work;
  Phase phase = Start(work, n, a, lda, w);
  while (phase == Phase::kRotating) {
    if (work.Rotate()) phase = work.NextStep();
  }
  return work.Finish(phase);
}

// Several decompositions side by side. A QR step is a chain of dependent
// roots and divisions, so one decomposition leaves the processor waiting.
// Here the matrices of a group are first reduced one after another (work
// without long chains), then each round of the loop advances every matrix
// of the group still rotating by one rotation, so that their chains
// overlap. Every matrix goes through the single decomposition's operations.
template <class T>
[[gnu::always_inline]] inline void DecomposeLanes(uint32_t count, const SmallSymmetricEigenJob<T>* jobs,
                                                  int32_t* codes) {
  using Phase = typename Decomposition<T>::Phase;
  constexpr uint32_t kGroup = 8;
  Decomposition<T> lanes[kGroup];
  Phase phase[kGroup];
  for (uint32_t first = 0; first < count; first += kGroup) {
    const uint32_t group = std::min(kGroup, count - first);
    uint32_t rotating = 0;
    for (uint32_t i = 0; i < group; ++i) {
      const SmallSymmetricEigenJob<T>& j = jobs[first + i];
      phase[i] = Start(lanes[i], j.n, j.a, j.lda, j.w);
      if (phase[i] == Phase::kRotating) ++rotating;
    }
    while (rotating > 0) {
      for (uint32_t i = 0; i < group; ++i) {
        if (phase[i] != Phase::kRotating || !lanes[i].Rotate()) continue;
        phase[i] = lanes[i].NextStep();
        if (phase[i] != Phase::kRotating) --rotating;
      }
    }
    for (uint32_t i = 0; i < group; ++i) codes[first + i] = lanes[i].Finish(phase[i]);
  }
}

// Built for AVX2 too: the rotations and updates are element-wise products
// and sums in the same order, and the sums over an index stay scalar, so
// both clones give the same bits.
QE_AVX2_CLONES int32_t DecomposeBuilt(uint32_t n, float* a, uint32_t lda, float* w) {
  return Decompose<float>(n, a, lda, w);
}
QE_AVX2_CLONES int32_t DecomposeBuilt(uint32_t n, double* a, uint32_t lda, double* w) {
  return Decompose<double>(n, a, lda, w);
}
QE_AVX2_CLONES void DecomposeLanesBuilt(uint32_t count, const SmallSymmetricEigenJob<float>* jobs, int32_t* codes) {
  DecomposeLanes<float>(count, jobs, codes);
}
QE_AVX2_CLONES void DecomposeLanesBuilt(uint32_t count, const SmallSymmetricEigenJob<double>* jobs, int32_t* codes) {
  DecomposeLanes<double>(count, jobs, codes);
}

}  // namespace

template <class T>
int32_t SmallSymmetricEigen(uint32_t n, T* a, uint32_t lda, T* w) {
  return DecomposeBuilt(n, a, lda, w);
}

template <class T>
void SmallSymmetricEigenMany(uint32_t count, const SmallSymmetricEigenJob<T>* jobs, int32_t* codes) {
  DecomposeLanesBuilt(count, jobs, codes);
}

template int32_t SmallSymmetricEigen(uint32_t, float*, uint32_t, float*);
template int32_t SmallSymmetricEigen(uint32_t, double*, uint32_t, double*);
template void SmallSymmetricEigenMany(uint32_t, const SmallSymmetricEigenJob<float>*, int32_t*);
template void SmallSymmetricEigenMany(uint32_t, const SmallSymmetricEigenJob<double>*, int32_t*);

}  // namespace qe_ns
