// Internal access to a NormalizerMultiSkew: the fit on a chosen worker pool
// (tests and benchmarks pass private pools of any size) and the parts of
// the model the exported interface does not show. Same threading rules as
// the object.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "qeengine/normalizer_multi_skew.h"
#include "runtime/thread_pool.h"
#include "transform/marginal_distribution.h"

namespace qe_ns {

struct NormalizerMultiSkewAccess {
  // NormalizerMultiSkewInit with the search on pool (null: the process-wide
  // pool).
  static int Fit(NormalizerMultiSkew& n, const NormalizerMultiSkewParameters& params, const volatile int32_t& cancel,
                 WorkerPool* pool) {
    return n.Fit(params, cancel, pool);
  }
  static int32_t MarginalKind(const NormalizerMultiSkew& n) { return n.marginalKind; }
  static const MarginalDistribution* Marginal(const NormalizerMultiSkew& n) { return n.marginal.get(); }
  static const double* CdfTerms(const NormalizerMultiSkew& n) { return n.cdfTerms; }
  // B and its inverse for the current model.
  static double Cdf01(NormalizerMultiSkew& n, double t) {
    n.prepCDF();
    return n.calcCDF01(t);
  }
  static double Cdf01Inverse(NormalizerMultiSkew& n, double p) {
    n.prepCDF();
    return n.calcCDF01_1(p);
  }
  static int TablePoints(NormalizerMultiSkew& n, std::vector<std::pair<double, double>>& out, double epsU,
                         double epsP) {
    n.prepCDF();
    return n.FindPositionsByDouglas(out, epsU, epsP);
  }
  // Sets a model by hand (the weights as given, not normalised).
  static void SetModel(NormalizerMultiSkew& n, int32_t base, std::unique_ptr<MarginalDistribution> g, uint32_t cap,
                       const std::vector<double>& weights, double aic, double mean, double sd) {
    n.baseDistribution = base;
    n.marginalKind = g != nullptr ? g->Kind() : -1;
    n.marginal = std::move(g);
    n.maxComponents = cap;
    n.componentCount = static_cast<uint32_t>(weights.size());
    for (size_t k = 0; k < weights.size() && k < 8; ++k) n.components[k] = weights[k];
    n.estimatedAIC = aic;
    n.estimatedMean = mean;
    n.estimatedSd = sd;
  }
};

}  // namespace qe_ns
