/*
 * Fits a map from data to standard normal scores: a marginal distribution turns x into u, a
 * weighted Bernstein mixture B reshapes u, and the normal quantile of B(u) is the score. Fit takes
 * the weighted moments, searches for the model, samples the curve into massiveZ and massiveY, and
 * lays straight lines between the points in both directions. calcCDF01 and calcCDF01_1 share the
 * binomials and cdfTerms members, so prepCDF must run after componentCount changes and before
 * either is called. SaveLoad passes through one sequence of fields for reading and writing alike.
 */
#include "qeengine/normalizer_multi_skew.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "transform/bernstein_mixture.h"
#include "transform/marginal_distribution.h"
#include "transform/multi_skew_search.h"
#include "transform/transform_constants.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The table points: u and B(u) step by less than this.
constexpr double kTableStep = 0.001;
// Segments of the point placement held at once (14 at most for M <= 8).
constexpr int kDouglasStack = 32;

}  // namespace

MultiSkewParams::~MultiSkewParams() = default;

// Kinds of -1, NaN estimates and a zero componentCount mark an object without a model; getPd then
// answers 0, and SaveLoad accepts the -1 kinds.
NormalizerMultiSkew::NormalizerMultiSkew()
    : Transformation(true),
      baseDistribution(-1),
      marginalKind(-1),
      maxComponents(0),
      componentCount(0),
      estimatedAIC(kNaN),
      estimatedMean(kNaN),
      estimatedSd(kNaN) {
  std::fill(std::begin(components), std::end(components), kNaN);
  std::fill(std::begin(binomials), std::end(binomials), 0u);
  std::fill(std::begin(cdfTerms), std::end(cdfTerms), kNaN);
}

// The marginal is owned through a unique_ptr, so a copy needs its own clone; the plain arrays are
// copied whole, including entries beyond componentCount.
NormalizerMultiSkew::NormalizerMultiSkew(const NormalizerMultiSkew& other)
    : Transformation(other),
      MultiSkewParams(other),
      baseDistribution(other.baseDistribution),
      marginalKind(other.marginalKind),
      maxComponents(other.maxComponents),
      componentCount(other.componentCount),
      estimatedAIC(other.estimatedAIC),
      estimatedMean(other.estimatedMean),
      estimatedSd(other.estimatedSd),
      marginal(other.marginal != nullptr ? other.marginal->Clone() : nullptr) {
  std::copy(std::begin(other.components), std::end(other.components), components);
  std::copy(std::begin(other.binomials), std::end(other.binomials), binomials);
  std::copy(std::begin(other.cdfTerms), std::end(other.cdfTerms), cdfTerms);
}

NormalizerMultiSkew& NormalizerMultiSkew::operator=(const NormalizerMultiSkew& other) {
  if (this == &other) return *this;
  // Cloning may throw, so it comes before any member is touched; the finished clone is only moved
  // in at the end.
  std::unique_ptr<qe_ns::MarginalDistribution> copy = other.marginal != nullptr ? other.marginal->Clone() : nullptr;
  Transformation::operator=(other);
  MultiSkewParams::operator=(other);
  baseDistribution = other.baseDistribution;
  marginalKind = other.marginalKind;
  maxComponents = other.maxComponents;
  componentCount = other.componentCount;
  std::copy(std::begin(other.components), std::end(other.components), components);
  estimatedAIC = other.estimatedAIC;
  estimatedMean = other.estimatedMean;
  estimatedSd = other.estimatedSd;
  std::copy(std::begin(other.binomials), std::end(other.binomials), binomials);
  std::copy(std::begin(other.cdfTerms), std::end(other.cdfTerms), cdfTerms);
  marginal = std::move(copy);
  return *this;
}

NormalizerMultiSkew::~NormalizerMultiSkew() = default;

QENormalizerTypeEnum NormalizerMultiSkew::GetNormalizerType() const { return QENormalizerTypeMultiSkew; }

const MultiSkewParams* NormalizerMultiSkew::GetMultiSkewParams() const { return this; }

bool NormalizerMultiSkew::getCpb(int capability) const { return capability == 1 || capability == 2; }

BaseDistribution NormalizerMultiSkew::GetBaseDistribution() const {
  return static_cast<BaseDistribution>(baseDistribution);
}
double NormalizerMultiSkew::GetEstimatedMaximumLikelihoodAIC() const { return estimatedAIC; }
double NormalizerMultiSkew::GetEstimatedMean() const { return estimatedMean; }
double NormalizerMultiSkew::GetEstimatedStandardDeviation() const { return estimatedSd; }
unsigned NormalizerMultiSkew::GetMaxNumberOfComponents() const { return maxComponents; }
unsigned NormalizerMultiSkew::GetNumberOfComponents() const { return componentCount; }
// Points into the object, so a later fit or load changes what the caller sees; only the first
// componentCount entries belong to the mixture.
const double* NormalizerMultiSkew::GetComponents() const { return components; }

