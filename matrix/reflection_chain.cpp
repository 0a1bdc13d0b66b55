/*
 * Reduces vectors and packed symmetric matrices by a chain of k reflections, each dropping one
 * dimension, so n values become n - k. Build makes the steps in order, setting up each data-driven
 * one on a column the earlier steps have already reduced. Apply runs the steps forward,
 * ApplyReverse runs them backward from n - k values to n, and ApplySymmetric applies them to both
 * sides of a matrix. These calls use buffers held by the chain, so a chain serves one call at a
 * time. The functions after the class cache chains and results per context slot, except for the
 * Direct form.
 */
#include "matrix/reflection_chain.h"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "matrix/memo_forms.h"
#include "runtime/bad_allocation.h"

namespace qe_ns {
namespace {

struct ChainFromSizeTag;
struct ChainFromDataTag;
struct ApplyChainTag;
struct ApplyChainReverseTag;
struct ApplyChainSymmetricTag;

// Element (i, j) of the packed symmetric matrix whose lower rows are `rows`.
template <class T>
T At(T* const* rows, uint32_t i, uint32_t j) {
  return j <= i ? rows[i][j] : rows[j][i];
}

// With p = A v in work: w = (v . p) / 2, q = p - v w, then the leading block
// gets A - v qᵀ - q vᵀ. v(j) gives v's values.
template <class T, class V>
void SubtractRankTwo(T* const* rows, T* p, uint32_t m, V v) {
  // The step drops the last row and column, yet p[m - 1] still counts here: v . p needs all m
  // products, while q and the update need only the first m - 1.
  T vp = 0;
  for (uint32_t j = 0; j < m; ++j) vp += v(j) * p[j];
  const T w = vp * T(0.5);
  for (uint32_t j = 0; j + 1 < m; ++j) p[j] = p[j] - v(j) * w;
  for (uint32_t i = 0; i + 1 < m; ++i) {
    // Only the stored lower triangle is updated. For A = [[2, 1], [1, 3]] and the uniform step of
    // size 2, the one value left is 1.5 = (2 - 1 - 1 + 3) / 2, which is A taken along (1, -1) /
    // sqrt(2).
    for (uint32_t j = 0; j <= i; ++j) rows[i][j] -= v(i) * p[j] + v(j) * p[i];
  }
}

template <class T>
T* NewArray(uint64_t n) {
  // Failure gives null instead of an exception, so callers must test the result. The elements
  // start uninitialised.
  return new (std::nothrow) T[n];
}

}  // namespace

// Prepares I - v vᵀ with v = (c, ..., c, d), which is a reflection because v . v = 2. For m = 4, s
// = 0.5, d² = 1.5 and c² = 0.25 / 1.5 = 1/6, so 3/6 + 1.5 = 2. It sends the unit vector with equal
// entries s to (0, ..., 0, -1). m must be at least 1.
template <class T>
UniformReflectionStep<T>::UniformReflectionStep(uint32_t m) : size(m) {
  const T s = std::sqrt(T(1) / static_cast<T>(m));
  d = std::sqrt(s + T(1));
  c = s * (T(1) / d);
}

// Computes x - v (v . x) without storing v, and leaves out entry m - 1, which would hold minus the
// component of x along the constant direction. A constant x therefore gives zeros, up to rounding:
// for four ones, t = (d + 3c) c = 0.5 + 0.5 = 1.
template <class T>
void UniformReflectionStep<T>::Forward(T* out, const T* x) const {
  const uint32_t m = size;
  T sum = 0;
  for (uint32_t j = 0; j + 1 < m; ++j) sum += x[j];
  const T t = (x[m - 1] * d + c * sum) * c;
  for (uint32_t j = 0; j + 1 < m; ++j) out[j] = x[j] - t;
}

// Takes m - 1 values and writes m, treating the absent last input as 0. A reflection is its own
// inverse, so this undoes Forward except for the dropped component, and the output sums to zero up
// to rounding: for m = 2, x = (1) gives about (0.707, -0.707).
template <class T>
void UniformReflectionStep<T>::Reverse(T* out, const T* x) const {
  const uint32_t m = size;
  T sum = 0;
  for (uint32_t j = 0; j + 1 < m; ++j) sum += x[j];
  const T g = c * sum;
  out[m - 1] = -(d * g);
  for (uint32_t j = 0; j + 1 < m; ++j) out[j] = x[j] - c * g;
}

template <class T>
void UniformReflectionStep<T>::ReduceSymmetric(T* const* rows, T* work) const {
  const uint32_t m = size;
  // p = A v from the row sums of the first m - 1 columns and the last one.
  for (uint32_t i = 0; i < m; ++i) {
    T rowSum = 0;
    // The first m - 1 entries of v are all c, so the row is summed first and multiplied by c once.
    for (uint32_t j = 0; j + 1 < m; ++j) rowSum += At(rows, i, j);
    work[i] = c * rowSum + d * At(rows, i, m - 1);
  }
  SubtractRankTwo(rows, work, m, [this, m](uint32_t j) { return j + 1 < m ? c : d; });
}

template <class T>
VectorReflectionStep<T>::~VectorReflectionStep() {
  delete[] vector;
}

// u must have unit length, since v . v = 2 holds only then and nothing here normalises it. The
// buffer is replaced only when m exceeds its capacity; if that allocation fails, the old buffer
// stays and the result is false.
template <class T>
bool VectorReflectionStep<T>::SetUp(const T* u, uint32_t m) {
  if (capacity < m) {
    T* grown = NewArray<T>(m);
    if (grown == nullptr) return false;
    delete[] vector;
    vector = grown;
    capacity = m;
  }
  const T last = u[m - 1];
  T a;
  T sign;
  // The sign follows the last entry, so a² = 1 + |last| is at least 1: no cancellation, and no
  // division by a small number. For u = (0.6, 0.8), a² = 1.8 and v is about (0.447, 1.342), with
  // squares 0.2 + 1.8 = 2. For u = (0.6, -0.8) only the first entry of v changes sign.
  if (last < 0) {
    a = std::sqrt(T(1) - last);
    sign = T(-1);
  } else {
    a = std::sqrt(T(1) + last);
    sign = T(1);
  }
  for (uint32_t j = 0; j + 1 < m; ++j) vector[j] = u[j] * (sign / a);
  vector[m - 1] = a;
  size = m;
  return true;
}

template <class T>
void VectorReflectionStep<T>::Forward(T* out, const T* x) const {
  const uint32_t m = size;
  T sum = 0;
  // The sum includes the last entry although no output is written for it. Applied to the u given
  // to SetUp, the outputs are zero up to rounding, which is how a column's direction is removed.
  for (uint32_t j = 0; j < m; ++j) sum += vector[j] * x[j];
  for (uint32_t j = 0; j + 1 < m; ++j) out[j] = x[j] - vector[j] * sum;
}

template <class T>
void VectorReflectionStep<T>::Reverse(T* out, const T* x) const {
  const uint32_t m = size;
  T sum = 0;
  // The sum stops before m - 1 because x has only m - 1 values here; the absent one counts as 0.
  for (uint32_t j = 0; j + 1 < m; ++j) sum += vector[j] * x[j];
  for (uint32_t j = 0; j + 1 < m; ++j) out[j] = x[j] - vector[j] * sum;
  out[m - 1] = -(vector[m - 1] * sum);
}

template <class T>
void VectorReflectionStep<T>::ReduceSymmetric(T* const* rows, T* work) const {
  const uint32_t m = size;
  // The whole product A v is formed before any row changes, since each entry of it reads the
  // unmodified matrix. work needs room for m values.
  for (uint32_t i = 0; i < m; ++i) {
    T p = 0;
    for (uint32_t j = 0; j < m; ++j) p += At(rows, i, j) * vector[j];
    work[i] = p;
  }
  SubtractRankTwo(rows, work, m, [this](uint32_t j) { return vector[j]; });
}

// Also handles a chain whose Build stopped midway: stepArrayLength is set only once the step array
// exists, and steps not yet made are null. Clearing the pointers lets Release or Build run again
// without deleting anything twice.
template <class T>
void ReflectionChain<T>::Release() {
  for (uint32_t i = 0; i < stepArrayLength; ++i) delete steps[i];
  delete[] steps;
  delete[] work[0];
  delete[] work[1];
  delete[] rowPointers;
  delete[] tailRows;
  steps = nullptr;
  work[0] = work[1] = nullptr;
  rowPointers = nullptr;
  tailRows = nullptr;
  inputSize = stepCount = outputSize = stepArrayLength = 0;
}

// Returns 0, or 2 when an allocation fails; a bad k throws before the chain is touched. Null rows
// asks for uniform steps. Otherwise the k columns must be orthonormal: the earlier steps then drop
// only zero components of column i, so it still has the unit length SetUp needs.
template <class T>
int ReflectionChain<T>::Build(ReflectionChain& chain, uint32_t n, uint32_t k, const T* const* rows) {
  if (k == 0 || k > n) throw std::invalid_argument("Wrong sizes");
  chain.Release();
  chain.inputSize = n;
  chain.stepCount = k;
  // The trailing parentheses set the pointers to null, which Release relies on after a partial
  // build.
  chain.steps = new (std::nothrow) ReflectionStep<T>*[k]();
  if (chain.steps == nullptr) return 2;
  chain.stepArrayLength = k;
  chain.work[0] = NewArray<T>(n);
  chain.work[1] = NewArray<T>(n);
  if (chain.work[0] == nullptr || chain.work[1] == nullptr) return 2;
  chain.outputSize = n;
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t m = chain.outputSize;
    if (rows == nullptr) {
      chain.steps[i] = new (std::nothrow) UniformReflectionStep<T>(m);
      if (chain.steps[i] == nullptr) return 2;
    } else {
      // Column i reduced by the steps before it: m values left.
      for (uint32_t r = 0; r < n; ++r) chain.work[0][r] = rows[r][i];
      int from = 0;
      // The two buffers swap roles at each step. Step s turns n - s values into n - s - 1, so
      // after i steps n - i = m remain.
      for (uint32_t s = 0; s < i; ++s) {
        chain.steps[s]->Forward(chain.work[1 - from], chain.work[from]);
        from = 1 - from;
      }
      auto* step = new (std::nothrow) VectorReflectionStep<T>();
      if (step == nullptr) return 2;
      chain.steps[i] = step;
      if (!step->SetUp(chain.work[from], m)) return 2;
    }
    // During the loop outputSize is the size the next step works on; it ends at n - k.
    chain.outputSize -= 1;
  }
  chain.rowPointers = new (std::nothrow) T*[n];
  if (chain.rowPointers == nullptr) return 2;
  // Room for packed rows n - k to n - 1, where row j has j + 1 values. For n = 5 and k = 2 that is
  // 2 * (10 - 2 + 1) / 2 = 9 = 4 + 5. The 64-bit factors keep the product from wrapping.
  chain.tailRows = NewArray<T>(uint64_t{k} * (2 * uint64_t{n} - k + 1) / 2);
  if (chain.tailRows == nullptr) return 2;
  T* row = chain.tailRows;
  // Only the last k row pointers are fixed here; ApplySymmetric sets the first n - k on each call.
  for (uint32_t j = n - k; j < n; ++j) {
    chain.rowPointers[j] = row;
    row += j + 1;
  }
  return 0;
}

