#include "models/ebk/build/ebk_model_units.h"

#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_ns {

int ModelToDataUnits(EbkModelSummary<double>& out, const EbkModelSummary<float>& in, int32_t kind, double L,
                     double s) {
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
      const double p = (1.0 - b) * sill / (L * L) + q;
      m.partialSill = p;
      if (kind == 5) m.parameterA = a;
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

}  // namespace qe_ns
