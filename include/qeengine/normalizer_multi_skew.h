// NormalizerMultiSkew: the data's distribution as a base distribution G
// warped by a mixture of Bernstein (beta) components,
//   F(x) = B(G(x)),  B(u) = sum over k < M of w_k I_u(k + 1, M - k),
// and the normal-score table of F.
//
// NormalizerMultiSkewInit chooses G (Student t with its degrees of freedom,
// log-normal, gamma, or an empirical flexible curve of the data or of their
// logarithm), M (1 to 8) and the weights by a penalised maximum-likelihood
// search whose candidates run in parallel on the library's worker pool (the
// result does not depend on the number of workers), then places table points
// along B so that neighbouring points differ by less than 0.001 in u and in
// B(u), over the probabilities epsP to 1 - epsP of F, epsP = min(1e-4, 0.25 /
// sampleSize). Beyond the table the end lines are extended; with a positive
// base (log-normal, gamma, log-empirical) the table starts at 0. getPd is
// b(G(x)) g(x).
//
// MultiSkewParams is the description the host reads back through
// GetMultiSkewParams. The object owns its marginal distribution; copies hold
// their own. Filling, loading and assignment need exclusive access; a fitted
// object is read-only and may be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/normalizer_parameters.h"
#include "qeengine/transformation.h"

namespace qe_ns {
class MarginalDistribution;
class WorkerPool;
struct NormalizerMultiSkewAccess;
}  // namespace qe_ns

// The base distributions the multi-skew search can choose.
enum BaseDistribution : int32_t {
  BaseDistributionStudentT = 0,
  BaseDistributionLogNormal = 1,
  BaseDistributionGamma = 2,
  BaseDistributionEmpirical = 3,
  BaseDistributionLogEmpirical = 4,
};

class QE_EXPORT MultiSkewParams {
 public:
  virtual ~MultiSkewParams();
  // The base kind of the fitted model (-1 before a fit).
  virtual BaseDistribution GetBaseDistribution() const = 0;
  // -2 times the best penalised log-likelihood of the search.
  virtual double GetEstimatedMaximumLikelihoodAIC() const = 0;
  // The mean and standard deviation of the data value when the score is
  // standard normal.
  virtual double GetEstimatedMean() const = 0;
  virtual double GetEstimatedStandardDeviation() const = 0;
  // The component cap min(8, max(1, count / 2)) and the components used.
  virtual unsigned GetMaxNumberOfComponents() const = 0;
  virtual unsigned GetNumberOfComponents() const = 0;
  // The weights w_0 .. w_(M-1), summing to 1; never null.
  virtual const double* GetComponents() const = 0;

 protected:
  MultiSkewParams() = default;
  MultiSkewParams(const MultiSkewParams&) = default;
  MultiSkewParams& operator=(const MultiSkewParams&) = default;
};

class QE_EXPORT NormalizerMultiSkew : public Transformation, public MultiSkewParams {
 public:
  NormalizerMultiSkew();
  NormalizerMultiSkew(const NormalizerMultiSkew& other);
  NormalizerMultiSkew& operator=(const NormalizerMultiSkew& other);
  ~NormalizerMultiSkew() override;

  // Fits the model to params.data and fills the table. Returns 0; 23
  // without a data record; 39 for an empty sample; the search's codes (72
  // when only positive bases were possible and the data hold a value at or
  // below 0, 47 when no model could be fitted, 25 when cancelled, 2 for
  // memory) and the marginal's, with the table as it was before; 1 when the
  // table points meet a probability that is not finite; 3 when the table's
  // breakpoints are not finite and ascending.
  int NormalizerMultiSkewInit(const NormalizerMultiSkewParameters& params, const volatile int32_t& cancel);

  QENormalizerTypeEnum GetNormalizerType() const override;
  const MultiSkewParams* GetMultiSkewParams() const override;
  // b(G(x)) g(x) as a float: the Bernstein density at the base's probability
  // times the base density. 0 without a fitted model.
  float getPd(double x) const override;
  // True for 1 (getPd) and 2 (getDf).
  bool getCpb(int capability) const override;
  // The "NormalizerMultiSkew" block, version 14: the Transformation block,
  // base kind, marginal kind, component cap, M, the M weights, the AIC, mean
  // and standard deviation, the M latest terms of B, a byte telling whether a
  // marginal follows, and the marginal's own block. Reading refuses with 29
  // a wrong tag or version, a short stream, counts above 8 and unknown kinds;
  // 2 for memory.
  int SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) override;

  BaseDistribution GetBaseDistribution() const override;
  double GetEstimatedMaximumLikelihoodAIC() const override;
  double GetEstimatedMean() const override;
  double GetEstimatedStandardDeviation() const override;
  unsigned GetMaxNumberOfComponents() const override;
  unsigned GetNumberOfComponents() const override;
  const double* GetComponents() const override;

 private:
  friend struct qe_ns::NormalizerMultiSkewAccess;
  static constexpr uint32_t kComponents = 8;

  // The fit, with the search on the given pool (null: the process-wide one).
  int Fit(const NormalizerMultiSkewParameters& params, const volatile int32_t& cancel, qe_ns::WorkerPool* pool);
  // binomials[j] = C(M, j + 1). Returns 0.
  int prepCDF();
  // B(t), its terms kept in cdfTerms.
  double calcCDF01(double t);
  // The t with B(t) = p.
  double calcCDF01_1(double p);
  // The table points (u, B(u)) from uLo to uHi by halving segments until
  // both differences are below epsU. 0; 1 for a probability that is not
  // finite; 2 for memory.
  int FindPositionsByDouglas(std::vector<std::pair<double, double>>& out, double epsU, double epsP);
  // The lines of the table (the interval rule with the score step taken in
  // double).
  void FillMultiSkewCoefficients();

  int32_t baseDistribution;
  int32_t marginalKind;
  uint32_t maxComponents;
  uint32_t componentCount;
  double components[kComponents];
  double estimatedAIC;
  double estimatedMean;
  double estimatedSd;
  uint32_t binomials[kComponents];
  double cdfTerms[kComponents];
  std::unique_ptr<qe_ns::MarginalDistribution> marginal;
};
