/*
 * Builds linear and quadratic trend rows and projects 3-D points relative to a reference
 * direction. A trend call enters through a SharedOps wrapper, which supplies the slot, passes to
 * its namesake in MatrixOperationCache, and ends in RowForm or RowsForm, where a memo's filler has
 * TrendRow write the values. The float projection is memoised too, with a success flag kept beside
 * its matrix. The double projection works straight on the caller's containers, and
 * SquaredDistancesDirect passes no key, so both compute on every call.
 */
#include "matrix/trend_operations.h"

#include <cfloat>
#include <cmath>

#include "matrix/covariance_operations.h"
#include "matrix/memo_forms.h"

namespace qe_ns {
namespace {

// The tags only keep the memo types apart. The linear and quadratic forms have identical key
// fields and the quadratic flag is not in the key, so under one shared tag a lookup could return a
// row of the wrong width.
struct LinearTrendRowTag;
struct LinearTrendRowsTag;
struct QuadraticTrendRowTag;
struct QuadraticTrendRowsTag;
struct ProjectTag;

// The quadratic count is 1 + d + d(d + 1)/2; for d = 3 that is 5·4/2 = 10 = 1 + 3 + 6. One of two
// consecutive factors is even, so the halving is exact.
uint32_t TrendWidth(uint32_t d, bool quadratic) { return quadratic ? (d + 2) * (d + 1) / 2 : d + 1; }

// One row at out: 1, the scaled differences, then their products.
template <class T>
void TrendRow(T* out, const T* x, uint32_t d, const T* c, T s, bool quadratic) {
  // Written before x and c are read, so out must not overlap either of them.
  out[0] = T{1};
  for (uint32_t j = 0; j < d; ++j) out[1 + j] = (x[j] - c[j]) * s;
  if (!quadratic) return;
  T* next = out + 1 + d;
  for (uint32_t i = 0; i < d; ++i) {
    // The factors are the scaled differences just stored, so each product carries s². With x = (3,
    // 5), c = (1, 1) and s = 0.5 the differences are 1 and 2, and the row is 1, 1, 2, 1, 2, 4.
    for (uint32_t j = 0; j <= i; ++j) *next++ = out[1 + j] * out[1 + i];
  }
}

template <class Tag, class T>
void RowForm(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot,
             bool quadratic) {
  using Memo = MemoOf<Tag, T, MemoKey<OperandField, OperandField, ScalarField<T>>, HandleResult, 2>;
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(x), Operand(c), Param(s)), {&x, &c},
                                   [&](AlignedVector<T>& r) {
                                     const AlignedVector<T>& p = x.Vector<T>();
                                     // Must precede r.Data(): TrendRow writes the full width
                                     // through a bare pointer and checks no bounds.
                                     r.Resize(TrendWidth(p.Size(), quadratic));
                                     TrendRow(r.Data(), p.Data(), p.Size(), c.Vector<T>().Data(), s, quadratic);
                                   });
}

template <class Tag, class T>
void RowsForm(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot,
              bool quadratic) {
  using Memo = MemoOf<Tag, T, MemoKey<OperandField, OperandField, ScalarField<T>>, HandleResult, 2>;
  MemoNode<Memo, AlignedMatrix<T>>(out, slot, MakeKey(Operand(x), Operand(c), Param(s)), {&x, &c},
                                   [&](AlignedMatrix<T>& r) {
                                     const AlignedMatrix<T>& p = x.Matrix<T>();
                                     const uint32_t width = TrendWidth(p.Cols(), quadratic);
                                     r.Resize(p.Rows(), width);
                                     for (uint32_t i = 0; i < p.Rows(); ++i) {
                                       TrendRow(r[i], p[i], p.Cols(), c.Vector<T>().Data(), s, quadratic);
                                     }
                                   });
}

// The defaults describe failure: the filler returns early without writing anything when the
// direction is too short.
struct Projection {
  bool ok = false;
  SharedMatrix matrix;
};

}  // namespace