template <class T>
void ReflectionChain<T>::Apply(ReflectionChain& chain, T* out, const T* in) {
  const uint32_t k = chain.stepCount;
  const T* from = in;
  int next = 1;
  // Results between steps alternate between the two work buffers, and only the last step writes to
  // out, which thus needs just outputSize values. With k = 1 the loop does not run and in goes
  // straight to out.
  for (uint32_t i = 0; i + 1 < k; ++i) {
    chain.steps[i]->Forward(chain.work[next], from);
    from = chain.work[next];
    next = 1 - next;
  }
  chain.steps[k - 1]->Forward(out, from);
}

template <class T>
void ReflectionChain<T>::ApplyReverse(ReflectionChain& chain, T* out, const T* in)
  requires std::is_same_v<T, double>
{
  const uint32_t k = chain.stepCount;
  const T* from = in;
  int next = 1;
  // Step 0 is kept out of the loop so that it can write to out, and so that the unsigned index
  // never has to pass below 0. The steps run last to first, each adding one value.
  for (uint32_t i = k - 1; i >= 1; --i) {
    chain.steps[i]->Reverse(chain.work[next], from);
    from = chain.work[next];
    next = 1 - next;
  }
  chain.steps[0]->Reverse(out, from);
}

template <class T>
void ReflectionChain<T>::ApplySymmetric(ReflectionChain& chain, T* const* outRows, const T* const* inRows) {
  const uint32_t n = chain.inputSize;
  const uint32_t k = chain.stepCount;
  // The n - k rows that survive lie directly in the caller's result; the k rows that will be
  // dropped lie in the chain's scratch rows.
  for (uint32_t j = 0; j + k < n; ++j) chain.rowPointers[j] = outRows[j];
  // The steps reduce in place, so they work on a copy and the input matrix is left unchanged.
  for (uint32_t j = 0; j < n; ++j) std::memcpy(chain.rowPointers[j], inRows[j], (size_t{j} + 1) * sizeof(T));
  // Each step shrinks the live block by its last row, so after k steps the result is in outRows
  // and the scratch rows hold leftovers.
  for (uint32_t i = 0; i < k; ++i) chain.steps[i]->ReduceSymmetric(chain.rowPointers, chain.work[0]);
}

