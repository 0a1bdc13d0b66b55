/*
 * Derives new subsets from an existing one and saves or loads an optional vector. The builders
 * start in CopyCommon, which hands over the source's coordinates and per-point vectors, and then
 * settle values and Jacobian by their own rule; the replicate fields keep their defaults except in
 * CopyFrom. Values and Jacobian must come from the same transform, because the fit multiplies its
 * likelihood by that factor. SaveLoadOptionalVector stands apart and runs one sequence of stream
 * calls for both directions.
 */
#include "models/ebk/fit/ebk_data_base.h"

#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "runtime/floating_point_reset.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {

template <class T>
EBK_DataBase<T>::~EBK_DataBase() {
  // The vectors go last field first, then the matrix.
  residuals.Reset();
  values.Reset();
  pointVectorC.Reset();
  pointVectorB.Reset();
  varianceFactors.Reset();
  coordinates.Reset();
}

template <class T>
SharedMatrix EBK_DataBase<T>::GetInverseSqrtVector() const {
  if (varianceFactors.Empty()) return SharedMatrix();
  return SharedOps::Reciprocal<T>(SharedOps::Sqrt<T>(varianceFactors));
}

template <class T>
SharedMatrix EBK_DataBase<T>::ScaledValues() const {
  if (values.Empty() || varianceFactors.Empty()) return values;
  return SharedOps::MultiplyElements<T>(values, GetInverseSqrtVector());
}

template <class T>
void EBK_DataBase<T>::SetPointVectorC(const SharedMatrix& h) {
  bool allOnes = true;
  // allOnes starts true, so an empty h skips the scan and ends in the Reset branch just as a
  // vector of ones does. An empty vector C therefore stands for all ones.
  if (!h.Empty()) MatrixOperationCache::AllEqual<T>(allOnes, h, T(1), h.Slot());
  if (allOnes) {
    pointVectorC.Reset();
  } else {
    pointVectorC = h;
  }
}

template <class T>
void EBK_DataBase<T>::CopyCommon(const EBK_DataBase& src) {
  parent = &src;
  coordinates = src.coordinates;
  varianceFactors = src.varianceFactors;
  pointVectorB = src.pointVectorB;
  // The field is public, so the source may hold ones that were assigned directly; the setter turns
  // them into an empty handle here.
  SetPointVectorC(src.pointVectorC);
}

template <class T>
void EBK_DataBase<T>::CopyFrom(EBK_DataBase& out, const EBK_DataBase& src) {
  out.CopyCommon(src);
  out.replicateCount = src.replicateCount;
  out.replicateSumOfSquares = 0;
  out.values.Reset();
  out.residuals.Reset();
  out.jacobian = MantissaExponent::Zero();
}

template <>
int EBK_DataBase<float>::FromLogValues(EBK_DataBase& out, const EBK_DataBase& src) {
  out.CopyCommon(src);
  bool positive = false;
  MatrixOperationCache::AllGreater<float>(positive, src.values, 0.0f, src.values.Slot());
  if (!positive) return kValueNotPositive;
  MantissaExponent p = MantissaExponent::One();
  const AlignedVector<float>& x = src.values.Vector<float>();
  for (uint32_t i = 0; i < x.Size(); ++i) {
    int32_t e = 0;
    const float m = FrexpF(x[i], &e);
    // The product of two mantissas in [0.5, 1) is at least 0.25, so one doubling restores the
    // range and a long product cannot overflow a float. For x = {4, 3}, 0.5·2^3 times 0.75·2^2 is
    // 0.375·2^5, stored as 0.75·2^4 = 12.
    p.mantissa *= m;
    if (p.mantissa == 0.0f) {
      p.exponent = 0;
    } else {
      p.exponent += e;
      if (p.mantissa < 0.5f) {
        p.mantissa *= 2.0f;
        p.exponent -= 1;
      }
    }
  }
  // The derivative of ln x is 1/x, so the Jacobian is the reciprocal of the whole product, 1/12 in
  // the example above.
  out.jacobian = MantissaExponent::Reciprocal(p);
  out.values = SharedOps::Log<float>(src.values);
  return kSuccess;
}

template <>
int EBK_DataBase<float>::FromCurveCached(EBK_DataBase& out, const EBK_DataBase& src, FilletCurve<float> curve,
                                         const SharedMatrix& input, float offset) {
  out.CopyCommon(src);
  MantissaExponent product;
  if (input.Empty()) {
    out.values = SharedOps::FilletCurveTransformJacobianCached<float>(product, src.values, offset, curve);
  } else {
    out.values =
        SharedOps::FilletCurveTransformJacobianCachedWithInput<float>(product, src.values, input, offset, curve);
  }
  out.jacobian = product;
  return kSuccess;
}

template <>
int EBK_DataBase<float>::FromCurve(EBK_DataBase& out, const EBK_DataBase& src, FilletCurve<float> curve,
                                   const SharedMatrix& input, bool wantJacobian, float offset) {
  out.CopyCommon(src);
  if (wantJacobian) {
    MantissaExponent product;
    out.values = input.Empty()
                     ? SharedOps::FilletCurveTransformJacobian<float>(product, src.values, offset, curve)
                     : SharedOps::FilletCurveTransformJacobianWithInput<float>(product, src.values, input, offset,
                                                                                curve);
    out.jacobian = product;
  } else {
    // The Jacobian is not touched on this path, so a likelihood multiplied by it would become
    // zero.
    out.values = input.Empty() ? SharedOps::FilletCurveTransform<float>(src.values, offset, curve)
                               : SharedOps::FilletCurveTransformWithInput<float>(src.values, input, offset, curve);
  }
  return kSuccess;
}

// The members are defined in this file, so both precisions are instantiated here, after the float
// specialisations, which have to come first. The transforming builders have float definitions
// only.
template class EBK_DataBase<float>;
template class EBK_DataBase<double>;

int SaveLoadOptionalVector(SharedMatrix& handle, StreamCursor* cursor, uint32_t* size, int mode, ContextSlot& slot) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  const bool writing = (mode & kStreamWrite) != 0;
  uint8_t flag = handle.Empty() ? 1 : 0;
  if (int code = SaveLoadByte(flag, cursor, size, mode)) return code;
  if (flag == 1) {
    if (reading) handle.Reset();
    return kSuccess;
  }
  if (flag != 0) return kStreamMismatch;
  uint32_t n = 0;
  if (reading && !writing) {
    try {
      // The node is made before the length is known, so a later failure leaves the handle on the
      // new node and not on its former contents.
      handle.CreateVectorNode<double>(slot);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  } else {
    n = handle.Vector<double>().Size();
  }
  if (int code = SaveLoadWord32(n, cursor, size, mode)) return code;
  AlignedVector<double>& v = handle.Vector<double>();
  if (reading && !writing) {
    if (!StreamHasRoom(cursor, n, sizeof(double))) {
      cursor->MarkFailed();
      return kStreamMismatch;
    }
    try {
      v.Resize(n);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  }
  return SaveLoadDoubles(n, v.Data(), cursor, size, mode);
}

}  // namespace qe_ns