float NormalizerMultiSkew::getPd(double x) const {
  if (marginal == nullptr || componentCount == 0 || componentCount > kComponents) return 0.0f;
  const double u = marginal->Cdf(x);
  // Chain rule: the density of B(G(x)) is B'(u) * g(x) at u = G(x).
  return static_cast<float>(qe_ns::BernsteinMixtureDensity(componentCount, components, u) * marginal->Density(x));
}

// The coefficients depend on componentCount alone, so new weights with the same count need no new
// call. They are not part of the SaveLoad sequence, so a loaded object needs this call before
// calcCDF01 or calcCDF01_1.
int NormalizerMultiSkew::prepCDF() {
  qe_ns::BernsteinBinomials(std::min(componentCount, kComponents), binomials);
  return 0;
}

double NormalizerMultiSkew::calcCDF01(double t) {
  return qe_ns::BernsteinMixtureCdf(std::min(componentCount, kComponents), binomials, components, t, cdfTerms);
}

double NormalizerMultiSkew::calcCDF01_1(double p) {
  return qe_ns::BernsteinMixtureCdfInverse(std::min(componentCount, kComponents), binomials, components, p, cdfTerms);
}

// Samples the curve (u, B(u)) by repeated halving and returns the points in ascending u, with both
// ends included. A result other than success may leave out partly filled.
int NormalizerMultiSkew::FindPositionsByDouglas(std::vector<std::pair<double, double>>& out, double epsU, double epsP) {
  // The tighter of the two limits is taken at each end, which keeps both u and B(u) within [epsP,
  // 1 - epsP]. The marginal and normal quantiles that Fit takes of them thus stay away from 0 and
  // 1, where they can be infinite.
  const double uHi = std::min(1.0 - epsP, calcCDF01_1(1.0 - epsP));
  const double uLo = std::max(epsP, calcCDF01_1(epsP));
  const double pHi = calcCDF01(uHi);
  const double pLo = calcCDF01(uLo);
  // A model without valid weights shows up here as NaN, before out is cleared.
  if (!std::isfinite(pLo) || !std::isfinite(pHi)) return qe_ns::kUnspecifiedError;
  struct Segment {
    double ua, pa, ub, pb;
  };
  Segment stack[kDouglasStack];
  int top = 0;
  try {
    out.clear();
    // Each finished segment adds only its right end, so the very first left end has to be added
    // here.
    out.emplace_back(uLo, pLo);
    stack[top++] = Segment{uLo, pLo, uHi, pHi};
    while (top > 0) {
      const Segment s = stack[--top];
      // Both the u step and the B step must be below epsU to stop. With epsU = 0.001 and a slope
      // of 1, ten halvings of a unit range suffice (1/1024); with a slope of 8 it takes 13, as
      // 8/8192 is the same 1/1024. Each halving removes one segment and adds two, so depth 13
      // holds 14 segments.
      const double um = (s.ua + s.ub) * 0.5;
      // A full stack or a segment that no longer splits ends the halving
      // there (neither happens for a B of slope at most 8).
      if ((s.ub - s.ua < epsU && s.pb - s.pa < epsU) || top + 2 > kDouglasStack || !(um > s.ua && um < s.ub)) {
        out.emplace_back(s.ub, s.pb);
        continue;
      }
      const double pm = calcCDF01(um);
      if (!std::isfinite(pm)) return qe_ns::kUnspecifiedError;
      // The right half goes in first so that the left half is taken out next; swapping the two
      // pushes would break the ascending order of the points.
      stack[top++] = Segment{um, pm, s.ub, s.pb};
      stack[top++] = Segment{s.ua, s.pa, um, pm};
    }
  } catch (const std::bad_alloc&) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  return qe_ns::kSuccess;
}