template class UniformReflectionStep<float>;
template class UniformReflectionStep<double>;
template class VectorReflectionStep<float>;
template class VectorReflectionStep<double>;
template class ReflectionChain<float>;
template class ReflectionChain<double>;

namespace {

// A chain that cannot be built completely is never cached: the failure
// leaves as BadAllocation and the fresh node is released with it.
template <class T>
void BuildOrThrow(ReflectionChain<T>& chain, uint32_t n, uint32_t k, const T* const* rows) {
  if (ReflectionChain<T>::Build(chain, n, k, rows) != 0) throw BadAllocation();
}

// Treats the start of the payload's block as its table of row pointers. The cast drops const, but
// input tables are passed on to const T* const* parameters, so inputs stay read-only.
template <class P>
auto RowTable(const P& payload) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(payload.Values())>>;
  return static_cast<T* const*>(const_cast<void*>(payload.Block()));
}

void CheckSize(uint32_t size, uint32_t wanted) {
  if (size != wanted) throw std::invalid_argument("Wrong sizes");
}

// Shared by the cached and the Direct form, so both reject a wrong length in the same way and
// compute the same values.
template <class T>
void ForwardInto(AlignedVector<T>& r, ReflectionChain<T>& chain, const AlignedVector<T>& x) {
  CheckSize(x.Size(), chain.inputSize);
  r.Resize(chain.outputSize);
  ReflectionChain<T>::Apply(chain, r.Data(), x.Data());
}

}  // namespace

