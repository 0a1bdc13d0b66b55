/*
 * Produces constant vectors and columns, widened copies, element-wise functions and simple
 * searches of one operand. A form in MatrixOperationCache makes a key from its operand or
 * parameters and passes MemoNode (for a node) or MemoValue (for a plain value) a lambda that does
 * the arithmetic. The forms built on UnaryMap differ only in tag, container types and scalar
 * function. The SharedOps layer supplies an empty handle and returns it filled; SquareDirect alone
 * goes round the tables. The templates are defined here, so the instantiation lists decide which
 * element types can be linked.
 */
#include "matrix/elementwise_unary.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "matrix/memo_forms.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {
namespace {

// Incomplete types that serve only as template arguments, giving each operation a MemoOf type of
// its own. ScalarVector(5) and ConstantVector(1, 5) both form the key (1, 5), so the tag is all
// that tells them apart. A new operation needs a new tag.
struct ScalarVectorTag;
struct ConstantVectorTag;
struct ConstantColumnTag;
struct ToDoubleVectorTag;
struct ToDoubleMatrixTag;
struct VectorAsRowMatrixTag;
struct ReciprocalTag;
struct ReciprocalOrInfTag;
struct AbsTag;
struct SquareTag;
struct SqrtTag;
struct SqrtSymmetricTag;
struct LogTag;
struct AllEqualTag;
struct AllGreaterTag;
struct ArgMaxTag;
struct MinMaxTag;

// Minimum first, maximum second: the order in which MinMax fills it and reads it back.
template <class T>
using ExtremePair = std::pair<IndexedValue<T>, IndexedValue<T>>;

// Every element = value; a value that compares equal to 0 is one fill of
// +0 bytes, so -0 is stored as +0 too.
template <class T>
void Fill(T* values, uint64_t n, T value) {
  // memset must not be given a null pointer even for a length of 0, so an empty result leaves
  // before reaching it.
  if (n == 0) return;
  // NaN compares unequal to 0 and takes the loop below.
  if (value == T{0}) {
    std::memset(values, 0, n * sizeof(T));
    return;
  }
  for (uint64_t i = 0; i < n; ++i) values[i] = value;
}

// The double function of the widened value, rounded once to T.
template <class T>
T RoundedSqrt(T v) { return static_cast<T>(std::sqrt(static_cast<double>(v))); }
// For T = double both casts change nothing. A zero element gives -inf and a negative one NaN;
// neither is treated as a failure.
template <class T>
T RoundedLog(T v) { return static_cast<T>(std::log(static_cast<double>(v))); }

// Key (x); r[i] = f(x[i]), the result of x's shape.
template <class Tag, class In, class Out = In, class F>
void UnaryMap(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, F f) {
  using Memo = MemoOf<Tag, In, MemoKey<OperandField>, HandleResult, 1>;
  // x is passed twice for different reasons: Operand(x) is its identity in the key, while {&x}
  // names the operand whose death erases the entry. The lambda holds x by reference and converts
  // nothing itself; f alone decides how an In element becomes an Out element.
  MemoNode<Memo, Out>(out, slot, MakeKey(Operand(x)), {&x}, [&](Out& r) { MapInto(r, x.Get<In>(), f); });
}

}  // namespace

namespace MatrixOperationCache {

template <class T>
void ScalarVector(SharedMatrix& out, T value, ContextSlot& slot) {
  using Memo = MemoOf<ScalarVectorTag, T, MemoKey<Int32Field, ScalarField<T>>, HandleResult, 0>;
  // The leading 1 in the key is the length and has to agree with the Resize below.
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Param(int32_t{1}), Param(value)), {},
                                   [&](AlignedVector<T>& r) {
                                     r.Resize(1);
                                     Fill(r.Data(), 1, value);
                                   });
}

template <class T>
void ConstantVector(SharedMatrix& out, uint32_t n, T value, ContextSlot& slot) {
  using Memo = MemoOf<ConstantVectorTag, T, MemoKey<Int32Field, ScalarField<T>>, HandleResult, 0>;
  // The cast to int32_t maps different lengths to different keys even above 2^31 - 1, where the
  // value turns negative: n = 4294967295 is keyed as -1. The lambda still uses the unsigned n for
  // the size.
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Param(static_cast<int32_t>(n)), Param(value)), {},
                                   [&](AlignedVector<T>& r) {
                                     r.Resize(n);
                                     Fill(r.Data(), n, value);
                                   });
}