void NormalizerMultiSkew::FillMultiSkewCoefficients() {
  const size_t n = massiveZ.size();
  const size_t lines = n == 0 ? 0 : n - 1;
  coefZtoY.resize(lines);
  coefYtoZ.resize(lines);
  for (size_t i = 0; i < lines; ++i) {
    const double dZ = massiveZ[i + 1] - massiveZ[i];
    const double dY = static_cast<double>(massiveY[i + 1]) - static_cast<double>(massiveY[i]);
    // Data -> score; flat at the mid score where the slope would overflow or
    // the data step is zero (0 / 0 would give a NaN line).
    if (dZ * qe_ns::kLargestFloat >= dY && dZ > 0.0) {
      const double a = dY / dZ;
      coefZtoY[i] = {a, massiveY[i] - massiveZ[i] * a};
    } else {
      coefZtoY[i] = {0.0, static_cast<float>(massiveY[i] + massiveY[i + 1]) * 0.5};
    }
    // Score -> data; a score step below 1e-5 maps to the data midpoint.
    if (dY * qe_ns::kLargestFloat >= dZ && dY >= 1e-5) {
      const double a = dZ / dY;
      coefYtoZ[i] = {a, massiveZ[i] - massiveY[i] * a};
    } else {
      coefYtoZ[i] = {0.0, (massiveZ[i] + massiveZ[i + 1]) * 0.5};
    }
  }
}

int NormalizerMultiSkew::NormalizerMultiSkewInit(const NormalizerMultiSkewParameters& params,
                                                 const volatile int32_t& cancel) {
  return Fit(params, cancel, nullptr);
}

int NormalizerMultiSkew::Fit(const NormalizerMultiSkewParameters& params, const volatile int32_t& cancel,
                             qe_ns::WorkerPool* pool) {
  using namespace qe_ns;
  const NormalizerSampleData* data = params.data;
  // Missing arrays are accepted with a count of 0, which is then reported as too little data
  // instead of bad parameters.
  if (data == nullptr || (data->count > 0 && (data->values == nullptr || data->weights == nullptr))) {
    return kIncorrectParameters;
  }
  if (data->count == 0) return kNotEnoughData;
  try {
    // 1. The weighted moments (the weights are taken to sum to 1).
    const uint32_t n = data->count;
    double mean = 0.0;
    for (uint32_t i = 0; i < n; ++i) mean += data->weights[i] * data->values[i];
    double variance = 0.0;
    // A second pass around the finished mean avoids subtracting two large, nearly equal sums.
    // Values 1 and 3 with weights 0.5 each give mean 2 and variance 1.
    for (uint32_t i = 0; i < n; ++i) {
      const double d = data->values[i] - mean;
      variance += data->weights[i] * d * d;
    }
    const double sd = std::sqrt(variance);

    // 2. The search.
    const CancelPointer volatile cancelPointer = &cancel;
    MultiSkewModel model{};
    // Nothing in this object has been written so far, so a failed or cancelled search leaves the
    // previous model in place.
    if (int code = MultiSkewModelSearch(*data, params.baseDistribution, mean, sd,
                                        static_cast<int32_t>(params.numberOfComponents), cancelPointer, pool, &model)) {
      return code;
    }

    // 3 to 5. The model, its weights normalised.
    baseDistribution = model.baseKind;
    maxComponents = model.fit.K;
    componentCount = std::min(model.fit.M, kComponents);
    std::copy(model.fit.weights, model.fit.weights + kComponents, components);
    estimatedAIC = -2.0 * model.fit.value;
    // A Student t with infinitely many degrees of freedom is a normal distribution, so a
    // non-finite third parameter switches the marginal to normal. baseDistribution still records
    // the kind the search reported, and the two can therefore differ.
    marginalKind =
        model.baseKind == kMarginalStudentT && !std::isfinite(model.fit.p2) ? kMarginalNormal : model.baseKind;
    // Scaled so that the mixture is a distribution function reaching 1 at u = 1: weights 2 and 6
    // become 0.25 and 0.75.
    double total = 0.0;
    for (uint32_t k = 0; k < componentCount; ++k) total += components[k];
    for (uint32_t k = 0; k < componentCount; ++k) components[k] /= total;

    // 6. The marginal, made afresh from what the winner was set from.
    marginal.reset();
    // Built in a local and moved into the member only once it is fully set, so after an error the
    // member is null and getPd answers 0.
    std::unique_ptr<MarginalDistribution> g = CreateMarginalDistribution(marginalKind);
    if (g == nullptr) return kNotEnoughMemory;
    int code = g->SetFromMoments(model.fit.p0, model.fit.p1, model.fit.p2);
    // This code is no failure: it says that the kind cannot be set from moments and must be fitted
    // to the weighted values.
    if (code == kMarginalMadeOtherWay) code = g->FitFromData(n, data->values, data->weights, cancelPointer);
    if (code != kSuccess) return code;
    marginal = std::move(g);

    // 7 and 8. The table points along B.
    prepCDF();
    // The tail cut shrinks for large samples: up to a sampleSize of 2500 it is 0.0001, at 10000 it
    // is 0.000025.
    const double epsP = std::min(0.0001, 0.25 / static_cast<double>(data->sampleSize));
    std::vector<std::pair<double, double>> points;
    if (int pcode = FindPositionsByDouglas(points, kTableStep, epsP)) return pcode;

    // 9 to 12. The table.
    InvalidateClassifiers();
    massiveZ.resize(points.size());
    massiveY.resize(points.size());
    // Both coordinates come from the same u: the data value is the marginal's quantile of u, the
    // score the normal quantile of B(u). A point with B(u) = 0.5 gets score 0.
    for (size_t i = 0; i < points.size(); ++i) {
      massiveZ[i] = marginal->Quantile(points[i].first);
      massiveY[i] = static_cast<float>(Laplace_1(points[i].second));
    }
    positiveData = IsPositiveMarginalKind(marginalKind);
    // Has to precede the coefficients, so that the added point gets its own line. Its two scores
    // are equal, so the way back is flat: with a first quantile of 3, that line returns 1.5.
    if (positiveData) {
      // The data range [0, first quantile] maps to the first score.
      massiveZ.insert(massiveZ.begin(), 0.0);
      massiveY.insert(massiveY.begin(), massiveY.front());
    }
    FillMultiSkewCoefficients();
    // Comes after the points and lines are complete, as the classifiers were invalidated before
    // the table was resized.
    if (int fcode = FillClassifies()) return fcode;

    // 13. The back-transformed moments of a standard normal score.
    CalculateMeanOrVariation(&estimatedMean, &estimatedSd, 0.0, 1.0);
    return kSuccess;
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    // The allocation may have failed with the table half rebuilt, so the classifiers are
    // invalidated again.
    InvalidateClassifiers();
    return kNotEnoughMemory;
  }
}