namespace MatrixOperationCache {

template <class T>
void ReflectionChainFromSize(SharedMatrix& out, uint32_t n, ContextSlot& slot) {
  using Memo = MemoOf<ChainFromSizeTag, T, MemoKey<Int32Field>, HandleResult, 0>;
  // With no operands the entry hangs in no dependants list, so no operand's death erases it: it
  // stays until it is erased by key or the table is cleared. The cast keeps distinct n distinct. n
  // = 0 fails in Build, as k = 1 exceeds it.
  MemoNode<Memo, ReflectionChain<T>>(out, slot, MakeKey(Param(static_cast<int32_t>(n))), {},
                                     [&](ReflectionChain<T>& chain) { BuildOrThrow<T>(chain, n, 1, nullptr); });
}

template <class T>
void ReflectionChainFromData(SharedMatrix& out, const SharedMatrix& data, ContextSlot& slot) {
  using Memo = MemoOf<ChainFromDataTag, T, MemoKey<OperandField>, HandleResult, 1>;
  MemoNode<Memo, ReflectionChain<T>>(out, slot, MakeKey(Operand(data)), {&data}, [&](ReflectionChain<T>& chain) {
    const AlignedMatrix<T>& m = data.Matrix<T>();
    // Rows give the vector length and columns the number of steps, so data with no columns, or
    // more columns than rows, throws "Wrong sizes" and nothing is cached.
    BuildOrThrow<T>(chain, m.Rows(), m.Cols(), RowTable(m));
  });
}

template <class T>
void ApplyReflectionChain(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<ApplyChainTag, T, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(chain), Operand(x)), {&chain, &x},
                                   [&](AlignedVector<T>& r) {
                                     ForwardInto(r, chain.Get<ReflectionChain<T>>(), x.Vector<T>());
                                   });
}

template <class T>
void ApplyReflectionChainReverse(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& y,
                                 ContextSlot& slot) {
  using Memo = MemoOf<ApplyChainReverseTag, T, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(chain), Operand(y)), {&chain, &y},
                                   [&](AlignedVector<T>& r) {
                                     ReflectionChain<T>& c = chain.Get<ReflectionChain<T>>();
                                     const AlignedVector<T>& in = y.Vector<T>();
                                     // The sizes trade places compared with the forward form: the
                                     // input has outputSize values and the result inputSize.
                                     CheckSize(in.Size(), c.outputSize);
                                     r.Resize(c.inputSize);
                                     ReflectionChain<T>::ApplyReverse(c, r.Data(), in.Data());
                                   });
}

