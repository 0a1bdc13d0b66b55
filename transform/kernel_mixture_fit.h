// KernelMixtureFit: the mixture of normal kernels behind the Gaussian-kernel
// normalizer, fitted to a weighted sample by expectation-maximisation.
//
// A fit of K kernels starts EM from three initialisations (a segmentation of
// the sorted data into K groups, evenly spaced kernels, and kernels weighted
// by the data mass of K equal bins) and keeps the one of highest
// log-likelihood; its criterion is 3 K - log-likelihood. The automatic choice
// tries K = 1, 2, .. up to min((n + 1) / 3, 64, 8) and keeps the last model
// that improved the criterion by more than 2 (KernelCountRule). No kernel is
// ever narrower than the data's resolution (DataResolution), none starts
// narrower than a thirteenth of the data's standard deviation.
//
// EM and the segmentation are bounded (10,000 iterations, 10,000 passes) and
// refuse a log-likelihood that is not finite. The object works on the
// caller's arrays, which must outlive it; one thread uses it; only the cancel
// flag is shared with the host, read once per kernel in every E- and M-step.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/normalizer_parameters.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

// The finest decimal step of the values: each |x| >= the smallest normal
// float is scaled into [1e5, 1e6), rounded, and its trailing decimal zeros
// (at most 7) added to the scaling exponent; the result is 10 to the
// smallest such exponent (1e38 when no value counts).
double DataResolution(const double* values, uint32_t n);

// sum of w (x - mean)^2 / sum of w, with the weighted mean.
double WeightedVariance(const double* values, const double* weights, uint32_t n);

// Contiguous groups of the sorted values around their weighted means, moved
// boundary by boundary until no boundary moves (or, checked every seventh
// pass, the within-group sum of squares stops falling); empty groups are
// removed. bounds receives groups + 1 entries (group g is [bounds[g],
// bounds[g + 1])), means one per group.
void KernelSegmentation(const double* values, const double* weights, uint32_t n, uint32_t K,
                        std::vector<uint32_t>* bounds, std::vector<double>* means);

// The automatic choice of the kernel count from the criteria of K = 1, 2, ..
// in turn: Next says whether the model of this K becomes the chosen one and
// whether to go on.
class KernelCountRule {
 public:
  struct Step {
    bool choose;
    bool stop;
  };
  Step Next(double criterion);

 private:
  double reference_ = 1.7976931348623157e308;
  int strikes_ = 0;
};

class KernelMixtureFit {
 public:
  // One internal component: weight, mean, c = -0.5 / sd^2 and the density
  // factor a = 1 / (sd sqrt(2 pi)).
  struct Component {
    double w;
    double m;
    double c;
    double a;
  };

  // The data must hold at least one value.
  KernelMixtureFit(const NormalizerSampleData& data, double tolerance, const CancelPointer volatile& cancel);

  // Fits K kernels (K = -1: the automatic choice). 0; 23 for a fixed K above
  // min((n + 1) / 3, 64) or below -1; 45 for the automatic choice with fewer
  // than two values, and for data without variance; 36 when the
  // segmentation finds fewer groups than K; 25 when cancelled; 2 for memory;
  // 1 for a log-likelihood that is not finite.
  int Fit(int32_t K);

  const std::vector<Component>& components() const { return components_; }
  double criterion() const { return criterion_; }
  double logLikelihood() const { return logLikelihood_; }
  double resolution() const { return resolution_; }

 private:
  int FitKernels(uint32_t K);
  int Select(uint32_t largest);
  // The three starts.
  int InitialiseBySegmentation(uint32_t K, std::vector<Component>& c) const;
  void InitialiseEvenly(uint32_t K, std::vector<Component>& c) const;
  void InitialiseByBinnedMass(uint32_t K, std::vector<Component>& c) const;
  int RunEm(std::vector<Component>& c, double* ll);
  int EStep(const std::vector<Component>& c);
  int MStep(std::vector<Component>& c);
  double LogLikelihood(const std::vector<Component>& c) const;
  static void SetDensityFactor(Component& k);

  const double tolerance_;
  const uint32_t n_;
  const uint32_t sampleSize_;
  const double* x_;
  const double* v_;
  const CancelPointer volatile& cancel_;
  double resolution_;
  double cMin_;
  double variance_;
  double cVar_;
  std::vector<std::vector<double>> responsibility_;
  std::vector<double> total_;
  std::vector<Component> components_;
  double criterion_ = 0.0;
  double logLikelihood_ = 0.0;
};

}  // namespace qe_ns
