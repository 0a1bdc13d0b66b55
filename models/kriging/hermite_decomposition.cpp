/*
 * Builds the Hermite expansion of a transformed kriging score, either for an indicator below a
 * threshold or for the transformation held by a modificator. ConstructHermiteDecomposition clears
 * the state, picks the branch, and each branch passes its coefficients and residual through Keep.
 * Scores are expressed in units of the standard deviation first, so thresholds, slopes and
 * breakpoints are all rescaled by it. If both outputs are requested, the modificator's expansion
 * replaces the indicator's.
 */
#include "models/kriging/hermite_decomposition.h"

#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>

#include "models/kriging/hermite_expansion.h"
#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// These are masks for FindByTypeMask, searched from the head modificator. They are separate from
// the description kinds below, although 0x10 occurs in both.
constexpr uint32_t kLocalTransformKind = 0x10;
constexpr uint32_t kHermiteKind = 0x80;
constexpr uint32_t kLogarithmicMeanKind = 0x100;
// The description kind of the logarithmic transformation; kinds 1, 2, 4,
// 0x10, 0x20 and 0x40 are piecewise-linear normal-score transformations.
constexpr int32_t kLogarithmicKind = 8;

// Kinds are compared exactly, not as bits, so a combination such as 3 is not accepted.
bool IsPiecewiseLinearKind(int32_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 0x10 || kind == 0x20 || kind == 0x40;
}

bool AllFinite(const double* c, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(c[i])) return false;
  return true;
}

// Takes ownership of the coefficients, where null means their allocation failed. The term count
// and residual are written only after the checks and the copy have succeeded, so a rejected
// expansion does not alter them.
int Keep(std::unique_ptr<double[]> c, double residual, HermiteExpansionState& state) {
  if (c == nullptr) return kNotEnoughMemory;
  // An expansion that does not sum to numbers would report a failure as a
  // prediction.
  if (!AllFinite(c.get(), kHermiteExpansionTerms) || !std::isfinite(residual)) return kUnspecifiedError;
  try {
    state.coefficients.assign(c.get(), c.get() + kHermiteExpansionTerms);
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
  state.termCount = kHermiteExpansionTerms;
  state.residual = residual;
  return kSuccess;
}

// The indicator of the standardised score below the threshold's.
int IndicatorExpansion(const HermiteDecompositionInput& in, HermiteExpansionState& state) {
  double t = kNaN;
  // The threshold is given in data units, so it goes through the forward transformation before it
  // is divided by the standard deviation.
  if (int code = in.head->ForwardTransform(in.headStatus, in.threshold, in.block, in.leftOut, t)) return code;
  const double y = t / in.standardDeviation;
  const double p = Laplace(y);
  if (!std::isfinite(p)) return kUnspecifiedError;
  // The residual is the variance of a 0/1 variable with probability p: for p = 0.3 it is 0.7 * 0.3
  // = 0.21.
  if (int code = Keep(IndicatorHermiteCoefficients(kHermiteExpansionTerms, y), (1.0 - p) * p, state)) return code;
  // A modificator matching 0x10 keeps this branch from setting ready.
  if (DataModificator::FindByTypeMask(in.head, kLocalTransformKind) == nullptr) state.ready = true;
  return kSuccess;
}

// The piecewise-linear anamorphosis, rescaled to the standardised score.
int TabulatedExpansion(const HermiteDecompositionInput& in, const ModificatorTransformationDescription& d,
                       HermiteExpansionState& state) {
  const double s = in.standardDeviation;
  const double spread = d.GetValue(s, kNaN);
  const uint32_t n = d.GetnPieces();
  const double* pieces = d.GetPieces();
  const float* abscissas = d.GetAbscissas();
  // The upper limit protects the cast of n to int32_t below. A single piece has no breakpoints, so
  // it may come without abscissas.
  if (n < 1 || n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) || pieces == nullptr ||
      (n > 1 && abscissas == nullptr)) {
    return kUnspecifiedError;
  }
  std::vector<double> intercepts, slopes, breakpoints;
  try {
    intercepts.resize(n);
    slopes.resize(n);
    breakpoints.resize(n - 1);
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
  for (uint32_t j = 0; j < n; ++j) {
    // A piece is slope * z + intercept with z = s * y, so only the slope is scaled. With s = 2, a
    // slope of 3 becomes 6 and an abscissa of 5 becomes a breakpoint of 2.5.
    slopes[j] = pieces[2 * j] * s;
    intercepts[j] = pieces[2 * j + 1];
    if (!std::isfinite(slopes[j]) || !std::isfinite(intercepts[j])) return kUnspecifiedError;
  }
  // Abscissa 0 is skipped because n pieces meet at only n - 1 inner points.
  for (uint32_t j = 1; j < n; ++j) {
    breakpoints[j - 1] = static_cast<double>(abscissas[j]) / s;
    // The pieces follow each other along the score.
    if (std::isnan(breakpoints[j - 1]) || (j > 1 && breakpoints[j - 1] < breakpoints[j - 2])) {
      return kUnspecifiedError;
    }
  }
  return Keep(TabulatedHermiteCoefficients(kHermiteExpansionTerms, intercepts.data(), slopes.data(),
                                           breakpoints.data(), static_cast<int32_t>(n)),
              spread * spread, state);
}

int LogarithmicExpansion(const HermiteDecompositionInput& in, const ModificatorTransformationDescription& d,
                         HermiteExpansionState& state) {
  // The logarithmic mean comes from a modificator of its own, found by a separate mask, and the
  // expansion cannot be built without it.
  const DataModificator* meanSource = DataModificator::FindByTypeMask(in.head, kLogarithmicMeanKind);
  if (meanSource == nullptr) return kUnspecifiedError;
  const double mu = meanSource->GetLogarithmicMean();
  const double sigma = in.standardDeviation;
  const double spread = d.GetValue(mu, sigma);
  // The spread is not checked here, because Keep refuses a residual that is not finite, including
  // a square that overflows.
  return Keep(LognormalHermiteCoefficients(kHermiteExpansionTerms, mu, sigma), spread * spread, state);
}

}  // namespace

