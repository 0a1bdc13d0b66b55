// The steps every element-wise, reduction and model operation shares around
// its kernel, so that each operation reads as its key and its kernel:
//  - MemoNode: the memoised form with a node result; on a miss a new node of
//    the result payload is made in the slot and the kernel fills it;
//  - MemoValue: the memoised form with a plain value stored in the entry;
//  - DirectNode: a new node in the slot on every call, nothing cached.
// Plus the shape helpers of the kernels: the stored values of a payload as
// one run, and sizing a result like its operand.
//
// The memo tables of an operation are named by a tag type, one per operation
// and precision (MemoOf<Tag, T, ...>). A kernel that throws leaves the table
// as it was and releases the node it was filling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/key_hash.h"
#include "matrix/memoised_operation.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

template <class V>
struct ValueResult {
  V value{};
};

// The tables of operation Tag at element type T.
template <class Tag, class T, class KeyT, class ResultsT, size_t kOperands>
using MemoOf = MemoisedOperation<std::pair<Tag, T>, KeyT, ResultsT, kOperands>;

template <class Memo, class Payload, class Kernel>
void MemoNode(SharedMatrix& out, ContextSlot& slot, const typename Memo::Key& key,
              const typename Memo::Operands& operands, Kernel&& kernel) {
  // Copied out before `out` lets go of what it held, which may be an operand.
  HandleResult r = Memo::Run(slot, key, operands, [&](HandleResult& fresh) {
    fresh.value.template CreateNode<Payload>(slot);
    kernel(fresh.value.template Get<Payload>());
  });
  out = std::move(r.value);
}

template <class Memo, class Kernel>
auto MemoValue(ContextSlot& slot, const typename Memo::Key& key, const typename Memo::Operands& operands,
               Kernel&& kernel) {
  return Memo::Run(slot, key, operands, [&](typename Memo::Results& fresh) { fresh.value = kernel(); }).value;
}

template <class Payload, class Kernel>
SharedMatrix DirectNode(ContextSlot& slot, Kernel&& kernel) {
  SharedMatrix out;
  out.CreateNode<Payload>(slot);
  kernel(out.Get<Payload>());
  return out;
}

// A wrapper's shape: an empty handle that the memoised call fills; if the
// call throws, the handle is released with the exception.
template <class Call>
SharedMatrix Wrapped(Call&& call) {
  SharedMatrix out;
  call(out);
  return out;
}

// The stored values of a payload as one run (a packed matrix's lower
// triangle row by row).
template <class T>
uint64_t StoredCount(const AlignedVector<T>& v) { return v.Size(); }
template <class T>
uint64_t StoredCount(const AlignedMatrix<T>& m) { return m.ElementCount(); }
template <class T>
uint64_t StoredCount(const PackedSymmetricMatrix<T>& p) { return p.ElementCount(); }
template <class T>
T* Stored(AlignedVector<T>& v) { return v.Data(); }
template <class T>
const T* Stored(const AlignedVector<T>& v) { return v.Data(); }
template <class T>
T* Stored(AlignedMatrix<T>& m) { return m.Values(); }
template <class T>
const T* Stored(const AlignedMatrix<T>& m) { return m.Values(); }
template <class T>
T* Stored(PackedSymmetricMatrix<T>& p) { return p.Values(); }
template <class T>
const T* Stored(const PackedSymmetricMatrix<T>& p) { return p.Values(); }

// Sizes r to x's length, rows and columns, or order.
template <class R, class X>
void SizeLike(AlignedVector<R>& r, const AlignedVector<X>& x) { r.Resize(x.Size()); }
template <class R, class X>
void SizeLike(AlignedMatrix<R>& r, const AlignedMatrix<X>& x) { r.Resize(x.Rows(), x.Cols()); }
template <class R, class X>
void SizeLike(PackedSymmetricMatrix<R>& r, const PackedSymmetricMatrix<X>& x) { r.Resize(x.Order()); }

template <class X, class Y>
bool SameShape(const AlignedVector<X>& a, const AlignedVector<Y>& b) { return a.Size() == b.Size(); }
template <class X, class Y>
bool SameShape(const PackedSymmetricMatrix<X>& a, const PackedSymmetricMatrix<Y>& b) { return a.Order() == b.Order(); }

// r[i] = f(x[i]) over the stored values, r sized like x.
template <class R, class X, class F>
void MapInto(R& r, const X& x, F&& f) {
  SizeLike(r, x);
  const uint64_t n = StoredCount(x);
  auto* out = Stored(r);
  const auto* in = Stored(x);
  for (uint64_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// r[i] = f(a[i], b[i]), r sized like a; the shapes are checked first.
template <class R, class A, class B, class F>
void ZipInto(R& r, const A& a, const B& b, F&& f) {
  if (!SameShape(a, b)) throw std::invalid_argument("Wrong sizes");
  SizeLike(r, a);
  const uint64_t n = StoredCount(a);
  auto* out = Stored(r);
  const auto* x = Stored(a);
  const auto* y = Stored(b);
  for (uint64_t i = 0; i < n; ++i) out[i] = f(x[i], y[i]);
}

}  // namespace qe_ns
