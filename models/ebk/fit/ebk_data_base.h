// One data subset of the empirical Bayesian method as shared matrix values:
// coordinates, values, optional per-point vectors and the replicate fields,
// in single precision on the fit side and double precision on the
// prediction side.
//
// The object owns one reference to each handle it holds and none to its
// parent, which must outlive it. Builders never change a subset in place:
// they derive a new object that shares the source's coordinates and
// per-point vectors and replaces only the values (a copy for simulated data,
// logarithms, or curve-transformed values with their Jacobian). All handles
// live in the slot of the thread that holds the object; nothing is locked.
//
// Variance factors v scale covariances between points i and j by w_i w_j and
// values by w_i, with w = 1/sqrt(v).
#pragma once

#include <cstdint>

#include "matrix/fillet_curve.h"
#include "matrix/mantissa_exponent.h"
#include "matrix/shared_matrix.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

template <class T>
class EBK_DataBase {
 public:
  EBK_DataBase() = default;
  EBK_DataBase(const EBK_DataBase&) = delete;
  EBK_DataBase& operator=(const EBK_DataBase&) = delete;
  virtual ~EBK_DataBase();

  // Getters return new references (empty handles for absent values).
  SharedMatrix GetMatrix() const { return coordinates; }
  SharedMatrix GetFourthVector() const { return values; }
  SharedMatrix GetVarianceFactors() const { return varianceFactors; }
  SharedMatrix GetPointVectorB() const { return pointVectorB; }
  SharedMatrix GetPointVectorC() const { return pointVectorC; }
  SharedMatrix GetResiduals() const { return residuals; }
  // 1/sqrt(v), memoised; empty without variance factors.
  SharedMatrix GetInverseSqrtVector() const;
  // values · 1/sqrt(v) (values itself without variance factors); empty when
  // the object has no values (a simulated copy that carries residuals).
  SharedMatrix ScaledValues() const;
  uint32_t PointCount() const { return coordinates.Empty() ? 0 : coordinates.Matrix<T>().Rows(); }

  // Stores h, or empty when h is empty or every element is exactly 1.
  void SetPointVectorC(const SharedMatrix& h);

  // Builders: `out` is a fresh object; it gets `src` as parent, its
  // coordinates, variance factors and vector B, and vector C by the rule
  // above. They exist for the fit's single precision.
  //
  // A copy for simulated values: the replicate count, nothing else.
  static void CopyFrom(EBK_DataBase& out, const EBK_DataBase& src);
  // Logarithms of the values, Jacobian the product of 1/x; 33 when a value
  // is not above 0 (a NaN passes).
  static int FromLogValues(EBK_DataBase& out, const EBK_DataBase& src);
  // curve(x) - offset - input_i through the memoised transform, Jacobian the
  // slope product. 0.
  static int FromCurveCached(EBK_DataBase& out, const EBK_DataBase& src, FilletCurve<float> curve,
                             const SharedMatrix& input, float offset);
  // The same uncached; the Jacobian only when wanted (else it stays zero).
  static int FromCurve(EBK_DataBase& out, const EBK_DataBase& src, FilletCurve<float> curve,
                       const SharedMatrix& input, bool wantJacobian, float offset);

  const EBK_DataBase* parent = nullptr;
  SharedMatrix coordinates;      // n × d
  SharedMatrix varianceFactors;  // n, or empty
  SharedMatrix pointVectorB;     // copied along; read by the prediction
  SharedMatrix pointVectorC;     // copied along; read by the prediction
  SharedMatrix values;           // n
  SharedMatrix residuals;        // n - p, simulated copies without a transform
  uint64_t replicateCount = 0;
  T replicateSumOfSquares = 0;
  MantissaExponent jacobian = MantissaExponent::Zero();

 private:
  void CopyCommon(const EBK_DataBase& src);
};

// The optional double-vector block: a byte 1 for an empty handle, else a
// byte 0, the u32 length and the doubles (non-finite as the stream's NaN
// pattern). Reading a vector makes a new node in `slot`. 0; 29 on a short
// stream, a flag byte other than 0 and 1, or a length beyond the bytes left
// (checked before allocating); 2 when the storage cannot be allocated.
int SaveLoadOptionalVector(SharedMatrix& handle, StreamCursor* cursor, uint32_t* size, int mode, ContextSlot& slot);

}  // namespace qe_ns
