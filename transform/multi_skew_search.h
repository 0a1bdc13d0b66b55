// The model search of the multi-skew normalizer: which base distribution G
// (Student t with its degrees of freedom, log-normal, gamma, empirical,
// log-empirical), how many Bernstein components M and which weights describe
// the data best.
//
// Every candidate (kind, requested M) is fitted by MultiSkewEvaluate and
// scored by the penalised log-likelihood
//   value = sampleSize * (marginal log-likelihood + Bernstein log-likelihood)
//           - (non-zero weights - 1 + extra parameters of the marginal);
// the greatest value wins (-2 value is the reported AIC). Candidates run as
// independent jobs on a task group of the worker pool; a Student t job
// searches its degrees of freedom df = 1 / t^2 + 2 on the grid t = j / 16,
// coarse to fine, with the normal distribution at t = 0, its grid points
// again in parallel when the job runs on the caller's thread.
//
// The result does not depend on the number of workers or on the order in
// which jobs finish: every job computes alone on its own record, the winner
// is chosen in the fixed job order (the first of equal values), and the grid
// keeps the smallest index among equal values. Functions only; the data are
// read, never written.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "qeengine/normalizer_parameters.h"
#include "runtime/cancel_flag.h"
#include "runtime/thread_pool.h"
#include "transform/bernstein_mixture.h"
#include "transform/marginal_distribution.h"

namespace qe_ns {

// One fitted candidate: the value and what the marginal was set from.
struct MultiSkewCandidate {
  double value;
  double p0;   // the data mean
  double p1;   // the data standard deviation
  double p2;   // the degrees of freedom (NaN but for the Student t)
  uint32_t K;  // the component cap min(8, max(1, n / 2))
  uint32_t M;  // the components used
  double weights[kMaxBernsteinComponents];
};

// The winner of a search.
struct MultiSkewModel {
  int32_t baseKind;
  MultiSkewCandidate fit;
};

// The marginals of one search that are fitted to the data (the empirical
// kinds), fitted once per kind and copied for each candidate of that kind.
// The fit depends on the data only, so sharing it changes no result; it only
// spares the repeated fits of the candidates that differ in N. Safe to use
// from the search's jobs at once.
class FittedMarginalCache {
 public:
  // A copy of the kind's marginal fitted to the data, the fit running on the
  // first call (later callers of the kind wait for it); or the fit's code
  // (for every caller of the kind). 2 for memory.
  int Get(int32_t kind, const NormalizerSampleData& data, const CancelPointer volatile& cancel,
          std::unique_ptr<MarginalDistribution>* copy);

 private:
  struct Entry {
    qe_platform::CriticalSection lock{1024};
    bool done = false;
    int code = 0;
    std::unique_ptr<MarginalDistribution> fitted;
  };
  Entry empirical_;
  Entry logEmpirical_;
};

// Fits one candidate: the marginal of the kind (set from mean, sd and df, or
// fitted to the data when the kind needs them), M = min(K, N) components by
// the histogram EM with pruning, and the value. 0; 72 for a positive kind
// (1, 2, 4) with a value below the smallest normal float; 47 for a
// non-finite log-density, mixture density or value; 25 when cancelled; 2
// for memory; the marginal's own codes otherwise. With a cache, a marginal
// fitted to the data is taken from it.
int MultiSkewEvaluate(int32_t kind, int32_t N, const NormalizerSampleData& data, double mean, double sd, double df,
                      const CancelPointer volatile& cancel, MultiSkewCandidate* candidate,
                      FittedMarginalCache* cache = nullptr);

// The search. requestedBase < 0 tries the kinds 0 to 4, another value only
// that kind (none above 4); requestedComponents > 0 fixes N, else N = 1 to
// 8. Jobs run on pool (null: the process-wide pool) when there is more than
// one, the pool has more than one worker and the caller is not one of them;
// otherwise in turn on the caller. A job ending with 72 or 47 only drops out.
// 0 with *model set; 72 when no candidate succeeded and all ended with 72
// (also without any job), else 47; 25 when cancelled; 2 for memory; the
// first other code of a failed job.
int MultiSkewModelSearch(const NormalizerSampleData& data, int32_t requestedBase, double mean, double sd,
                         int32_t requestedComponents, const CancelPointer volatile& cancel, WorkerPool* pool,
                         MultiSkewModel* model);

}  // namespace qe_ns
