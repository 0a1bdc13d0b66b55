/*
 * Reduces shared vectors and matrices to scalars or vectors with plain sequential loops and caches
 * the outcomes per context slot. A cached call builds a key from the operand identities, looks it
 * up in the table named by a tag and a precision, and runs the loop only on a miss; a scalar is
 * copied out of the entry, a vector comes back through a handle. The SharedOps wrappers take the
 * slot from an operand and either go through that cache or, in the Direct forms, build a new node
 * on each call.
 */
#include "matrix/reductions.h"

#include <stdexcept>

#include "matrix/dense_kernels.h"
#include "matrix/element_kernels.h"
#include "matrix/memo_forms.h"

namespace qe_ns {
namespace {

// The tags are declared but not defined, since they serve only as template arguments. Sum and
// SquaredNorm have the same key and result types, so with a common tag they would share a table
// and one could return the other's value for the same operand.
struct SumTag;
struct TraceTag;
struct SquaredNormTag;
struct SquaredFrobeniusTag;
struct SquaredFrobeniusSymmetricTag;
struct DotTag;
struct TripleDotTag;
struct WeightedSquareSumTag;
struct ColumnSumsTag;
struct MultiplySymmetricVectorTag;

// A scalar of one operand, keyed by its identity.
template <class Tag, class T, class Kernel>
T OneOperand(const SharedMatrix& x, ContextSlot& slot, Kernel&& kernel) {
  using Memo = MemoOf<Tag, T, MemoKey<OperandField>, ValueResult<T>, 1>;
  // A hit returns the stored number without reading x, so the contents of x must stay fixed once
  // it has served as an operand. Naming x as the operand ties the entry to its node.
  return MemoValue<Memo>(slot, MakeKey(Operand(x)), {&x}, kernel);
}

template <class T>
void ColumnSumsKernel(AlignedVector<T>& y, const AlignedMatrix<T>& m) {
  y.Resize(m.Cols());
  // The totals start from explicit zeros, so a matrix without rows yields one zero per column.
  for (uint32_t j = 0; j < m.Cols(); ++j) y[j] = T{0};
  // Going row by row still adds each column from the top down. For rows (1, 2) and (3, 4), y is
  // (1, 2) after the first row and (4, 6) after the second.
  for (uint32_t i = 0; i < m.Rows(); ++i) {
    const T* row = m[i];
    for (uint32_t j = 0; j < m.Cols(); ++j) y[j] = y[j] + row[j];
  }
}

template <class T>
void MultiplySymmetricVectorKernel(AlignedVector<T>& y, const PackedSymmetricMatrix<T>& a, const AlignedVector<T>& x) {
  const uint32_t n = a.Order();
  if (x.Size() != n) throw std::invalid_argument("Wrong size");
  y.Resize(n);
  // A stored off-diagonal value serves two places of the product: times x[i] it goes to y[j],
  // times x[j] to y[i]. With rows (2) and (1, 3) and x = (1, 2), row 0 sets y[0] = 2; row 1 raises
  // it to 4 and sets y[1] = 3 * 2 + 1 = 7.
  for (uint32_t i = 0; i < n; ++i) {
    const T* row = a[i];
    T s = 0;
    for (uint32_t j = 0; j < i; ++j) {
      // As j < i, y[j] was assigned when row j finished, so y needs no clearing; the rows must
      // therefore run upward.
      y[j] = y[j] + x[i] * row[j];
      s = s + x[j] * row[j];
    }
    y[i] = row[i] * x[i] + s;
  }
}

}  // namespace

namespace MatrixOperationCache {

template <class T>
void Sum(T& result, const SharedMatrix& x, ContextSlot& slot) {
  // The qualified name selects the vector kernel of the enclosing namespace, not this cached form.
  result = OneOperand<SumTag, T>(x, slot, [&] { return qe_ns::Sum(x.Vector<T>()); });
}

template <class T>
void Trace(T& result, const SharedMatrix& a, ContextSlot& slot) {
  result = OneOperand<TraceTag, T>(a, slot, [&] {
    const PackedSymmetricMatrix<T>& p = a.Packed<T>();
    T s = 0;
    // Packed row i ends with its diagonal value, at index i. An order of 0 gives 0.
    for (uint32_t i = 0; i < p.Order(); ++i) s = s + p[i][i];
    return s;
  });
}

template <class T>
void SquaredNorm(T& result, const SharedMatrix& x, ContextSlot& slot) {
  result = OneOperand<SquaredNormTag, T>(x, slot, [&] { return qe_ns::SquaredNorm(x.Vector<T>()); });
}

template <class T>
void SquaredFrobenius(T& result, const SharedMatrix& m, ContextSlot& slot) {
  result = OneOperand<SquaredFrobeniusTag, T>(m, slot, [&] {
    const AlignedMatrix<T>& a = m.Matrix<T>();
    const T* v = a.Values();
    T s = 0;
    // The index is 64-bit because rows times columns can exceed the 32-bit range.
    for (uint64_t i = 0; i < a.ElementCount(); ++i) s = s + v[i] * v[i];
    return s;
  });
}

template <class T>
void SquaredFrobeniusSymmetric(T& result, const SharedMatrix& a, ContextSlot& slot) {
  result = OneOperand<SquaredFrobeniusSymmetricTag, T>(a, slot, [&] {
    const PackedSymmetricMatrix<T>& p = a.Packed<T>();
    T o = 0;
    T d = 0;
    for (uint32_t i = 0; i < p.Order(); ++i) {
      const T* row = p[i];
      for (uint32_t j = 0; j < i; ++j) o = o + row[j] * row[j];
      d = d + row[i] * row[i];
    }
    // Each off-diagonal value is stored once but stands twice in the full matrix. For rows (2) and
    // (1, 3), o = 1 and d = 13, giving 15 = 4 + 1 + 1 + 9.
    return (o + o) + d;
  });
}

template <class T>
void Dot(T& result, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  using Memo = MemoOf<DotTag, T, MemoKey<OperandField, OperandField>, ValueResult<T>, 2>;
  // The key keeps operand order, so swapping a and b makes a second entry. Passing the same handle
  // twice hangs the entry twice in that node's list, through separate links.
  result = MemoValue<Memo>(slot, MakeKey(Operand(a), Operand(b)), {&a, &b}, [&] {
    const AlignedVector<T>& x = a.Vector<T>();
    const AlignedVector<T>& y = b.Vector<T>();
    // The check runs only on a miss. A hit needs none, since a call that threw here recorded
    // nothing.
    if (x.Size() != y.Size()) throw std::invalid_argument("Wrong sizes");
    T s = 0;
    for (uint32_t i = 0; i < x.Size(); ++i) s = s + x[i] * y[i];
    return s;
  });
}

template <class T>
void TripleDot(T& result, const SharedMatrix& a, const SharedMatrix& b, const SharedMatrix& c, ContextSlot& slot) {
  using Memo = MemoOf<TripleDotTag, T, MemoKey<OperandField, OperandField, OperandField>, ValueResult<T>, 3>;
  result = MemoValue<Memo>(slot, MakeKey(Operand(a), Operand(b), Operand(c)), {&a, &b, &c}, [&] {
    const AlignedVector<T>& x = a.Vector<T>();
    const AlignedVector<T>& y = b.Vector<T>();
    const AlignedVector<T>& z = c.Vector<T>();
    if (x.Size() != y.Size() || x.Size() != z.Size()) throw std::invalid_argument("Wrong sizes");
    T s = 0;
    for (uint32_t i = 0; i < x.Size(); ++i) s = s + (x[i] * y[i]) * z[i];
    return s;
  });
}

template <class T>
void WeightedSquareSum(T& result, const SharedMatrix& a, const SharedMatrix& w, ContextSlot& slot) {
  using Memo = MemoOf<WeightedSquareSumTag, T, MemoKey<OperandField, OperandField>, ValueResult<T>, 2>;
  result = MemoValue<Memo>(slot, MakeKey(Operand(a), Operand(w)), {&a, &w}, [&] {
    const AlignedVector<T>& x = a.Vector<T>();
    const AlignedVector<T>& v = w.Vector<T>();
    if (x.Size() != v.Size()) throw std::invalid_argument("Wrong sizes");
    T s = 0;
    // The square is formed before the weight is applied. For a = (1, 2) and w = (3, 4) the sum is
    // 3 + 16 = 19.
    for (uint32_t i = 0; i < x.Size(); ++i) s = s + (x[i] * x[i]) * v[i];
    return s;
  });
}

template <class T>
void ColumnSums(SharedMatrix& out, const SharedMatrix& m, ContextSlot& slot) {
  using Memo = MemoOf<ColumnSumsTag, T, MemoKey<OperandField>, HandleResult, 1>;
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(m)), {&m},
                                   [&](AlignedVector<T>& y) { ColumnSumsKernel(y, m.Matrix<T>()); });
}

