/*
 * Fits a mixture of normal kernels to weighted data and turns its cumulative distribution into a
 * table of value and score breakpoints. NormalizerGaussianInit does the work in a fixed order:
 * fit, sort, prune and rescale the kernels, then place the breakpoints, score them and build the
 * lines and lookups. The kernels stay in the object beside the table, because getPd computes the
 * density from them directly and SaveLoad stores both. Init therefore has to succeed, or a stored
 * state be read, before the density or the table means anything.
 */
#include "qeengine/normalizer_gaussian.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "transform/chord_fit.h"
#include "transform/kernel_mixture_fit.h"
#include "transform/kernel_mixture_table.h"

namespace {

constexpr uint32_t kLargestKernelCap = 64;
// Limits only the reported maximum, not the fit: with 300 values the fit may use up to 64 kernels
// while maxNumberOfKernels is 8.
constexpr uint32_t kStoredKernelCap = 8;
// Kernels removed from the light end may weigh this much together.
constexpr double kRemovedWeightBudget = 0.0001;
constexpr double kInverseSqrtTwoPi = 0.3989422804014327;

}  // namespace

GaussianKernelsParams::GaussianKernelsParams() : maxNumberOfKernels(0) {}
GaussianKernelsParams::GaussianKernelsParams(const GaussianKernelsParams& other) = default;
GaussianKernelsParams& GaussianKernelsParams::operator=(const GaussianKernelsParams& other) = default;
GaussianKernelsParams::~GaussianKernelsParams() = default;

unsigned GaussianKernelsParams::GetMaxNumberOfKernels() const { return maxNumberOfKernels; }

unsigned GaussianKernelsParams::GetNumberOfKernels() const { return static_cast<unsigned>(kernels.size()); }

// The pointer aims into the vector, so a new Init or a reading SaveLoad can leave it dangling.
const GaussianKernels* GaussianKernelsParams::GetKernels() const { return kernels.empty() ? nullptr : kernels.data(); }

NormalizerGaussian::NormalizerGaussian() : Transformation(true) {}
NormalizerGaussian::NormalizerGaussian(const NormalizerGaussian& other) = default;
NormalizerGaussian& NormalizerGaussian::operator=(const NormalizerGaussian& other) = default;
NormalizerGaussian::~NormalizerGaussian() = default;

QENormalizerTypeEnum NormalizerGaussian::GetNormalizerType() const { return QENormalizerTypeGaussian; }

// The parameters are a base part of this object, so the pointer lives as long as the normalizer
// and shows later changes.
const GaussianKernelsParams* NormalizerGaussian::GetGaussianKernelsParams() const { return this; }

bool NormalizerGaussian::getCpb(int capability) const { return capability == 1 || capability == 2; }

float NormalizerGaussian::getPd(double x) const {
  double density = 0.0;
  for (const GaussianKernels& k : kernels) {
    // Kernels pruned by Init keep weight 0 and a NaN mean and sd; without this skip a single one
    // would turn the whole sum into NaN. The negated tests also drop NaN weights and deviations.
    if (!(k.weight > 0.0) || !(k.sd > 2.2250738585072014e-307)) continue;
    const double z = (x - k.mean) / k.sd;
    density += k.weight * kInverseSqrtTwoPi / k.sd * std::exp(-0.5 * (z * z));
  }
  return static_cast<float>(density);
}