template <class T>
void ConstantColumn(SharedMatrix& out, uint32_t rows, T value, ContextSlot& slot) {
  using Memo = MemoOf<ConstantColumnTag, T, MemoKey<Int32Field, Int32Field, ScalarField<T>>, HandleResult, 0>;
  // Both dimensions are in the key, the column count being the constant 1, and they must match the
  // shape given to Resize. The number of elements to fill is taken from the resized matrix instead
  // of being computed again.
  MemoNode<Memo, AlignedMatrix<T>>(
      out, slot, MakeKey(Param(static_cast<int32_t>(rows)), Param(int32_t{1}), Param(value)), {},
      [&](AlignedMatrix<T>& r) {
        r.Resize(rows, 1);
        Fill(r.Values(), r.ElementCount(), value);
      });
}

void ToDoubleVector(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  // Every float is exactly representable as a double, so no rounding happens here. The braces in
  // double{v} would refuse to compile a narrowing conversion.
  UnaryMap<ToDoubleVectorTag, AlignedVector<float>, AlignedVector<double>>(out, x, slot,
                                                                           [](float v) { return double{v}; });
}

void ToDoubleMatrix(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  UnaryMap<ToDoubleMatrixTag, AlignedMatrix<float>, AlignedMatrix<double>>(out, x, slot,
                                                                           [](float v) { return double{v}; });
}

template <class T>
void VectorAsRowMatrix(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<VectorAsRowMatrixTag, T, MemoKey<OperandField>, HandleResult, 1>;
  // The elements are copied into a matrix node of its own, so the result does not share storage
  // with x. One row of n elements has the same order as the vector, which is why a single block
  // copy is enough.
  MemoNode<Memo, AlignedMatrix<T>>(out, slot, MakeKey(Operand(x)), {&x}, [&](AlignedMatrix<T>& r) {
    const AlignedVector<T>& v = x.Vector<T>();
    r.Resize(1, v.Size());
    // An empty vector gives a 1 × 0 matrix, and the copy is skipped because memcpy needs valid
    // pointers even for 0 bytes.
    if (v.Size() != 0) std::memcpy(r.Values(), v.Data(), size_t{v.Size()} * sizeof(T));
  });
}

template <class T>
void Reciprocal(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  // Zeros are not singled out: +0 gives +inf and -0 gives -inf. Use ReciprocalOrInf where the sign
  // of a zero must not decide the sign of the result.
  UnaryMap<ReciprocalTag, AlignedVector<T>>(out, x, slot, [](T v) { return T{1} / v; });
}

template <class T>
void ReciprocalOrInf(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  // The comparison is true for both zeros, so -0 gives +inf here where Reciprocal gives -inf. NaN
  // fails the comparison and comes out of the division as NaN.
  UnaryMap<ReciprocalOrInfTag, AlignedVector<T>>(
      out, x, slot, [](T v) { return v == T{0} ? std::numeric_limits<T>::infinity() : T{1} / v; });
}

template <class T>
void Abs(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  UnaryMap<AbsTag, AlignedVector<T>>(out, x, slot, [](T v) { return FabsDouble(v); });
}

template <class T>
void Square(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  // The product is formed in T, without the widening that the roots and logarithms use, so a float
  // element of 1e20 gives +inf.
  UnaryMap<SquareTag, AlignedVector<T>>(out, x, slot, [](T v) { return v * v; });
}

template <class T>
void Sqrt(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  UnaryMap<SqrtTag, AlignedVector<T>>(out, x, slot, RoundedSqrt<T>);
}

template <class T>
void SqrtSymmetric(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  // The root is taken of each stored value; this is not the matrix square root. A 3 × 3 operand
  // has 6 stored values, so 6 roots are computed and the result is packed in the same way.
  UnaryMap<SqrtSymmetricTag, PackedSymmetricMatrix<T>>(out, x, slot, RoundedSqrt<T>);
}