int ConstructHermiteDecomposition(const HermiteDecompositionInput& in, HermiteExpansionState state) {
  // Nothing is cleared or computed when the state is already ready or neither output is wanted.
  if (state.ready || (!in.indicatorOutput && !in.hermiteFromModifier)) return kSuccess;
  state.coefficients.clear();
  state.termCount = 0;
  state.residual = kNaN;
  if (in.head == nullptr) return kUnspecifiedError;
  if (in.indicatorOutput) {
    // No cleanup is needed on this path, since the state was cleared above and Keep fills in the
    // count and residual last.
    if (int code = IndicatorExpansion(in, state)) return code;
  }
  if (in.hermiteFromModifier) {
    const DataModificator* m = DataModificator::FindByTypeMask(in.head, kHermiteKind);
    const ModificatorTransformationDescription* d = m != nullptr ? m->GetTransformationDescription() : nullptr;
    if (d == nullptr) return kUnspecifiedError;
    const int32_t kind = d->GetKind();
    // An unknown kind keeps this error and goes through the same cleanup as a failed expansion.
    int code = kUnspecifiedError;
    if (IsPiecewiseLinearKind(kind)) {
      code = TabulatedExpansion(in, *d, state);
    } else if (kind == kLogarithmicKind) {
      code = LogarithmicExpansion(in, *d, state);
    }
    if (code != kSuccess) {
      // The indicator branch may have filled these already, so they are wiped to keep its
      // expansion from passing for the modificator's.
      state.coefficients.clear();
      state.termCount = 0;
      state.residual = kNaN;
      return code;
    }
    state.ready = true;
  }
  return kSuccess;
}

}  // namespace qe_ns
