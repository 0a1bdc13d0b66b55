/*
 * Applies element-wise arithmetic to vectors, matrices and packed symmetric matrices held by
 * SharedMatrix handles. Most memoised operations are one lambda passed to Binary or WithScalar,
 * which build the key and let MemoNode fill the result through ZipInto or MapInto. Operations
 * whose operand types or key order do not fit those two helpers call MemoNode themselves. The
 * SharedOps wrappers, mostly generated by two macros, forward to the memoised forms, and the
 * direct forms fill a new node through DirectNode without any lookup.
 */
#include "matrix/elementwise_binary.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "matrix/memo_forms.h"

namespace qe_ns {
namespace {

// The tags are never defined; they only make the memo types differ. Add and Subtract have the same
// payload and key types, so with a shared tag a Subtract(a, b) could be answered with the stored
// sum of a and b. Each new memoised operation needs a tag of its own.
struct AddTag;
struct AddSymmetricTag;
struct AddScalarTag;
struct SubtractTag;
struct SubtractRowVectorTag;
struct SubtractScalarTag;
struct ScalarMinusTag;
struct ScaleTag;
struct ScaleToFloatTag;
struct ScaleToDoubleTag;
struct ScaleMatrixToFloatTag;
struct ScaleSymmetricTag;
struct ScaledPositivePartTag;
struct MultiplyElementsTag;
struct DivideElementsTag;

// Key (a, b); r[i] = f(a[i], b[i]).
template <class Tag, class Payload, class F>
void Binary(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot, F f) {
  using Memo = MemoOf<Tag, Payload, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  // Payload is the type of both operands and of the result, and it is part of the memo type, so
  // the float and double versions of one operation do not share entries. The operand list names
  // the same handles as the key, and its length matches the 2 in Memo.
  MemoNode<Memo, Payload>(out, slot, MakeKey(Operand(a), Operand(b)), {&a, &b},
                          [&](Payload& r) { ZipInto(r, a.Get<Payload>(), b.Get<Payload>(), f); });
}

// Key (x, c); r[i] = f(x[i]).
template <class Tag, class In, class Out, class C, class F>
void WithScalar(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, C c, F f) {
  using Memo = MemoOf<Tag, In, MemoKey<OperandField, ScalarField<C>>, HandleResult, 1>;
  // The key sees c but not f, so f must apply exactly this c; otherwise a stored result would be
  // returned for the wrong scalar. Memo includes In but not Out, which means Scale on doubles and
  // ScaleToFloat are kept apart by their tags alone. As the key holds c's bits, 0.0 and -0.0 make
  // separate entries although they compare equal.
  MemoNode<Memo, Out>(out, slot, MakeKey(Operand(x), Param(c)), {&x},
                      [&](Out& r) { MapInto(r, x.Get<In>(), f); });
}

// The test is on v, not on the product, so a negative c can give negative results: v = 2 with c =
// -3 gives -6, while v = -2 gives 0. A NaN fails the comparison and passes through the
// multiplication.
template <class T>
T PositivePart(T v, T c) { return v <= T{0} ? T{0} : v * c; }

// The sign and value of a are ignored when b is zero of either sign: -1 / 0 and 0 / 0 both give
// +inf, where plain division would give -inf and NaN. A NaN in b is not equal to zero and goes
// through the division.
template <class T>
T InfiniteOnZero(T a, T b) { return b == T{0} ? std::numeric_limits<T>::infinity() : a / b; }

}  // namespace

// Subtracts the same v from every row: [[5, 7], [9, 4]] with v = [1, 2] gives [[4, 5], [8, 2]].
// The length is checked before r is resized, so a mismatch leaves r as it was.
template <class T>
void SubtractRowVector(AlignedMatrix<T>& r, const AlignedMatrix<T>& m, const AlignedVector<T>& v) {
  if (v.Size() != m.Cols()) throw std::invalid_argument("Wrong sizes");
  r.Resize(m.Rows(), m.Cols());
  for (uint32_t i = 0; i < m.Rows(); ++i) {
    for (uint32_t j = 0; j < m.Cols(); ++j) r[i][j] = m[i][j] - v[j];
  }
}

// Here v is indexed by row: v = [2, 10] with [[1, 2], [3, 4]] gives [[2, 4], [30, 40]]. For a
// square matrix the size check cannot tell a row factor from a column factor, so the caller has to
// choose between this and ScaleColumnsDirect.
template <class T>
void ScaleRows(AlignedMatrix<T>& r, const AlignedVector<T>& v, const AlignedMatrix<T>& m) {
  if (v.Size() != m.Rows()) throw std::invalid_argument("Wrong sizes");
  r.Resize(m.Rows(), m.Cols());
  for (uint32_t i = 0; i < m.Rows(); ++i) {
    for (uint32_t j = 0; j < m.Cols(); ++j) r[i][j] = m[i][j] * v[i];
  }
}

template void SubtractRowVector(AlignedMatrix<double>&, const AlignedMatrix<double>&, const AlignedVector<double>&);
template void ScaleRows(AlignedMatrix<float>&, const AlignedVector<float>&, const AlignedMatrix<float>&);
template void ScaleRows(AlignedMatrix<double>&, const AlignedVector<double>&, const AlignedMatrix<double>&);

namespace MatrixOperationCache {

template <class T>
void Add(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  // The key keeps the operands in order, so Add(a, b) and Add(b, a) are computed and stored
  // separately although their sums are equal.
  Binary<AddTag, AlignedVector<T>>(out, a, b, slot, [](T x, T y) { return x + y; });
}
template <class T>
void AddSymmetric(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  Binary<AddSymmetricTag, PackedSymmetricMatrix<T>>(out, a, b, slot, [](T x, T y) { return x + y; });
}
template <class T>
void AddScalar(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  WithScalar<AddScalarTag, AlignedVector<T>, AlignedVector<T>>(out, x, slot, c, [c](T v) { return v + c; });
}
template <class T>
void Subtract(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  Binary<SubtractTag, AlignedVector<T>>(out, a, b, slot, [](T x, T y) { return x - y; });
}
template <class T>
void SubtractRowVector(SharedMatrix& out, const SharedMatrix& m, const SharedMatrix& v, ContextSlot& slot) {
  using Memo = MemoOf<SubtractRowVectorTag, T, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  // Binary does not fit because the operands have different types, a matrix and a vector. The size
  // check inside the kernel throws from within the callback, before the result is sized.
  MemoNode<Memo, AlignedMatrix<T>>(out, slot, MakeKey(Operand(m), Operand(v)), {&m, &v}, [&](AlignedMatrix<T>& r) {
    qe_ns::SubtractRowVector(r, m.Matrix<T>(), v.Vector<T>());
  });
}
template <class T>
void SubtractScalar(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  WithScalar<SubtractScalarTag, AlignedVector<T>, AlignedVector<T>>(out, x, slot, c, [c](T v) { return v - c; });
}
template <class T>
void ScalarMinus(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  using Memo = MemoOf<ScalarMinusTag, T, MemoKey<ScalarField<T>, OperandField>, HandleResult, 1>;
  // WithScalar would build the key as (x, c); this operation's key is (c, x), so it declares its
  // own Memo and must keep MakeKey in that order.
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Param(c), Operand(x)), {&x}, [&](AlignedVector<T>& r) {
    MapInto(r, x.Vector<T>(), [c](T v) { return c - v; });
  });
}
template <class T>
void Scale(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  WithScalar<ScaleTag, AlignedVector<T>, AlignedVector<T>>(out, x, slot, c, [c](T v) { return v * c; });
}
void ScaleToFloat(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, double c) {
  // The product is formed in double and narrowed once. For v = 16777217 and c = 3 it is 50331651,
  // which rounds to the float 50331652; narrowing v first would give 16777216 and then 50331648.
  WithScalar<ScaleToFloatTag, AlignedVector<double>, AlignedVector<float>>(
      out, x, slot, c, [c](double v) { return static_cast<float>(v * c); });
}
void ScaleToDouble(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, double c) {
  // Widening a float to double is exact, so the multiplication is the only step that rounds.
  WithScalar<ScaleToDoubleTag, AlignedVector<float>, AlignedVector<double>>(
      out, x, slot, c, [c](float v) { return double{v} * c; });
}
void ScaleMatrixToFloat(SharedMatrix& out, const SharedMatrix& m, ContextSlot& slot, double c) {
  WithScalar<ScaleMatrixToFloatTag, AlignedMatrix<double>, AlignedMatrix<float>>(
      out, m, slot, c, [c](double v) { return static_cast<float>(v * c); });
}
template <class T>
void ScaleSymmetric(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  WithScalar<ScaleSymmetricTag, PackedSymmetricMatrix<T>, PackedSymmetricMatrix<T>>(out, x, slot, c,
                                                                                    [c](T v) { return v * c; });
}
template <class T>
void ScaledPositivePart(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot, T c) {
  WithScalar<ScaledPositivePartTag, AlignedVector<T>, AlignedVector<T>>(
      out, x, slot, c, [c](T v) { return PositivePart(v, c); });
}
template <class T>
void MultiplyElements(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  Binary<MultiplyElementsTag, AlignedVector<T>>(out, a, b, slot, [](T x, T y) { return x * y; });
}
template <class T>
void DivideElements(SharedMatrix& out, const SharedMatrix& a, const SharedMatrix& b, ContextSlot& slot) {
  // InfiniteOnZero carries the zero rule of this form. The container function of the same name in
  // element_kernels.h divides without it, so the two are not interchangeable when b can hold
  // zeros.
  Binary<DivideElementsTag, AlignedVector<T>>(out, a, b, slot, InfiniteOnZero<T>);
}