template <class T>
void Log(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  UnaryMap<LogTag, AlignedVector<T>>(out, x, slot, RoundedLog<T>);
}

template <class T>
void AllEqual(bool& out, const SharedMatrix& x, T v, ContextSlot& slot) {
  using Memo = MemoOf<AllEqualTag, T, MemoKey<OperandField, ScalarField<T>>, ValueResult<bool>, 1>;
  // out is assigned only after MemoValue has returned, so an exception leaves the caller's value
  // alone. v belongs to the key because the same vector may be tested against several values.
  out = MemoValue<Memo>(slot, MakeKey(Operand(x), Param(v)), {&x}, [&] {
    const AlignedVector<T>& a = x.Vector<T>();
    for (uint32_t i = 0; i < a.Size(); ++i) {
      // Written as a negated equality so that a NaN on either side ends the search with false.
      // With v = 0, an element of -0 still counts as equal.
      if (!(a[i] == v)) return false;
    }
    return true;
  });
}

template <class T>
void AllGreater(bool& out, const SharedMatrix& x, T v, ContextSlot& slot) {
  using Memo = MemoOf<AllGreaterTag, T, MemoKey<OperandField, ScalarField<T>>, ValueResult<bool>, 1>;
  out = MemoValue<Memo>(slot, MakeKey(Operand(x), Param(v)), {&x}, [&] {
    const AlignedVector<T>& a = x.Vector<T>();
    for (uint32_t i = 0; i < a.Size(); ++i) {
      // The test is not the same as !(a[i] > v): with v = 0, the vector {1, NaN} gives true,
      // because 0 >= NaN is false, whereas {1, 0} gives false. An empty vector never enters the
      // loop and gives true.
      if (v >= a[i]) return false;
    }
    return true;
  });
}

template <class T>
void ArgMax(IndexedValue<T>& out, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<ArgMaxTag, T, MemoKey<OperandField>, ValueResult<IndexedValue<T>>, 1>;
  // The qualified name selects the search over the plain vector and not this memoised form of the
  // same name.
  out = MemoValue<Memo>(slot, MakeKey(Operand(x)), {&x}, [&] { return qe_ns::ArgMax(x.Vector<T>()); });
}

template <class T>
void MinMax(IndexedValue<T>& lo, IndexedValue<T>& hi, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<MinMaxTag, T, MemoKey<OperandField>, ValueResult<ExtremePair<T>>, 1>;
  // One search yields both extremes and one entry stores them, so a later request for the same
  // operand needs no second pass. The pair is held in a local, and lo and hi are written only once
  // it is complete; if the search throws, neither changes.
  const ExtremePair<T> both = MemoValue<Memo>(slot, MakeKey(Operand(x)), {&x}, [&] {
    ExtremePair<T> r{};
    qe_ns::MinMax(r.first, r.second, x.Vector<T>());
    return r;
  });
  lo = both.first;
  hi = both.second;
}

