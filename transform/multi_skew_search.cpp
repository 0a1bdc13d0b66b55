/*
 * Searches base distributions and component counts for the multi-skew model of highest penalised
 * log-likelihood. SearchJobs builds one job per pair of kind and count, runs the jobs on a worker
 * pool or in sequence, and picks the winner once they have finished. A job reaches
 * MultiSkewEvaluate directly or, for the Student t, through a grid over the degrees of freedom.
 * Jobs write to their own entries and share a FittedMarginalCache, whose entries are locked.
 */
#include "transform/multi_skew_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"
#include "transform/degrees_of_freedom_grid.h"
#include "transform/marginal_distribution.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
constexpr int32_t kBaseKinds = 5;

// These two codes mean that a candidate does not suit the data; any other non-zero code ends the
// whole search.
bool IsDroppedCandidate(int32_t code) { return code == kDistributionNeedsPositiveData || code == kNoOptimumParameters; }

// The slot of the search's task group: the index of the job.
struct IndexSlot {
  using Payload = uint32_t;
  uint32_t payload = 0;
};

uint32_t PoolThreads(WorkerPool& pool, bool processPool) {
  return processPool ? StartProcessPool() : pool.StartedCount();
}

// True when work may be spread over the pool from the calling thread.
bool MayRunInParallel(WorkerPool& pool, bool processPool) {
  // The worker test comes first, so a call from one of the pool's own threads runs its jobs in
  // sequence without asking for the thread count.
  return !pool.IsWorkerThread() && PoolThreads(pool, processPool) > 1;
}

// Loads the pointer itself, not the flag behind it, in one atomic read; a later change of the
// caller's pointer does not show in the returned copy.
CancelPointer HostFlag(const CancelPointer volatile& cancel) { return __atomic_load_n(&cancel, __ATOMIC_SEQ_CST); }

// One candidate of the search.
struct MultiSkewJob {
  int32_t kind = 0;
  int32_t N = 0;
  int32_t status = 0;
  MultiSkewCandidate fit{};
};

int RunJob(MultiSkewJob& job, const NormalizerSampleData& data, double mean, double sd,
           const CancelPointer volatile& cancel, WorkerPool& pool, bool processPool, FittedMarginalCache& cache) {
  if (job.kind == kMarginalStudentT) {
    const int32_t N = job.N;
    // The grid runs over t with df = 1 / t^2 + 2, so df stays above 2 and t = 0.5 gives 4 + 2 = 6.
    // No cache is passed, because both kinds evaluated here are set from moments.
    DegreesOfFreedomGrid grid(
        [&data, N, mean, sd](uint64_t, double t, const CancelPointer volatile& c, MultiSkewCandidate* candidate) {
          // t = 0 is the normal limit.
          if (t == 0.0 || std::isnan(t))
            return MultiSkewEvaluate(kMarginalNormal, N, data, mean, sd, kNaN, c, candidate);
          return MultiSkewEvaluate(kMarginalStudentT, N, data, mean, sd, 1.0 / (t * t) + 2.0, c, candidate);
        },
        processPool ? nullptr : &pool);
    int64_t index = -1;
    return grid.Run(cancel, &job.fit, &index);
  }
  return MultiSkewEvaluate(job.kind, job.N, data, mean, sd, kNaN, cancel, &job.fit, &cache);
}