// The templates are defined in this source file, so other files can link only to the precisions
// listed. A new one needs a line here and, for its wrapper, another in the SharedOps list below.
template void Add<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void AddSymmetric<float>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void AddSymmetric<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void AddScalar(SharedMatrix&, const SharedMatrix&, ContextSlot&, float);
template void Subtract<float>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void Subtract<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void SubtractRowVector<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void SubtractScalar(SharedMatrix&, const SharedMatrix&, ContextSlot&, double);
template void ScalarMinus(SharedMatrix&, const SharedMatrix&, ContextSlot&, double);
template void Scale(SharedMatrix&, const SharedMatrix&, ContextSlot&, float);
template void Scale(SharedMatrix&, const SharedMatrix&, ContextSlot&, double);
template void ScaleSymmetric(SharedMatrix&, const SharedMatrix&, ContextSlot&, float);
template void ScaleSymmetric(SharedMatrix&, const SharedMatrix&, ContextSlot&, double);
template void ScaledPositivePart(SharedMatrix&, const SharedMatrix&, ContextSlot&, float);
template void ScaledPositivePart(SharedMatrix&, const SharedMatrix&, ContextSlot&, double);
template void MultiplyElements<float>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void MultiplyElements<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void DivideElements<double>(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {
namespace cache = MatrixOperationCache;

// T occurs in no parameter of these wrappers, so callers write it out, as in Add<double>(a, b).
// The slot comes from a, and b's slot is not consulted.
#define QE_BINARY_WRAPPER(Name)                                                        \
  template <class T>                                                                   \
  SharedMatrix Name(const SharedMatrix& a, const SharedMatrix& b) {                    \
    return Wrapped([&](SharedMatrix& o) { cache::Name<T>(o, a, b, a.Slot()); });        \
  }
// T is deduced from c, so the literal's type decides the precision in which x is read. The cached
// form takes the slot before c.
#define QE_SCALAR_WRAPPER(Name)                                                        \
  template <class T>                                                                   \
  SharedMatrix Name(const SharedMatrix& x, T c) {                                      \
    return Wrapped([&](SharedMatrix& o) { cache::Name<T>(o, x, x.Slot(), c); });        \
  }
QE_BINARY_WRAPPER(Add)
QE_BINARY_WRAPPER(AddSymmetric)
QE_BINARY_WRAPPER(Subtract)
QE_BINARY_WRAPPER(SubtractRowVector)
QE_BINARY_WRAPPER(MultiplyElements)
QE_BINARY_WRAPPER(DivideElements)
QE_SCALAR_WRAPPER(AddScalar)
QE_SCALAR_WRAPPER(SubtractScalar)
QE_SCALAR_WRAPPER(ScalarMinus)
QE_SCALAR_WRAPPER(Scale)
QE_SCALAR_WRAPPER(ScaleSymmetric)
QE_SCALAR_WRAPPER(ScaledPositivePart)
#undef QE_BINARY_WRAPPER
#undef QE_SCALAR_WRAPPER

SharedMatrix ScaleToFloat(const SharedMatrix& x, double c) {
  // The three cross-precision scales are not templates, so they cannot come from the macros and
  // are written out.
  return Wrapped([&](SharedMatrix& o) { cache::ScaleToFloat(o, x, x.Slot(), c); });
}
SharedMatrix ScaleToDouble(const SharedMatrix& x, double c) {
  return Wrapped([&](SharedMatrix& o) { cache::ScaleToDouble(o, x, x.Slot(), c); });
}
SharedMatrix ScaleMatrixToFloat(const SharedMatrix& m, double c) {
  return Wrapped([&](SharedMatrix& o) { cache::ScaleMatrixToFloat(o, m, m.Slot(), c); });
}

// Uses the same arithmetic as Scale, so the values match; what differs is that no key is built and
// no entry is stored.
template <class T>
SharedMatrix ScaleDirect(const SharedMatrix& x, T c) {
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& r) {
    MapInto(r, x.Vector<T>(), [c](T v) { return v * c; });
  });
}
SharedMatrix ScaleToFloatDirect(const SharedMatrix& x, double c) {
  return DirectNode<AlignedVector<float>>(x.Slot(), [&](AlignedVector<float>& r) {
    MapInto(r, x.Vector<double>(), [c](double v) { return static_cast<float>(v * c); });
  });
}
template <class T>
SharedMatrix MultiplyElementsDirect(const SharedMatrix& a, const SharedMatrix& b) {
  return DirectNode<AlignedVector<T>>(a.Slot(), [&](AlignedVector<T>& r) {
    ZipInto(r, a.Vector<T>(), b.Vector<T>(), [](T x, T y) { return x * y; });
  });
}
// The factor is indexed by column: [[1, 2], [3, 4]] with v = [2, 10] gives [[2, 20], [6, 40]]. The
// length is tested inside the callback before r is resized.
template <class T>
SharedMatrix ScaleColumnsDirect(const SharedMatrix& m, const SharedMatrix& v) {
  return DirectNode<AlignedMatrix<T>>(m.Slot(), [&](AlignedMatrix<T>& r) {
    const AlignedMatrix<T>& a = m.Matrix<T>();
    const AlignedVector<T>& s = v.Vector<T>();
    if (s.Size() != a.Cols()) throw std::invalid_argument("Wrong sizes");
    r.Resize(a.Rows(), a.Cols());
    for (uint32_t i = 0; i < a.Rows(); ++i) {
      for (uint32_t j = 0; j < a.Cols(); ++j) r[i][j] = a[i][j] * s[j];
    }
  });
}
template <class T>
SharedMatrix InverseLinearDirect(const SharedMatrix& x, T c) {
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& r) {
    MapInto(r, x.Vector<T>(), [c](T v) {
      // Product and sum are separate steps so that each is rounded; a fused multiply-add could
      // change the last bits. For v = 3 and c = 2 the result is 1 / 7. When v * c is -1, u is 0
      // and the division gives +inf, as nothing tests for it.
      const T t = v * c;
      const T u = t + T{1};
      return T{1} / u;
    });
  });
}
template <class T>
SharedMatrix InverseSqrtLinearDirect(const SharedMatrix& x, T c) {
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& r) {
    MapInto(r, x.Vector<T>(), [c](T v) {
      const T t = v * c;
      const T u = t + T{1};
      // The root is taken in double and then narrowed. Double has more than twice float's
      // precision plus two bits, so this second rounding still gives the correctly rounded float
      // root. For v = 4 and c = 2, u is 9 and s is 3. A negative u gives NaN, and u = 0 ends in
      // +inf.
      const T s = static_cast<T>(std::sqrt(static_cast<double>(u)));
      return T{1} / s;
    });
  });
}