// Callers in other source files can link only against the combinations listed here. A new element
// type needs a line in this list and, if it is to be used through a wrapper, one in the SharedOps
// list as well.
template void ScalarVector(SharedMatrix&, float, ContextSlot&);
template void ConstantVector(SharedMatrix&, uint32_t, double, ContextSlot&);
template void ConstantColumn(SharedMatrix&, uint32_t, float, ContextSlot&);
template void ConstantColumn(SharedMatrix&, uint32_t, double, ContextSlot&);
template void VectorAsRowMatrix<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Reciprocal<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Reciprocal<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void ReciprocalOrInf<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Abs<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Square<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Square<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Sqrt<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Sqrt<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void SqrtSymmetric<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void SqrtSymmetric<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Log<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Log<double>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void AllEqual(bool&, const SharedMatrix&, float, ContextSlot&);
template void AllEqual(bool&, const SharedMatrix&, double, ContextSlot&);
template void AllGreater(bool&, const SharedMatrix&, float, ContextSlot&);
template void AllGreater(bool&, const SharedMatrix&, double, ContextSlot&);
template void ArgMax(IndexedValue<float>&, const SharedMatrix&, ContextSlot&);
template void ArgMax(IndexedValue<double>&, const SharedMatrix&, ContextSlot&);
template void MinMax(IndexedValue<double>&, IndexedValue<double>&, const SharedMatrix&, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {
namespace cache = MatrixOperationCache;

template <class T>
SharedMatrix ScalarVector(T value, ContextSlot& slot) {
  // Constants have no operand to take a slot from, which is why the caller supplies it. The double
  // form, not in the list above, is instantiated implicitly through this call.
  return Wrapped([&](SharedMatrix& o) { cache::ScalarVector(o, value, slot); });
}
template <class T>
SharedMatrix ConstantVector(uint32_t n, T value, ContextSlot& slot) {
  return Wrapped([&](SharedMatrix& o) { cache::ConstantVector(o, n, value, slot); });
}
template <class T>
SharedMatrix ConstantColumn(uint32_t rows, T value, ContextSlot& slot) {
  return Wrapped([&](SharedMatrix& o) { cache::ConstantColumn(o, rows, value, slot); });
}
SharedMatrix ToDoubleVector(const SharedMatrix& x) {
  return Wrapped([&](SharedMatrix& o) { cache::ToDoubleVector(o, x, x.Slot()); });
}
SharedMatrix ToDoubleMatrix(const SharedMatrix& x) {
  return Wrapped([&](SharedMatrix& o) { cache::ToDoubleMatrix(o, x, x.Slot()); });
}

// Defines a wrapper with the same name as the cache function it calls. T is written out in the
// call because a SharedMatrix argument gives the compiler nothing to deduce it from, so callers of
// the wrapper must name T too.
#define QE_UNARY_WRAPPER(Name)                                                       \
  template <class T>                                                                 \
  SharedMatrix Name(const SharedMatrix& x) {                                         \
    return Wrapped([&](SharedMatrix& o) { cache::Name<T>(o, x, x.Slot()); });         \
  }
QE_UNARY_WRAPPER(VectorAsRowMatrix)
QE_UNARY_WRAPPER(Reciprocal)
QE_UNARY_WRAPPER(ReciprocalOrInf)
QE_UNARY_WRAPPER(Abs)
QE_UNARY_WRAPPER(Square)
QE_UNARY_WRAPPER(Sqrt)
QE_UNARY_WRAPPER(SqrtSymmetric)
QE_UNARY_WRAPPER(Log)
#undef QE_UNARY_WRAPPER

template <class T>
SharedMatrix SquareDirect(const SharedMatrix& x) {
  // The same arithmetic as Square, but without a key or a table: repeated calls repeat the work,
  // and changing the result cannot alter a stored entry.
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& r) {
    MapInto(r, x.Vector<T>(), [](T v) { return v * v; });
  });
}

template SharedMatrix ScalarVector(float, ContextSlot&);
template SharedMatrix ScalarVector(double, ContextSlot&);
template SharedMatrix ConstantVector(uint32_t, double, ContextSlot&);
template SharedMatrix ConstantColumn(uint32_t, float, ContextSlot&);
template SharedMatrix ConstantColumn(uint32_t, double, ContextSlot&);
template SharedMatrix VectorAsRowMatrix<float>(const SharedMatrix&);
template SharedMatrix Reciprocal<float>(const SharedMatrix&);
template SharedMatrix Reciprocal<double>(const SharedMatrix&);
template SharedMatrix ReciprocalOrInf<double>(const SharedMatrix&);
template SharedMatrix Abs<double>(const SharedMatrix&);
template SharedMatrix Square<float>(const SharedMatrix&);
template SharedMatrix Square<double>(const SharedMatrix&);
template SharedMatrix Sqrt<float>(const SharedMatrix&);
template SharedMatrix Sqrt<double>(const SharedMatrix&);
template SharedMatrix SqrtSymmetric<float>(const SharedMatrix&);
template SharedMatrix SqrtSymmetric<double>(const SharedMatrix&);
template SharedMatrix Log<float>(const SharedMatrix&);
template SharedMatrix Log<double>(const SharedMatrix&);
template SharedMatrix SquareDirect<float>(const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