int SearchJobs(const NormalizerSampleData& data, int32_t requestedBase, double mean, double sd,
               int32_t requestedComponents, const CancelPointer volatile& cancel, WorkerPool* pool,
               MultiSkewModel* model) {
  const bool processPool = pool == nullptr;
  WorkerPool& workers = processPool ? ProcessWorkerPool() : *pool;

  // A positive requestedComponents fixes N, and a non-negative requestedBase fixes the kind: base
  // 2 with 3 components makes a single job.
  const int32_t lo = requestedComponents > 0 ? requestedComponents : 1;
  const int32_t hi = requestedComponents > 0 ? requestedComponents : static_cast<int32_t>(kMaxBernsteinComponents);
  std::vector<MultiSkewJob> jobs;
  for (int32_t kind = 0; kind < kBaseKinds; ++kind) {
    if (requestedBase >= 0 && kind != requestedBase) continue;
    for (int32_t N = lo; N <= hi; ++N) {
      if (IsCancelRaised(cancel)) return kCancelled;
      MultiSkewJob job;
      job.kind = kind;
      job.N = N;
      // Minus infinity can never win the strict comparison in the selection, so a job that was not
      // filled in cannot be chosen.
      job.fit = MultiSkewCandidate{-kInfinity, kNaN, kNaN, kNaN, 0, 0, {}};
      std::fill(std::begin(job.fit.weights), std::end(job.fit.weights), kNaN);
      jobs.push_back(job);
    }
  }
  // The longest candidates first: every Student t job, then the others, each
  // group by falling N. The order is fixed (kinds ascending among equal N),
  // because the selection below takes the first of equal values.
  std::stable_sort(jobs.begin(), jobs.end(), [](const MultiSkewJob& a, const MultiSkewJob& b) {
    // With N from 1 to 2 the order is kind 0 with N = 2, 1, then kinds 1 to 4 with N = 2, then the
    // same kinds with N = 1.
    const bool aT = a.kind == kMarginalStudentT;
    const bool bT = b.kind == kMarginalStudentT;
    if (aT != bT) return aT;
    return a.N > b.N;
  });

  FittedMarginalCache cache;
  // A dropped candidate gets a NaN value, which fails every comparison in the selection, and
  // reports success so that the other jobs go on. Its real code stays in status for the choice of
  // the final error.
  const auto finish = [](MultiSkewJob& job, int32_t code) -> int32_t {
    job.status = code;
    if (IsDroppedCandidate(code)) {
      job.fit.value = kNaN;
      return kSuccess;
    }
    return code;
  };
  if (jobs.size() > 1 && MayRunInParallel(workers, processPool)) {
    std::unique_ptr<ThreadTaskGroup<IndexSlot>> group = processPool
                                                            ? std::make_unique<ThreadTaskGroup<IndexSlot>>()
                                                            : std::make_unique<ThreadTaskGroup<IndexSlot>>(workers);
    group->SetCancelFlag(HostFlag(cancel));
    auto task = [&](IndexSlot& slot, CancelPointer volatile& c) -> int32_t {
      MultiSkewJob& job = jobs[slot.payload];
      return finish(job, RunJob(job, data, mean, sd, c, workers, processPool, cache));
    };
    for (uint32_t i = 0; i < jobs.size(); ++i) {
      // Leaves the loop instead of returning: tasks already started refer to jobs, cache and other
      // locals, so Wait must come first.
      if (IsCancelRaised(cancel)) break;
      if (group->Run(i, task) != kSuccess) break;
    }
    if (int code = group->Wait()) return code;
    if (IsCancelRaised(cancel)) return kCancelled;
  } else {
    for (MultiSkewJob& job : jobs) {
      if (IsCancelRaised(cancel)) return kCancelled;
      if (int code = finish(job, RunJob(job, data, mean, sd, cancel, workers, processPool, cache))) return code;
    }
  }

  double best = -kInfinity;
  const MultiSkewJob* winner = nullptr;
  bool all72 = true;
  for (const MultiSkewJob& job : jobs) {
    all72 = all72 && job.status == kDistributionNeedsPositiveData;
    // Equal values go to the earlier job whatever order the threads finished in: the Student t
    // first, then the larger N, then the lower kind.
    if (job.fit.value > best) {
      best = job.fit.value;
      winner = &job;
    }
  }
  // 72 is returned only when every job was refused for its data; a mixture of reasons gives
  // kNoOptimumParameters.
  if (winner == nullptr) return all72 ? kDistributionNeedsPositiveData : kNoOptimumParameters;
  // The normal limit of a Student t job is still reported as kind 0; evaluating that limit leaves
  // NaN in p2.
  model->baseKind = winner->kind;
  model->fit = winner->fit;
  return kSuccess;
}

}  // namespace