// The direct forms have precision lists of their own: InverseLinearDirect exists for double only,
// while InverseSqrtLinearDirect and ScaleColumnsDirect exist for float only.
template SharedMatrix Add<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix AddSymmetric<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix AddSymmetric<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix AddScalar(const SharedMatrix&, float);
template SharedMatrix Subtract<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix Subtract<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix SubtractRowVector<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix SubtractScalar(const SharedMatrix&, double);
template SharedMatrix ScalarMinus(const SharedMatrix&, double);
template SharedMatrix Scale(const SharedMatrix&, float);
template SharedMatrix Scale(const SharedMatrix&, double);
template SharedMatrix ScaleSymmetric(const SharedMatrix&, float);
template SharedMatrix ScaleSymmetric(const SharedMatrix&, double);
template SharedMatrix ScaledPositivePart(const SharedMatrix&, float);
template SharedMatrix ScaledPositivePart(const SharedMatrix&, double);
template SharedMatrix MultiplyElements<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix MultiplyElements<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix DivideElements<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ScaleDirect(const SharedMatrix&, float);
template SharedMatrix ScaleDirect(const SharedMatrix&, double);
template SharedMatrix MultiplyElementsDirect<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix MultiplyElementsDirect<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ScaleColumnsDirect<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix InverseLinearDirect(const SharedMatrix&, double);
template SharedMatrix InverseSqrtLinearDirect(const SharedMatrix&, float);

}  // namespace SharedOps
}  // namespace qe_ns