template <class T>
void ApplyReflectionChainSymmetric(SharedMatrix& out, const SharedMatrix& chain, const SharedMatrix& a,
                                   ContextSlot& slot) {
  using Memo = MemoOf<ApplyChainSymmetricTag, T, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  MemoNode<Memo, PackedSymmetricMatrix<T>>(out, slot, MakeKey(Operand(chain), Operand(a)), {&chain, &a},
                                           [&](PackedSymmetricMatrix<T>& r) {
                                             ReflectionChain<T>& c = chain.Get<ReflectionChain<T>>();
                                             const PackedSymmetricMatrix<T>& in = a.Packed<T>();
                                             CheckSize(in.Order(), c.inputSize);
                                             // The resize comes before RowTable(r), so that the
                                             // table passed on is that of the reduced order.
                                             r.Resize(c.outputSize);
                                             ReflectionChain<T>::ApplySymmetric(c, RowTable(r), RowTable(in));
                                           });
}

template void ReflectionChainFromSize<float>(SharedMatrix&, uint32_t, ContextSlot&);
template void ReflectionChainFromSize<double>(SharedMatrix&, uint32_t, ContextSlot&);
template void ReflectionChainFromData<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ReflectionChainFromData<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ApplyReflectionChain<float>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ApplyReflectionChain<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
// Only double appears here because ApplyReverse does not exist for float.
template void ApplyReflectionChainReverse<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&,
                                                  ContextSlot&);
template void ApplyReflectionChainSymmetric<float>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&,
                                                   ContextSlot&);
template void ApplyReflectionChainSymmetric<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&,
                                                    ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix ReflectionChainFromSize(uint32_t n, ContextSlot& slot) {
  // There is no operand to take a slot from, so the caller supplies it.
  return Wrapped([&](SharedMatrix& out) { MatrixOperationCache::ReflectionChainFromSize<T>(out, n, slot); });
}

template <class T>
SharedMatrix ReflectionChainFromData(const SharedMatrix& data) {
  return Wrapped([&](SharedMatrix& out) { MatrixOperationCache::ReflectionChainFromData<T>(out, data, data.Slot()); });
}

template <class T>
SharedMatrix ApplyReflectionChain(const SharedMatrix& chain, const SharedMatrix& x) {
  // The lookup happens in the chain's slot, not in that of x.
  return Wrapped([&](SharedMatrix& out) { MatrixOperationCache::ApplyReflectionChain<T>(out, chain, x, chain.Slot()); });
}

template <class T>
SharedMatrix ApplyReflectionChainReverse(const SharedMatrix& chain, const SharedMatrix& y) {
  return Wrapped(
      [&](SharedMatrix& out) { MatrixOperationCache::ApplyReflectionChainReverse<T>(out, chain, y, chain.Slot()); });
}

template <class T>
SharedMatrix ApplyReflectionChainSymmetric(const SharedMatrix& chain, const SharedMatrix& a) {
  return Wrapped(
      [&](SharedMatrix& out) { MatrixOperationCache::ApplyReflectionChainSymmetric<T>(out, chain, a, chain.Slot()); });
}

template <class T>
SharedMatrix ApplyReflectionChainDirect(const SharedMatrix& chain, const SharedMatrix& x) {
  // The result is not cached, so each call runs the steps again; the chain itself is still reused.
  return DirectNode<AlignedVector<T>>(chain.Slot(), [&](AlignedVector<T>& r) {
    ForwardInto(r, chain.Get<ReflectionChain<T>>(), x.Vector<T>());
  });
}

template SharedMatrix ReflectionChainFromSize<float>(uint32_t, ContextSlot&);
template SharedMatrix ReflectionChainFromSize<double>(uint32_t, ContextSlot&);
template SharedMatrix ReflectionChainFromData<float>(const SharedMatrix&);
template SharedMatrix ReflectionChainFromData<double>(const SharedMatrix&);
template SharedMatrix ApplyReflectionChain<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChain<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChainReverse<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChainSymmetric<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChainSymmetric<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChainDirect<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ApplyReflectionChainDirect<double>(const SharedMatrix&, const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