template <class T>
void MultiplySymmetricVector(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<MultiplySymmetricVectorTag, T, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(a), Operand(x)), {&a, &x}, [&](AlignedVector<T>& y) {
    MultiplySymmetricVectorKernel(y, a.Packed<T>(), x.Vector<T>());
  });
}

// The template bodies are in this source file, so other files can link only against the precisions
// listed here; a new one needs its own line.
template void Sum(float&, const SharedMatrix&, ContextSlot&);
template void Sum(double&, const SharedMatrix&, ContextSlot&);
template void Trace(float&, const SharedMatrix&, ContextSlot&);
template void SquaredNorm(double&, const SharedMatrix&, ContextSlot&);
template void SquaredFrobenius(double&, const SharedMatrix&, ContextSlot&);
template void SquaredFrobeniusSymmetric(float&, const SharedMatrix&, ContextSlot&);
template void SquaredFrobeniusSymmetric(double&, const SharedMatrix&, ContextSlot&);
template void Dot(double&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void TripleDot(double&, const SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void WeightedSquareSum(double&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ColumnSums<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ColumnSums<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void MultiplySymmetricVector<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
T Sum(const SharedMatrix& x) {
  T s = 0;
  // This uses the same table as the form with an explicit slot, so either call can hit an entry
  // the other made.
  MatrixOperationCache::Sum(s, x, x.Slot());
  return s;
}

template <class T>
SharedMatrix ColumnSums(const SharedMatrix& m) {
  return Wrapped([&](SharedMatrix& o) { MatrixOperationCache::ColumnSums<T>(o, m, m.Slot()); });
}

template <class T>
SharedMatrix MultiplySymmetricVector(const SharedMatrix& a, const SharedMatrix& x) {
  return Wrapped([&](SharedMatrix& o) { MatrixOperationCache::MultiplySymmetricVector<T>(o, a, x, a.Slot()); });
}

template <class T>
SharedMatrix ColumnSumsDirect(const SharedMatrix& m) {
  // The kernel is the one the cached form runs, so both give the same values.
  return DirectNode<AlignedVector<T>>(m.Slot(), [&](AlignedVector<T>& y) { ColumnSumsKernel(y, m.Matrix<T>()); });
}

template <class T>
SharedMatrix MeanDirect(const SharedMatrix& x) {
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& y) {
    const AlignedVector<T>& v = x.Vector<T>();
    const T s = qe_ns::Sum(v);
    y.Resize(1);
    // The sum is completed in T and divided once: (1, 2, 6) gives the one-element vector 9 / 3 =
    // 3.
    y[0] = s / static_cast<T>(v.Size());
  });
}

template <class T>
SharedMatrix RowGramMatrixDirect(const SharedMatrix& x) {
  return DirectNode<PackedSymmetricMatrix<T>>(x.Slot(),
                                              [&](PackedSymmetricMatrix<T>& g) { RowGramMatrix(g, x.Matrix<T>()); });
}

template double Sum<double>(const SharedMatrix&);
template SharedMatrix ColumnSums<float>(const SharedMatrix&);
template SharedMatrix ColumnSums<double>(const SharedMatrix&);
template SharedMatrix MultiplySymmetricVector<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ColumnSumsDirect<double>(const SharedMatrix&);
template SharedMatrix MeanDirect<float>(const SharedMatrix&);
template SharedMatrix RowGramMatrixDirect<float>(const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