bool ProjectToTangentPlane(AlignedMatrix<double>& out, const AlignedMatrix<double>& p, const AlignedVector<double>& r,
                           double z_scale) {
  const double n[3] = {r[0], r[1], z_scale * r[2]};
  const double l2 = ((0.0 + r[0] * r[0]) + r[1] * r[1]) + n[2] * n[2];
  // Keeps the division below away from a zero or subnormal length.
  if (l2 < DBL_MIN) return false;
  const double inv = 1.0 / std::sqrt(l2);
  const double u[3] = {n[0] * inv, n[1] * inv, n[2] * inv};
  double a = 0;
  double k = 0;
  // Following the sign of u[2] makes a the root of 1 + |u[2]|, between 1 and √2, so nothing
  // cancels and 1/a stays bounded.
  if (u[2] < 0) {
    a = std::sqrt(1.0 - u[2]);
    k = -1.0 / a;
  } else {
    a = std::sqrt(u[2] + 1.0);
    k = 1.0 / a;
  }
  // q has squared length 2, so d - (d·q)q is a full reflection without a further factor. It sends
  // u to the z axis, pointing down when u[2] ≥ 0 and up otherwise, which leaves h[0] and h[1] as
  // the tangent part.
  const double q[3] = {u[0] * k, u[1] * k, a};
  // out must not be the same object as p, whose third column is still to be read.
  out.Resize(p.Rows(), 2);
  for (uint32_t i = 0; i < p.Rows(); ++i) {
    const double dlt[3] = {p[i][0] - r[0], p[i][1] - r[1], p[i][2] - r[2]};
    const double t = ((0.0 + dlt[0] * q[0]) + dlt[1] * q[1]) + dlt[2] * q[2];
    const double h[3] = {dlt[0] - t * q[0], dlt[1] - t * q[1], dlt[2] - t * q[2]};
    const double a0 = std::fabs(h[0]);
    const double a1 = std::fabs(h[1]);
    double m = 0;
    if (a0 > m) m = a0;
    if (a1 > m) m = a1;
    // Dividing by the larger magnitude keeps the squares in norm between 1 and 2 in sum. When both
    // components are zero, e0 and e1 are 1, so an offset purely along the normal lands on the
    // diagonal.
    double e0 = m > a0 ? h[0] / m : (h[0] < 0 ? -1.0 : 1.0);
    double e1 = m > a1 ? h[1] / m : (h[1] < 0 ? -1.0 : 1.0);
    const double norm = 1.0 / std::sqrt((e0 * e0 + 0.0) + e1 * e1);
    e0 = e0 * norm;
    e1 = e1 * norm;
    // The length includes h[2], so a point's distance from r survives the loss of a dimension: h =
    // (3, -4, 12) has direction (0.6, -0.8) and length 13, giving (7.8, -10.4).
    const double length = std::sqrt(h[2] * h[2] + (h[1] * h[1] + (h[0] * h[0] + 0.0)));
    out[i][0] = e0 * length;
    out[i][1] = e1 * length;
  }
  return true;
}

