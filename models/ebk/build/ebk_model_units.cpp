/*
 * Converts what was fitted on scaled coordinates and values into the units of the data, widening
 * float to double on the way. Lengths are multiplied by L, variances by s squared, and a
 * slope-like sill is also divided by the power of L its distance term carries. The three functions
 * are independent of each other and keep no state.
 */
#include "models/ebk/build/ebk_model_units.h"

#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_ns {

int ModelToDataUnits(EbkModelSummary<double>& out, const EbkModelSummary<float>& in, int32_t kind, double L,
                     double s) {
  // NaN marks a parameter that the kind does not have, so kind 0 keeps only weight and nugget.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double a = in.parameterA;
  const double b = in.parameterB;
  const double sill = static_cast<double>(in.partialSill) * s * s;
  EbkModelSummary<double> m{in.weight, static_cast<double>(in.nugget) * s * s, kNaN, kNaN, kNaN};
  switch (kind) {
    case 0:
      break;
    case 1:
      m.partialSill = sill / L;
      break;
    case 2:
      // The fitted sill multiplies (h/L)^a, so a distance h in data units needs the sill divided
      // by L^a.
      m.partialSill = sill / std::pow(L, a);
      m.parameterA = a;
      break;
    case 3:
      m.partialSill = sill / (L * L);
      break;
    case 4:
    case 5: {
      // The power (or linear) part scales with L^a, the thin-plate part with
      // L^2; the shape becomes the power part's share of the sill.
      const double q = kind == 4 ? b * sill / L : b * sill / std::pow(L, a);
      // With kind 4, b = 0.5, a scaled sill of 4 and L = 2, q is 1, p is 0.5 + 1 = 1.5 and the new
      // share is 2/3.
      const double p = (1.0 - b) * sill / (L * L) + q;
      m.partialSill = p;
      if (kind == 5) m.parameterA = a;
      // Without a thin-plate part p equals q and the share is 1, which also covers 0/0.
      m.parameterB = p > q ? q / p : 1.0;
      break;
    }
    case 6:
    case 7:
    case 9:
    case 10:
      m.partialSill = sill;
      m.parameterA = a * L;
      break;
    case 8:
    case 11:
      m.partialSill = sill;
      m.parameterA = a * L;
      m.parameterB = b;
      break;
    default:
      return kUnspecifiedError;
  }
  out = m;
  return kSuccess;
}

FilletCurve<double> CurveToDataUnits(const FilletCurve<float>& curve, double s, double m) {
  FilletCurve<double> c = FilletCurve<double>::FromFloat(curve);
  for (double& v : c.knotX) v = v * s + m;
  for (double& v : c.knotY) v *= s;
  for (double& v : c.arcRadius) v *= s;
  for (double& v : c.centreOffset) v *= s;
  return c;
}

bool TrendStateToDataUnits(WhiteningState<double>& stored, const WhiteningState<float>& fitted,
                           const SharedMatrix& subsetCentre, double L) {
  // The new nodes are made in the slot of the stored state, so stored.slot must be set before the
  // call.
  ContextSlot& slot = *stored.slot;
  stored.empty = fitted.empty;
  stored.rank = fitted.rank;
  stored.terms = fitted.terms;
  stored.W.Reset();
  if (!fitted.W.Empty()) {
    const AlignedMatrix<float>& from = fitted.W.Matrix<float>();
    stored.W.CreateMatrixNode<double>(slot);
    AlignedMatrix<double>& to = stored.W.Matrix<double>();
    to.Resize(from.Rows(), from.Cols());
    for (uint32_t i = 0; i < from.Rows(); ++i) {
      for (uint32_t j = 0; j < from.Cols(); ++j) to[i][j] = from[i][j];
    }
  }
  stored.centre.Reset();
  if (!fitted.centre.Empty()) {
    const AlignedVector<float>& from = fitted.centre.Vector<float>();
    const AlignedVector<double>& mean = subsetCentre.Vector<double>();
    stored.centre.CreateVectorNode<double>(slot);
    AlignedVector<double>& to = stored.centre.Vector<double>();
    to.Resize(from.Size());
    // Columns beyond the subset centre get no shift, only the scaling by L.
    for (uint32_t j = 0; j < from.Size(); ++j) to[j] = (j < mean.Size() ? mean[j] : 0.0) + L * from[j];
  }
  stored.scale = fitted.scale;
  const bool finite = std::isfinite(stored.scale);
  if (finite) stored.scale /= L;
  return finite;
}

}  // namespace qe_ns
