// qe_ns::GWROptimizeParameter<GWR2D> (final class GWROptimizeParameter2D):
// the bandwidth or neighbour-count optimiser of the geographically weighted
// regression.
//
// Optimize scores candidate settings, each on a temporary GWR2D of its own:
// with bandwidth selection 1 a number of neighbours n (adaptive kernel: the
// kernel parameter NaN, radius 0, n nearest), searched on 1 .. min(records,
// 1000) by geometric bisection; otherwise a fixed bandwidth h (the kernel
// parameter, searched on a log grid from the largest nearest-neighbour
// distance to ten times the largest 1000th-neighbour distance, radius
// 2.628260884878466 h, at most 1000 neighbours). A candidate scores its
// leave-one-out error (criterion 0) or its AICc (criterion 1, records that
// fail rejected). A candidate the model cannot fit scores NaN and is never
// chosen; the smaller score wins, a tie goes to the larger setting.
//
// Codes of Optimize: 0 with optimum written; 38 when there is no range (the
// largest nearest-neighbour distance is 0, an empty data set) or no
// candidate scored a finite value; 25 when cancelled; 2 (memory). second is
// neither read nor written.
//
// The data set and barriers are borrowed. Optimize is called by one thread;
// its candidates run on the worker pool.
#pragma once

#include <cstdint>

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/gwr_2d.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

class WorkerPool;

template <class Model>
class QE_EXPORT GWROptimizeParameter {
 public:
  enum BandwidthSelection : int32_t { eFixedBandwidth = 0, eNeighbourCount = 1 };
  enum OptimizationCriterion : int32_t { eCrossValidation = 0, eAICc = 1 };

  // The radius of a fixed-bandwidth candidate in bandwidths: where the
  // Gaussian kernel exp(-(d/h)²) falls to 1/1000.
  static constexpr double kRadiusPerBandwidth = 2.628260884878466;
  static constexpr int kMaxNeighbours = 1000;

  GWROptimizeParameter() = default;
  GWROptimizeParameter(const GWROptimizeParameter&) = default;
  GWROptimizeParameter& operator=(const GWROptimizeParameter&) = default;
  virtual ~GWROptimizeParameter();

  void SetData(DataStorage2D* data) { data_ = data; }
  void SetBarrier(FeatureStorage2D* barrier) { barrier_ = barrier; }
  void SetWeightFunction(eWeightFunctionID id) { weightFunction_ = id; }
  void UseConditionNumberLimit(bool use) { useConditionNumberLimit_ = use; }
  void SetConditionNumberLimit(double limit) { conditionNumberLimit_ = limit; }
  void SetCuttingProportion(double proportion) { cuttingProportion_ = proportion; }
  void SetOptimization(BandwidthSelection selection, OptimizationCriterion criterion) {
    bandwidthSelection_ = selection;
    optimizationCriterion_ = criterion;
  }

  int Optimize(double& optimum, double& second, const volatile int32_t* cancel);
  // The same on a given pool (tests).
  int Optimize(double& optimum, double& second, const volatile int32_t* cancel, WorkerPool& pool);

  // The score of one candidate (a count, or a log bandwidth): 0 with value
  // (NaN when the model cannot fit it), or 2 and 25 from the model.
  int PenaltyFunctionInternal(double& value, double parameter, const volatile int32_t& cancel);

  // The bounds of the log-bandwidth range over storage (its distinct
  // locations): 0, 38 without a nearest neighbour at a positive distance,
  // 25 when cancelled.
  static int BandwidthBounds(const DataStorage2D& storage, double& lower, double& upper,
                             const volatile int32_t& cancel);

 private:
  int Run(double& optimum, const volatile int32_t* cancel, WorkerPool* pool);

  DataStorage2D* data_ = nullptr;
  FeatureStorage2D* barrier_ = nullptr;
  eWeightFunctionID weightFunction_ = eWeightFunction2;
  bool useConditionNumberLimit_ = true;
  double conditionNumberLimit_ = 30.0;
  double cuttingProportion_ = 0.05;
  BandwidthSelection bandwidthSelection_ = eFixedBandwidth;
  OptimizationCriterion optimizationCriterion_ = eCrossValidation;
};

extern template class GWROptimizeParameter<GWR2D>;

class QE_EXPORT GWROptimizeParameter2D final : public GWROptimizeParameter<GWR2D> {
 public:
  GWROptimizeParameter2D() = default;
  GWROptimizeParameter2D(const GWROptimizeParameter2D&) = default;
  GWROptimizeParameter2D& operator=(const GWROptimizeParameter2D&) = default;
  ~GWROptimizeParameter2D() override;
};

}  // namespace qe_ns