// Works on the members directly, so after a nonzero code the earlier table and kernels are gone
// too.
int NormalizerGaussian::NormalizerGaussianInit(const NormalizerGaussianParameters& params,
                                               const volatile int32_t& cancel) {
  using namespace qe_ns;
  try {
    // 1. A previous table and its kernels are discarded.
    TransformationClean();
    kernels.clear();
    const NormalizerSampleData* data = params.data;
    if (data == nullptr || (data->count > 0 && (data->values == nullptr || data->weights == nullptr))) {
      return kIncorrectParameters;
    }
    const CancelPointer volatile cancelPointer = &cancel;
    KernelMixtureFit fit(*data, params.tolerance, cancelPointer);

    // 2. The cap, and the count asked for (compared as signed numbers, so -1
    // keeps the automatic choice).
    const uint32_t cap = std::max<uint32_t>(1, std::min<uint32_t>(kLargestKernelCap, (data->count + 1) / 3));
    maxNumberOfKernels = std::min(kStoredKernelCap, cap);
    // A request of 10 with a cap of 3 becomes 3, while 0 and anything below -1 is refused.
    const int32_t K = std::min(params.numberOfKernels, static_cast<int32_t>(cap));
    if (K == 0 || K < -1) return kIncorrectParameters;

    // 3. The mixture.
    if (int code = fit.Fit(K)) return code;

    // 4. Kernels heaviest first (then by mean, then widest first).
    for (const KernelMixtureFit::Component& c : fit.components()) {
      // The component holds the factor c of the squared distance in the exponent, c = -1 / (2
      // sd^2); c = -2 gives sd = sqrt(0.25) = 0.5. A positive c gives NaN, which the next test
      // catches.
      const GaussianKernels k{c.w, c.m, std::sqrt(-0.5 / c.c)};
      if (std::isnan(k.weight) || std::isnan(k.mean) || std::isnan(k.sd)) return kUnspecifiedError;
      kernels.push_back(k);
    }
    std::stable_sort(kernels.begin(), kernels.end(), [](const GaussianKernels& a, const GaussianKernels& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      if (a.mean != b.mean) return a.mean < b.mean;
      return a.sd > b.sd;
    });

    // 5. The lightest kernels go while they fit into the budget.
    double budget = kRemovedWeightBudget;
    // Runs from the light end and stops at the first kernel that no longer fits. With weights
    // 0.00005, 0.00004 and 0.00003 at the end, the last two go, leaving 0.00003 of the budget, and
    // 0.00005 stays. Removed entries keep their place in the vector and still count in
    // GetNumberOfKernels.
    for (size_t i = kernels.size(); i-- > 0;) {
      if (!(kernels[i].weight <= budget)) break;
      budget -= kernels[i].weight;
      kernels[i] = GaussianKernels{0.0, std::nan(""), std::nan("")};
    }
    double total = 0.0;
    for (const GaussianKernels& k : kernels) total += k.weight;
    // Written so that a NaN total fails as well; the division after it makes the weights sum to 1
    // again, up to rounding.
    if (kernels.empty() || !(total > 0.9)) return kIncorrectParameters;
    for (GaussianKernels& k : kernels) k.weight /= total;

    // 6. The main kernel: the first of largest positive weight.
    const GaussianKernels* main = nullptr;
    // main points into kernels, so the vector must not grow or be reordered until the breakpoints
    // are placed.
    for (const GaussianKernels& k : kernels) {
      if (k.weight > 0.0 && (main == nullptr || k.weight > main->weight)) main = &k;
    }
    if (main == nullptr) return kUnspecifiedError;

    // 7 and 8. The ends of the table and the data breakpoints.
    double lo = 0.0;
    double hi = 0.0;
    if (int code = FindKernelMixtureRange(kernels.data(), kernels.size(), main->mean, main->sd, &lo, &hi)) {
      return code;
    }
    if (int code = PlaceKernelBreakpoints(kernels.data(), kernels.size(), lo, hi, main->sd, &massiveZ)) {
      return code;
    }

    // 9. The scores.
    massiveY.resize(massiveZ.size());
    for (size_t i = 0; i < massiveZ.size(); ++i) {
      const float y = static_cast<float>(Laplace_1(KernelMixtureCdf(kernels.data(), kernels.size(), massiveZ[i])));
      // A non-finite score ends the construction; it is not clamped to the largest float as
      // ScoreOf does for the direct normalizers.
      if (!std::isfinite(y)) return kUnspecifiedError;
      massiveY[i] = y;
    }

    // 10. The lines and the lookups.
    FillIntervalCoefficients();
    return FillClassifies();
  } catch (const std::bad_alloc&) {
    qe_ns::ResetFloatingPointUnit();
    InvalidateClassifiers();
    return qe_ns::kNotEnoughMemory;
  }
}

// The same sequence of calls serves reading and the other modes, so the order of the fields is the
// stream format: tag, version number, base table, cap, count, kernels.
int NormalizerGaussian::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  using namespace qe_ns;
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  if (!SaveLoadTag("NormalizerGaussian", cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(4, cursor, size, mode)) return kStreamMismatch;
  if (int code = Transformation::SaveLoad(cursor, size, mode)) return code;
  uint32_t cap = maxNumberOfKernels;
  if (int code = SaveLoadWord32(cap, cursor, size, mode)) return code;
  uint32_t count = static_cast<uint32_t>(kernels.size());
  if (int code = SaveLoadWord32(count, cursor, size, mode)) return code;
  if (reading) {
    // A fit never stores more than 8 as its cap or more than 64 kernels.
    if (cap > kStoredKernelCap || count > kLargestKernelCap) return kStreamMismatch;
    // Checked before the resize, so a count the stream cannot back allocates nothing; each kernel
    // needs 24 bytes.
    if (!StreamHasRoom(cursor, count, 3 * sizeof(double))) return kStreamMismatch;
    maxNumberOfKernels = cap;
    try {
      kernels.resize(count);
    } catch (const std::bad_alloc&) {
      qe_ns::ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  }
  // When reading, the vector already has its final size and this loop fills it in place. Pruned
  // kernels pass through as well, with their zero weight and NaN values.
  for (GaussianKernels& k : kernels) {
    if (int code = SaveLoadDouble(k.weight, cursor, size, mode)) return code;
    if (int code = SaveLoadDouble(k.mean, cursor, size, mode)) return code;
    if (int code = SaveLoadDouble(k.sd, cursor, size, mode)) return code;
  }
  return kSuccess;
}