// Call this only for the two empirical kinds, since any other kind would share the plain empirical
// slot. The lock is held during the fit, so jobs of the same kind wait for the first one and then
// take clones. A failure, cancellation included, is kept as well, which ties the cache to a single
// search.
int FittedMarginalCache::Get(int32_t kind, const NormalizerSampleData& data, const CancelPointer volatile& cancel,
                             std::unique_ptr<MarginalDistribution>* copy) {
  Entry& entry = kind == kMarginalLogEmpirical ? logEmpirical_ : empirical_;
  std::lock_guard<qe_platform::CriticalSection> hold(entry.lock);
  if (!entry.done) {
    entry.fitted = CreateMarginalDistribution(kind);
    entry.code = entry.fitted == nullptr ? kNotEnoughMemory
                                         : entry.fitted->FitFromData(data.count, data.values, data.weights, cancel);
    entry.done = true;
  }
  if (entry.code != kSuccess) return entry.code;
  *copy = entry.fitted->Clone();
  return kSuccess;
}

// Writes *candidate only on success, so after a failure the caller's initial values remain.
int MultiSkewEvaluate(int32_t kind, int32_t N, const NormalizerSampleData& data, double mean, double sd, double df,
                      const CancelPointer volatile& cancel, MultiSkewCandidate* candidate, FittedMarginalCache* cache) {
  const uint32_t n = data.count;
  // The values ascend, so the first one decides for the whole sample.
  if (IsPositiveMarginalKind(kind) && n > 0 && data.values[0] < kSmallestNormalFloat) {
    return kDistributionNeedsPositiveData;
  }
  std::unique_ptr<MarginalDistribution> g = CreateMarginalDistribution(kind);
  if (g == nullptr) return kNotEnoughMemory;
  int code = g->SetFromMoments(mean, sd, df);
  if (code == kMarginalMadeOtherWay) {
    code = cache != nullptr ? cache->Get(kind, data, cancel, &g) : g->FitFromData(n, data.values, data.weights, cancel);
  }
  if (code != kSuccess) return code;
  MultiSkewCandidate result{};
  result.p0 = mean;
  result.p1 = sd;
  result.p2 = df;
  // With n = 7 and N = 5, n / 2 = 3 limits K and therefore M to at most 3. Jobs whose N exceeds K
  // thus evaluate the same model.
  result.K = std::min<uint32_t>(kMaxBernsteinComponents, std::max<uint32_t>(1, n / 2));
  const int32_t M = std::min(static_cast<int32_t>(result.K), N);
  if (M < 1) return kIncorrectParameters;
  result.M = static_cast<uint32_t>(M);

  // The marginal log-likelihood, summed in data order.
  double lm = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double l = g->LogDensity(data.values[i]);
    // One value outside the marginal's support, or any other non-finite log-density, rejects the
    // candidate.
    if (!std::isfinite(l)) return kNoOptimumParameters;
    lm += data.weights[i] * l;
  }

  ProbabilityHistogram histogram;
  if (int hcode = BuildProbabilityHistogram(*g, n, data.values, data.weights, result.M, cancel, &histogram)) {
    return hcode;
  }
  // Every slot receives 1 / M, including those past M, so readers of the weights must stop at M.
  for (double& w : result.weights) w = 1.0 / M;
  std::vector<double> basis;
  try {
    basis = BernsteinBasis(result.M, histogram.positions);
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  double lb = 0.0;
  if (int fcode = FitBernsteinWeights(basis.data(), histogram.weights.data(), histogram.positions.size(), result.M,
                                      result.weights, &lb)) {
    return fcode;
  }
  // A NaN weight counts as non-zero.
  int32_t nonZero = 0;
  for (uint32_t k = 0; k < result.M; ++k) {
    if (result.weights[k] != 0.0) ++nonZero;
  }
  // The weighted sums are scaled up to the sample size before the penalty. Three non-zero weights
  // on a Student t cost 3 - 1 + 1 = 3; weights of exactly zero cost nothing.
  result.value = data.sampleSize * (lm + lb) - (nonZero - 1 + g->ExtraParameterCount());
  if (!std::isfinite(result.value)) return kNoOptimumParameters;
  *candidate = result;
  return kSuccess;
}

int MultiSkewModelSearch(const NormalizerSampleData& data, int32_t requestedBase, double mean, double sd,
                         int32_t requestedComponents, const CancelPointer volatile& cancel, WorkerPool* pool,
                         MultiSkewModel* model) {
  // Allocation failures while building the job list or the task group become a result code here.
  try {
    return SearchJobs(data, requestedBase, mean, sd, requestedComponents, cancel, pool, model);
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
