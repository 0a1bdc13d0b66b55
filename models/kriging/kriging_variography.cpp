/*
 * Keeps a starting variogram model and a fitted one side by side and turns an empirical variogram
 * into the fitted one. BuildVariogram reads initialModel and the range limits and writes
 * fittedModel alone, so it can be run again from the same start. The range limits are NaN until a
 * caller sets them.
 */
#include "qeengine/kriging_variography.h"

#include <limits>

#include "models/kriging/variogram_fit.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

Geostat2<2>::Geostat2()
    : minRange(std::numeric_limits<double>::quiet_NaN()), maxRange(std::numeric_limits<double>::quiet_NaN()) {}

Geostat2<2>::Geostat2(const Geostat2& other) = default;

Geostat2<2>& Geostat2<2>::operator=(const Geostat2& other) {
  if (this == &other) return *this;
  // The models first: a failed clone throws before anything changes.
  CombinedSillModels initial(other.initialModel);
  CombinedSillModels fitted(other.fittedModel);
  leadingList = other.leadingList;
  minRange = other.minRange;
  maxRange = other.maxRange;
  initialModel = initial;
  fittedModel = fitted;
  return *this;
}

Geostat2<2>::~Geostat2() = default;

int Geostat2<2>::BuildVariogram(Geostat2EmpiricalVariogramsBase<2>& variograms, const volatile int32_t& cancel) {
  try {
    CombinedSillModels fitted;
    const int32_t code = FitVariogramModel(variograms, initialModel, minRange, maxRange, &cancel, &fitted, nullptr);
    // The fit fills a local model, so with any code other than kSuccess the fittedModel of an
    // earlier run stays as it was.
    if (code == kSuccess) fittedModel = fitted;
    return code;
  } catch (...) {
    // No exception leaves this method; each one is reported as kNotEnoughMemory.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

KrigingVariography2D::KrigingVariography2D() = default;
KrigingVariography2D::KrigingVariography2D(const KrigingVariography2D& other) = default;
KrigingVariography2D& KrigingVariography2D::operator=(const KrigingVariography2D& other) = default;
KrigingVariography2D::~KrigingVariography2D() = default;

}  // namespace qe_ns
