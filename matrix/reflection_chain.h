// Chains of Householder reflections that reduce vectors and symmetric
// matrices to the subspace orthogonal to a few trend directions, so that the
// trend drops out of the likelihood.
//
// Step i of a chain of k steps reflects its m = n - i values so that one
// trend direction lands on the last axis, then drops that value. Forward
// maps n values to n - k (Q x), reverse maps n - k values back into the
// n-dimensional subspace (Qᵀ y), two-sided maps an n × n packed symmetric A
// to Q A Qᵀ. A step holds H = I - v vᵀ (|v|² = 2) and never forms a matrix:
// a uniform step (the all-ones direction) needs two coefficients, a vector
// step stores v. The chain allocates its work arrays once at build, so an
// application allocates only its result; its work arrays are shared, which
// is safe because a chain belongs to one slot.
//
// Build allocates with nothrow new and returns 2 on the first failure (the
// steps made so far are kept). The memoised builds turn that 2 into
// BadAllocation, so no partial chain is ever cached. Callers keep
// 1 <= k <= n and orthonormal data columns; a build with k outside that
// range, or a memoised application to a value of the wrong size, throws
// "Wrong sizes" (std::invalid_argument).
#pragma once

#include <cstdint>
#include <type_traits>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

template <class T>
class ReflectionStep {
 public:
  ReflectionStep() = default;
  ReflectionStep(const ReflectionStep&) = delete;
  ReflectionStep& operator=(const ReflectionStep&) = delete;
  virtual ~ReflectionStep() = default;

  // out (m - 1) = the first m - 1 values of H in (m).
  virtual void Forward(T* out, const T* in) const = 0;
  // out (m) = H (in (m - 1), 0).
  virtual void Reverse(T* out, const T* in) const = 0;
  // The leading (m - 1) × (m - 1) block of the packed lower triangle whose
  // rows are `rows` becomes that of H A H; row m - 1 is left stale. work
  // holds m values.
  virtual void ReduceSymmetric(T* const* rows, T* work) const = 0;
};

// v = (c, ..., c, d): s = sqrt(1/m), d = sqrt(s + 1), c = s (1/d).
template <class T>
class UniformReflectionStep final : public ReflectionStep<T> {
 public:
  explicit UniformReflectionStep(uint32_t m);

  void Forward(T* out, const T* in) const override;
  void Reverse(T* out, const T* in) const override;
  void ReduceSymmetric(T* const* rows, T* work) const override;

  uint32_t size;
  T c;
  T d;
};

// v from a unit vector u, so that H u = -e_last (u's last value >= 0) or
// +e_last (negative).
template <class T>
class VectorReflectionStep final : public ReflectionStep<T> {
 public:
  VectorReflectionStep() = default;
  ~VectorReflectionStep() override;

  // Sets v from u (m values), reallocating only when the capacity is below
  // m; false when the vector cannot be allocated.
  bool SetUp(const T* u, uint32_t m);

  void Forward(T* out, const T* in) const override;
  void Reverse(T* out, const T* in) const override;
  void ReduceSymmetric(T* const* rows, T* work) const override;

  uint32_t capacity = 0;
  uint32_t size = 0;
  T* vector = nullptr;
};

template <class T>
class ReflectionChain {
 public:
  ReflectionChain() = default;
  ReflectionChain(const ReflectionChain&) = delete;
  ReflectionChain& operator=(const ReflectionChain&) = delete;
  ~ReflectionChain() { Release(); }

  // k uniform steps without data; with data (n row pointers of k values),
  // one vector step per column. 0, or 2 when an allocation fails.
  static int Build(ReflectionChain& chain, uint32_t n, uint32_t k, const T* const* rows);
  // out (n - k) = Q in (n).
  static void Apply(ReflectionChain& chain, T* out, const T* in);
  // out (n) = Qᵀ in (n - k).
  static void ApplyReverse(ReflectionChain& chain, T* out, const T* in)
    requires std::is_same_v<T, double>;
  // out rows (n - k) = Q A Qᵀ of the packed rows of A (n).
  static void ApplySymmetric(ReflectionChain& chain, T* const* outRows, const T* const* inRows);

  uint32_t inputSize = 0;
  uint32_t stepCount = 0;
  uint32_t outputSize = 0;
  uint32_t stepArrayLength = 0;
  ReflectionStep<T>** steps = nullptr;
  T* work[2] = {nullptr, nullptr};
  T** rowPointers = nullptr;
  T* tailRows = nullptr;

 private:
  void Release();
};

// The engine value that holds a chain: the common node header, the chain,
// and the dependants its applications hang in.
template <>
struct NodeKindOf<ReflectionChain<float>> { static constexpr NodeKind kKind = NodeKind::kChainFloat; };
template <>
struct NodeKindOf<ReflectionChain<double>> { static constexpr NodeKind kKind = NodeKind::kChainDouble; };
template <class T>
using ReflectionChainNode = PayloadNode<ReflectionChain<T>>;

namespace MatrixOperationCache {

// Key (n); stays in the slot's table (no operand).
template <class T>
void ReflectionChainFromSize(SharedMatrix& out, uint32_t n, ContextSlot& slot);
// Key (data); one step per column of the rows × cols matrix.
template <class T>
void ReflectionChainFromData(SharedMatrix& out, const SharedMatrix& data, ContextSlot& slot);
// Key (chain, x); outputSize values.
template <class T>
void ApplyReflectionChain(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& x, ContextSlot& slot);
// Key (chain, y); inputSize values.
template <class T>
void ApplyReflectionChainReverse(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& y,
                                 ContextSlot& slot);
// Key (chain, A); a packed matrix of order outputSize.
template <class T>
void ApplyReflectionChainSymmetric(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& a,
                                   ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix ReflectionChainFromSize(uint32_t n, ContextSlot& slot);
template <class T>
SharedMatrix ReflectionChainFromData(const SharedMatrix& data);
template <class T>
SharedMatrix ApplyReflectionChain(const SharedMatrix& chain, const SharedMatrix& x);
template <class T>
SharedMatrix ApplyReflectionChainReverse(const SharedMatrix& chain, const SharedMatrix& y);
template <class T>
SharedMatrix ApplyReflectionChainSymmetric(const SharedMatrix& chain, const SharedMatrix& a);
// Uncached: a new vector in the chain's slot, which the caller may change.
template <class T>
SharedMatrix ApplyReflectionChainDirect(const SharedMatrix& chain, const SharedMatrix& x);

}  // namespace SharedOps
}  // namespace qe_ns
