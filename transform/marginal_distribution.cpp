/*
 * Supplies the default answers of the marginal interface and the factory that turns a kind number
 * into an object. A concrete class overrides the making method that suits it; the other keeps
 * answering 67, which MultiSkewEvaluate takes as the signal to fit from data instead.
 */
#include "transform/marginal_distribution.h"

#include <cmath>
#include <new>

#include "transform/empirical_distribution.h"
#include "transform/parametric_marginals.h"

namespace qe_ns {

MarginalDistribution::~MarginalDistribution() = default;

int32_t MarginalDistribution::ExtraParameterCount() const { return 0; }

bool MarginalDistribution::UsesThirdParameter() const { return false; }

int MarginalDistribution::SetFromMoments(double, double, double) { return kMarginalMadeOtherWay; }

int MarginalDistribution::FitFromData(uint32_t, const double*, const double*, const CancelPointer volatile&) {
  return kMarginalMadeOtherWay;
}

double MarginalDistribution::Density(double x) const { return std::exp(LogDensity(x)); }

// MultiSkewEvaluate reports a null from here as lack of memory, so an unknown kind passed to it
// surfaces under that code too.
std::unique_ptr<MarginalDistribution> CreateMarginalDistribution(int32_t kind) {
  try {
    switch (kind) {
      case kMarginalStudentT:
        return std::make_unique<StudentTDistribution>();
      case kMarginalLogNormal:
        return std::make_unique<LogNormalDistribution>();
      case kMarginalGamma:
        return std::make_unique<GammaDistribution>();
      case kMarginalEmpirical:
        return std::make_unique<EmpiricalDistribution>(false);
      case kMarginalLogEmpirical:
        return std::make_unique<EmpiricalDistribution>(true);
      case kMarginalNormal:
        return std::make_unique<NormalDistribution>();
      default:
        return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace qe_ns
