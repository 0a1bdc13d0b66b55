// The search of a variogram's non-linear parameters on integer lattices.
//
// Every parameter is an axis of integer indices; a point (one index per
// axis) is scored by the evaluate callback, which also fills the model that
// belongs to the point. Run scans a coarse grid exhaustively, then refines
// by a pattern search whose step per axis doubles while it pays and halves
// when it does not, and ends with a check of the full unit neighbourhood of
// the best point. A memo table scores every point at most once; the optional
// canonicalise callback maps equivalent points onto one representative, so
// that they share one score.
//
// The search runs its callbacks on the caller's thread and is not safe for
// concurrent use. It owns its axes, memo and best model; the context is
// borrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

struct LatticeAxis {
  bool wrap = false;  // periodic: index highIndex + 1 is index lowIndex
  int32_t lowIndex = 0;
  int32_t highIndex = 0;
  int32_t scanStart = 0;  // the coarse scan: scanStart, + scanStep, ... <= scanEnd
  int32_t scanEnd = 0;
  int32_t scanStep = 1;  // during the refinement: the axis's current step
};

class VariogramLatticeSearch {
 public:
  // Maps a point onto the representative of its class, in place.
  using CanonicaliseFunction = void (*)(int32_t* point, void* context);
  // Scores a point: 0 with *misfit set (+infinity or NaN: the point is not
  // usable) and *model filled, or an error code that ends the run.
  using EvaluateFunction = int32_t (*)(double* misfit, CombinedSillModels* model, const int32_t* point,
                                       void* context, CancelPointer cancel);

  VariogramLatticeSearch(EvaluateFunction evaluate, CanonicaliseFunction canonicalise, void* context);

  void AddAxis(const LatticeAxis& axis);
  const std::vector<LatticeAxis>& axes() const { return axes_; }

  // 0 with out = the model of the best point; 25 when the cancel flag is
  // raised (read before every point, also one the memo would answer); 22
  // (kNoValidSemivariogram) when no point of the coarse scan has a finite
  // misfit; 8 for an axis with a step below 1 or no index; 2 on memory exhaustion or an exception; any error of evaluate.
  // out is written only on 0. Resets the memo and the best point itself; the
  // steps a previous run left in the axes are kept.
  int32_t Run(CombinedSillModels& out, const volatile int32_t& cancel);

  // The best point (canonicalised after a successful run) and its misfit.
  const std::vector<int32_t>& bestPoint() const { return bestPoint_; }
  double bestMisfit() const { return bestMisfit_; }
  // How many points the evaluate callback scored in the last run.
  size_t evaluations() const { return memo_.size(); }

 private:
  struct PointHash {
    size_t operator()(const std::vector<int32_t>& point) const;
  };

  int32_t RunUnguarded(CombinedSillModels& out, CancelPointer cancel);
  bool Move(std::vector<int32_t>& point, size_t k, int32_t delta) const;
  int32_t Evaluate(const std::vector<int32_t>& point, CancelPointer cancel, double* misfit);
  int32_t Explore(std::vector<int32_t>& point, size_t k, CancelPointer cancel);

  EvaluateFunction evaluate_;
  CanonicaliseFunction canonicalise_;
  void* context_;
  std::vector<LatticeAxis> axes_;
  std::unordered_map<std::vector<int32_t>, double, PointHash> memo_;
  std::vector<int32_t> bestPoint_;
  double bestMisfit_;
  CombinedSillModels bestModel_;
};

}  // namespace qe_ns