namespace MatrixOperationCache {

template <class T>
void LinearTrendRow(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot) {
  RowForm<LinearTrendRowTag>(out, x, c, s, slot, false);
}
template <class T>
void LinearTrendRows(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot) {
  RowsForm<LinearTrendRowsTag>(out, x, c, s, slot, false);
}
template <class T>
void QuadraticTrendRow(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot) {
  RowForm<QuadraticTrendRowTag>(out, x, c, s, slot, true);
}
template <class T>
void QuadraticTrendRows(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot) {
  RowsForm<QuadraticTrendRowsTag>(out, x, c, s, slot, true);
}

bool ProjectToTangentPlane(SharedMatrix& out, const SharedMatrix& p, const SharedMatrix& r, float z_scale,
                           ContextSlot& slot) {
  using Memo = MemoOf<ProjectTag, float, MemoKey<OperandField, OperandField, FloatField>, Projection, 2>;
  Projection result = Memo::Run(slot, MakeKey(Operand(p), Operand(r), Param(z_scale)), {&p, &r}, [&](Projection& f) {
    const AlignedVector<float>& v = r.Vector<float>();
    const float n2 = z_scale * v[2];
    const float l2 = ((0.0f + v[0] * v[0]) + v[1] * v[1]) + n2 * n2;
    if (l2 < FLT_MIN) return;
    const float inv = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(l2)));
    const float u[3] = {inv * v[0], inv * v[1], inv * n2};
    const AlignedMatrix<float>& points = p.Matrix<float>();
    // Created only after the length test, so a failed projection holds no matrix node.
    f.matrix.CreateMatrixNode<float>(slot);
    AlignedMatrix<float>& m = f.matrix.Matrix<float>();
    m.Resize(points.Rows(), 3);
    for (uint32_t i = 0; i < points.Rows(); ++i) {
      const float* q = points[i];
      // The points themselves are projected, not their offsets from r: with u = (0, 0, 1), the
      // point (3, 4, 5) gives t = 5 and the row (3, 4, 0).
      const float t = ((0.0f + q[0] * u[0]) + q[1] * u[1]) + u[2] * q[2];
      m[i][0] = q[0] - t * u[0];
      m[i][1] = q[1] - t * u[1];
      m[i][2] = q[2] - t * u[2];
    }
    f.ok = true;
  });
  // Runs on both outcomes, so after a false return out holds the empty handle rather than its
  // earlier matrix.
  out = std::move(result.matrix);
  return result.ok;
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here.
template void LinearTrendRow(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, float, ContextSlot&);
template void LinearTrendRow(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, double, ContextSlot&);
template void LinearTrendRows(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, float, ContextSlot&);
template void LinearTrendRows(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, double, ContextSlot&);
template void QuadraticTrendRow(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, float, ContextSlot&);
template void QuadraticTrendRow(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, double, ContextSlot&);
template void QuadraticTrendRows(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, float, ContextSlot&);
template void QuadraticTrendRows(SharedMatrix&, const SharedMatrix&, const SharedMatrix&, double, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {
namespace cache = MatrixOperationCache;

// T is deduced from s alone: the scalar's type decides whether x and c are read as float or
// double, and must match what they hold.
template <class T>
SharedMatrix LinearTrendRow(const SharedMatrix& x, const SharedMatrix& c, T s) {
  return Wrapped([&](SharedMatrix& o) { cache::LinearTrendRow(o, x, c, s, x.Slot()); });
}
template <class T>
SharedMatrix LinearTrendRows(const SharedMatrix& x, const SharedMatrix& c, T s) {
  return Wrapped([&](SharedMatrix& o) { cache::LinearTrendRows(o, x, c, s, x.Slot()); });
}
template <class T>
SharedMatrix QuadraticTrendRow(const SharedMatrix& x, const SharedMatrix& c, T s) {
  return Wrapped([&](SharedMatrix& o) { cache::QuadraticTrendRow(o, x, c, s, x.Slot()); });
}
template <class T>
SharedMatrix QuadraticTrendRows(const SharedMatrix& x, const SharedMatrix& c, T s) {
  return Wrapped([&](SharedMatrix& o) { cache::QuadraticTrendRows(o, x, c, s, x.Slot()); });
}
// T appears in no parameter, so callers must name it; double is the only instantiation below.
template <class T>
SharedMatrix SquaredDistancesDirect(const SharedMatrix& m, const SharedMatrix& point) {
  return DirectNode<AlignedVector<T>>(m.Slot(), [&](AlignedVector<T>& r) {
    SquaredDistancesKernel(r, m.Matrix<T>(), point.Vector<T>());
  });
}

template SharedMatrix LinearTrendRow(const SharedMatrix&, const SharedMatrix&, float);
template SharedMatrix LinearTrendRow(const SharedMatrix&, const SharedMatrix&, double);
template SharedMatrix LinearTrendRows(const SharedMatrix&, const SharedMatrix&, float);
template SharedMatrix LinearTrendRows(const SharedMatrix&, const SharedMatrix&, double);
template SharedMatrix QuadraticTrendRow(const SharedMatrix&, const SharedMatrix&, float);
template SharedMatrix QuadraticTrendRow(const SharedMatrix&, const SharedMatrix&, double);
template SharedMatrix QuadraticTrendRows(const SharedMatrix&, const SharedMatrix&, float);
template SharedMatrix QuadraticTrendRows(const SharedMatrix&, const SharedMatrix&, double);
template SharedMatrix SquaredDistancesDirect<double>(const SharedMatrix&, const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
