// Bands of weighted quantiles over a set of weighted components (the
// simulated models of the subsets around a location): at an abscissa, the
// 0.25, 0.5, 0.75 and 0.9 quantiles of the component values, memoised per
// abscissa and interpolated between the nodes of a linear or logarithmic
// grid, so that a band of many abscissas pays for each node once.
//
// DensityGridCache owns its records (keyed by the abscissa's exact bits);
// the subclasses own their components. SemivariogramGrid evaluates each
// component's semivariogram at a lag, PredictiveDensityGrid each component's
// predictive density at a value. A grid belongs to the thread that draws one
// band; nothing is locked.
//
// Codes: 0, or 2 when memory runs out or there are no components (a record
// already inserted then stays, NaN where nothing was computed).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "matrix/fillet_curve.h"

namespace qe_ns {

// The weighted quantiles at 0.25, 0.5, 0.75 and 0.9; NaN until computed.
struct DensityGridRecord {
  double q[4];
};

class DensityGridCache {
 public:
  DensityGridCache() = default;
  DensityGridCache(const DensityGridCache&) = delete;
  DensityGridCache& operator=(const DensityGridCache&) = delete;
  virtual ~DensityGridCache() = default;

  virtual uint32_t ComponentCount() const = 0;
  // values[i], weights[i] = value and weight of component i at x.
  virtual int FillComponents(double* values, double* weights, double x) const = 0;

  // The record of abscissa x, computed on the first request.
  int GetRecord(double x, const DensityGridRecord** record);

  // quartiles[0..2] and *q90 at x, interpolated between the grid nodes
  // around x: mode 1 a logarithmic grid of ratio step, mode 2 a linear grid
  // of spacing step, any other mode (or a non-finite node) x itself.
  int Interpolate(double* quartiles, double* q90, int mode, double step, double x);

 private:
  std::unordered_map<uint64_t, std::unique_ptr<DensityGridRecord>> records_;
};

// Semivariogram values nugget + partialSill g(h) of a kind.
class SemivariogramGrid final : public DensityGridCache {
 public:
  struct Component {
    double weight;
    double nugget;
    double partialSill;
    double a;
    double b;
  };

  uint32_t ComponentCount() const override { return static_cast<uint32_t>(components.size()); }
  int FillComponents(double* values, double* weights, double h) const override;

  int32_t kind = 2;
  bool plain = false;  // the plain form g(h); else the combined form
  std::vector<Component> components;
};

// Predictive densities: the normal density of each component carried back
// through its curve (and the logarithm when logarithmic).
class PredictiveDensityGrid final : public DensityGridCache {
 public:
  struct Component {
    double weight;
    FilletCurve<double> curve;
    double mean;
    double inverseSd;
  };

  uint32_t ComponentCount() const override { return static_cast<uint32_t>(components.size()); }
  int FillComponents(double* values, double* weights, double x) const override;

  bool logarithmic = false;
  std::vector<Component> components;
};

// Four weighted quantiles of n values at absolute cumulative-weight targets
// (weights expected to sum to 1): where a target falls strictly between two
// running sums, the value where the sum first reaches it; where it equals a
// running sum, the midpoint of that value and the next. 0; 2 when n is 0 or
// memory runs out.
int WeightedQuantiles(double* out, const double* targets, uint32_t n, const double* values, const double* weights);

}  // namespace qe_ns