// The order of the calls is the stream layout, so a field added or moved here changes the format
// for reading and writing at once.
int NormalizerMultiSkew::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  using namespace qe_ns;
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  if (!SaveLoadTag("NormalizerMultiSkew", cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(14, cursor, size, mode)) return kStreamMismatch;
  if (int code = Transformation::SaveLoad(cursor, size, mode)) return code;
  // The four values pass through locals, so that what is read reaches the members only after the
  // range checks below.
  int32_t base = baseDistribution;
  int32_t kind = marginalKind;
  uint32_t cap = maxComponents;
  uint32_t M = componentCount;
  if (int code = SaveLoadInt32(base, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(kind, cursor, size, mode)) return code;
  if (int code = SaveLoadWord32(cap, cursor, size, mode)) return code;
  if (int code = SaveLoadWord32(M, cursor, size, mode)) return code;
  if (reading) {
    // The weight arrays hold 8 entries; the kinds are the search's.
    if (M > kComponents || cap > kComponents) return kStreamMismatch;
    if (base < -1 || base > kMarginalLogEmpirical) return kStreamMismatch;
    if (kind != -1 && !IsMarginalKind(kind)) return kStreamMismatch;
    baseDistribution = base;
    marginalKind = kind;
    maxComponents = cap;
    componentCount = M;
  }
  // Taken after componentCount has been replaced, so a read fetches as many weights and terms as
  // the stream announces: 3 components mean 3 of each.
  const uint32_t stored = std::min(componentCount, kComponents);
  if (int code = SaveLoadDoubles(stored, components, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(estimatedAIC, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(estimatedMean, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(estimatedSd, cursor, size, mode)) return code;
  if (int code = SaveLoadDoubles(stored, cdfTerms, cursor, size, mode)) return code;
  // One byte tells whether a marginal block follows; on reading, the stream's value replaces this
  // one.
  uint8_t held = marginal != nullptr ? 1 : 0;
  if (int code = SaveLoadByte(held, cursor, size, mode)) return code;
  if (reading) {
    if (held > 1) return kStreamMismatch;
    positiveData = IsPositiveMarginalKind(marginalKind);
    if (held == 0) {
      marginal.reset();
      return kSuccess;
    }
    // A kind of -1 passed the earlier check, but it cannot go with a stored marginal.
    if (!IsMarginalKind(marginalKind)) return kStreamMismatch;
    // The present marginal is reused only if its kind matches and the mode also includes writing;
    // a pure read starts from a new object.
    if (marginal == nullptr || marginal->Kind() != marginalKind || (mode & kStreamWrite) == 0) {
      marginal = CreateMarginalDistribution(marginalKind);
      if (marginal == nullptr) return kNotEnoughMemory;
    }
  }
  if (held == 0) return kSuccess;
  return marginal->SaveLoad(cursor, size, mode);
}
