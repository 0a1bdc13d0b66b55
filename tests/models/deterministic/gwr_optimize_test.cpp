// The searches of the regression optimisers on known functions, and the
// bandwidth and neighbour-count optimiser against exhaustive scans.
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "gwr_probe.h"
#include "gwr_test_data.h"
#include "models/deterministic/log_grid_search.h"
#include "models/deterministic/neighbour_count_search.h"
#include "qeengine/gwr_optimize_parameter.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"

namespace {

using qe_test::GwrRecord;
using qe_test::kNaN;
using qe_test::kNoCancel;

// A score of a parameter, counted.
struct Scored {
  // A plain function pointer, so the cases below can be lambdas without captures.
  double (*f)(double) = nullptr;
  // Atomic because a search given a pool may score from several threads at once.
  std::atomic<int> calls{0};
};

// The callback form the search expects. The parameter is handed back as the result, so BestResult
// can be checked against the grid point it belongs to.
int ScoreParameter(double& value, double& result, double parameter, void* owner, const volatile int32_t&) {
  auto& scored = *static_cast<Scored*>(owner);
  ++scored.calls;
  value = scored.f(parameter);
  result = parameter;
  return 0;
}

// The reference for the search: scores all n + 1 points and returns the best index, or -1 if no
// score is finite.
int64_t ExhaustiveBest(double (*f)(double), double lo, double hi, uint64_t n) {
  int64_t best = -1;
  double best_value = std::numeric_limits<double>::infinity();
  for (uint64_t i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    // Written the same way as in the checks of BestResult, since another form of the interpolation
    // could round to a different double.
    const double v = f((1.0 - t) * lo + t * hi);
    // The comparison with <= moves the choice on to the later of two equal scores. Without the
    // finite check, minus infinity would win.
    if (std::isfinite(v) && v <= best_value) {
      best_value = v;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

TEST(LogGridSearch, GridOfARatioOfOneThousand) {
  Scored nothing;
  nothing.f = [](double) { return kNaN; };
  qe_ns::LogGridSearch<double> search(&nothing, &ScoreParameter);
  ASSERT_EQ(search.Run(0.0, std::log(1000.0), qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, kNoCancel), 0);
  // The range is log(1000), about 6.908. Divided by the fine step this asks for about 6911
  // intervals, and the next power of two is 8192, or 2^13.
  EXPECT_EQ(search.GridSize(), 8192u);
  EXPECT_EQ(search.Level(), 13);
  // Nothing finite: the coarse pass only.
  EXPECT_EQ(search.EvaluatedCount(), 33u);
  // The 33 scores are the two ends and 31 points between them, 32 intervals of 256 fine steps
  // each. The count of the callback agrees with that of the search.
  EXPECT_EQ(nothing.calls, 33);
  EXPECT_FALSE(search.Found());
  // The fine step is the literal, not the rounded log(1.001).
  EXPECT_EQ(qe_ns::kLogGridFineStep, 0.0009995003330835331);
}

TEST(LogGridSearch, FindsTheGridMinimumWithItsRules) {
  struct Case {
    double (*f)(double);
    const char* what;
  };
  const Case cases[] = {
      {[](double p) { return (p - 2.345) * (p - 2.345); }, "parabola"},
      {[](double p) { return std::fabs(p - 5.0001); }, "kink"},
      // Ties go to the larger index.
      {[](double) { return 1.0; }, "constant"},
      {[](double p) { return std::floor(p) == 4.0 ? 0.0 : 1.0 + std::fabs(p - 4.5); }, "flat bottom"},
      // NaN and infinite scores are never chosen.
      {[](double p) { return p < 3.0 ? kNaN : (p - 2.0) * (p - 2.0); }, "NaN below 3"},
      {[](double p) { return p > 6.5 ? -std::numeric_limits<double>::infinity() : (p - 1.0) * (p - 1.0); },
       "-inf above 6.5"},
  };
  const double lo = 0.0, hi = std::log(1000.0);
  qe_ns::WorkerPool pool;
  ASSERT_EQ(pool.Start(4), 4u);
  // Each function runs once on the calling thread and once on the pool, and both have to give the
  // same index as the full scan.
  for (const Case& c : cases) {
    for (const bool parallel : {false, true}) {
      Scored scored;
      scored.f = c.f;
      qe_ns::LogGridSearch<double> search(&scored, &ScoreParameter);
      ASSERT_EQ(search.Run(lo, hi, qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, kNoCancel,
                           parallel ? &pool : nullptr),
                0);
      ASSERT_TRUE(search.Found()) << c.what;
      // For the constant this is the last index, 8192. For the flat bottom, zero from 4 up to 5,
      // it is the last grid point below 5, which is index 5929.
      EXPECT_EQ(search.BestIndex(), ExhaustiveBest(c.f, lo, hi, search.GridSize())) << c.what;
      const double t = static_cast<double>(search.BestIndex()) / static_cast<double>(search.GridSize());
      EXPECT_EQ(search.BestResult(), (1.0 - t) * lo + t * hi) << c.what;
      EXPECT_EQ(static_cast<size_t>(scored.calls.load()), search.EvaluatedCount()) << c.what;  // none twice
      // The full grid has 8193 points, so the bound shows that the refinement stays near the
      // coarse minimum and does not scan.
      EXPECT_LT(search.EvaluatedCount(), 80u) << c.what;
    }
  }
  // The pool is stopped after the last search that was handed a pointer to it.
  pool.Stop(1000);
}

TEST(LogGridSearch, CancelAndCallbackCodes) {
  Scored scored;
  scored.f = [](double p) { return p * p; };
  qe_ns::LogGridSearch<double> search(&scored, &ScoreParameter);
  const int32_t raised = 1;
  EXPECT_EQ(search.Run(0.0, 1.0, qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, raised), qe_ns::kCancelled);
  // The code of the callback comes back from Run unchanged. The owner may be null because this
  // callback does not read it.
  qe_ns::LogGridSearch<double> failing(nullptr, [](double&, double&, double, void*, const volatile int32_t&) {
    return 2;
  });
  EXPECT_EQ(failing.Run(0.0, 1.0, qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, kNoCancel), 2);
  // A NaN range: one halving level of nothing, the two ends scored.
  Scored ends;
  ends.f = [](double) { return kNaN; };
  qe_ns::LogGridSearch<double> nan_range(&ends, &ScoreParameter);
  EXPECT_EQ(nan_range.Run(0.0, kNaN, qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, kNoCancel), 0);
  // A grid of one interval has two points, which explains the two calls below.
  EXPECT_EQ(nan_range.GridSize(), 1u);
  EXPECT_EQ(ends.calls, 2);
}

// Needs no counter, as the search keeps the set of counts it has scored.
struct CountScored {
  double (*f)(uint32_t) = nullptr;
};

// Hands the count back as the result, so BestResult and BestCount must agree.
int ScoreCount(double& value, uint32_t& result, uint32_t count, void* owner, const volatile int32_t&) {
  value = static_cast<CountScored*>(owner)->f(count);
  result = count;
  return 0;
}

TEST(NeighbourCountSearch, CandidatesAndRefinement) {
  // Candidates are dense at the low end and spread out towards the top, from steps of 1 to one of
  // 350. Both 1 and the maximum are in the set.
  EXPECT_EQ(qe_ns::NeighbourCountSearch::Candidates(1000),
            (std::set<uint32_t>{1, 2, 3, 6, 9, 14, 21, 32, 49, 76, 117, 179, 275, 423, 650, 1000}));
  EXPECT_EQ(qe_ns::NeighbourCountSearch::Candidates(10), (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
  // Nothing finite: only the candidates are scored.
  CountScored none{[](uint32_t) { return kNaN; }};
  qe_ns::NeighbourCountSearch search(&none, &ScoreCount);
  ASSERT_EQ(search.Run(1000, kNoCancel), 0);
  EXPECT_FALSE(search.Found());
  // With no finite score there is no best candidate to refine around.
  EXPECT_EQ(search.Evaluated(), qe_ns::NeighbourCountSearch::Candidates(1000));

  qe_ns::WorkerPool pool;
  ASSERT_EQ(pool.Start(4), 4u);
  // The minima are at 37, 611, 1000 (the last of equal scores) and 5. Three of these are no
  // candidates for 1000, so the refinement has to find them. The plus sign turns each lambda into
  // a function pointer, which gives the list a single type.
  for (double (*f)(uint32_t) : {+[](uint32_t n) { return std::pow(std::log(n / 37.3), 2.0); },
                                +[](uint32_t n) { return std::fabs(double(n) - 611.0); },
                                +[](uint32_t) { return 2.0; }, +[](uint32_t n) { return n < 5 ? kNaN : double(n); }}) {
    uint32_t best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    for (uint32_t n = 1; n <= 1000; ++n) {
      // The same rules as the search: non-finite scores are passed over and ties go to the larger
      // count.
      if (std::isfinite(f(n)) && f(n) <= best_value) {
        best_value = f(n);
        best = n;
      }
    }
    for (qe_ns::WorkerPool* on : {static_cast<qe_ns::WorkerPool*>(nullptr), &pool}) {
      CountScored scored{f};
      qe_ns::NeighbourCountSearch s(&scored, &ScoreCount);
      ASSERT_EQ(s.Run(1000, kNoCancel, on), 0);
      EXPECT_EQ(s.BestCount(), best);
      EXPECT_EQ(s.BestResult(), best);
    }
  }
  pool.Stop(1000);
}

// Scores every count from 1 to n through the optimiser's own penalty function and expects Optimize
// to return the best of them, for both criteria.
TEST(GwrOptimize, NeighbourCountEqualsAnExhaustiveScan) {
  for (int n : {10, 60}) {
    std::vector<GwrRecord> records = qe_test::DriftingRecords(n, 1, 100.0, 41, false);
    qe_ns::DataStorage2D storage(true);
    ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, false));
    for (auto criterion : {qe_ns::GWROptimizeParameter2D::eCrossValidation, qe_ns::GWROptimizeParameter2D::eAICc}) {
      qe_ns::GWROptimizeParameter2D optimizer;
      optimizer.SetData(&storage);
      optimizer.SetWeightFunction(eWeightFunction3);
      optimizer.SetConditionNumberLimit(1e9);
      optimizer.SetOptimization(qe_ns::GWROptimizeParameter2D::eNeighbourCount, criterion);
      double best = -1, best_value = std::numeric_limits<double>::infinity();
      for (int k = 1; k <= n; ++k) {
        double value = kNaN;
        // A count that cannot be fitted is not an error: the call returns 0 and the score is
        // passed over below if it is not finite.
        ASSERT_EQ(optimizer.PenaltyFunctionInternal(value, k, kNoCancel), 0);
        if (std::isfinite(value) && value <= best_value) {
          best_value = value;
          best = k;
        }
      }
      // The second value is a mark; a search for a neighbour count must leave it alone.
      double optimum = -1, second = 77.0;
      const int code = optimizer.Optimize(optimum, second, nullptr);
      // If no count has a finite score, Optimize has nothing to return and must say so with 38.
      if (best < 0) {
        EXPECT_EQ(code, 38);
        continue;
      }
      ASSERT_EQ(code, 0) << n;
      EXPECT_EQ(second, 77.0);
      // The scan has no more than one minimum here: the search finds it.
      EXPECT_EQ(optimum, best) << n << " " << criterion;
    }
  }
}

TEST(GwrOptimize, BandwidthEqualsAnExhaustiveScanOfItsGrid) {
  std::vector<GwrRecord> records = qe_test::DriftingRecords(40, 1, 100.0, 8, false);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, false));
  qe_ns::GWROptimizeParameter2D optimizer;
  optimizer.SetData(&storage);
  // Bisquare weights reach 0 inside the search radius: the curve has no
  // steps where the radius takes in another record.
  optimizer.SetWeightFunction(eWeightFunction3);
  optimizer.UseConditionNumberLimit(false);
  double lower = 0, upper = 0;
  ASSERT_EQ(qe_ns::GWROptimizeParameter2D::BandwidthBounds(storage, lower, upper, kNoCancel), 0);
  // The grid of the search, from a search that scores nothing.
  Scored nothing;
  nothing.f = [](double) { return kNaN; };
  qe_ns::LogGridSearch<double> grid(&nothing, &ScoreParameter);
  // The search works on the logarithm of the bandwidth, so equal grid steps are equal ratios.
  const double lo = std::log(lower), hi = std::log(upper);
  ASSERT_EQ(grid.Run(lo, hi, qe_ns::kLogGridFineStep, qe_ns::kLogGridCoarseStep, kNoCancel), 0);
  const uint64_t n = grid.GridSize();
  // One score more than there are intervals, because both ends count.
  std::vector<double> scores(n + 1);
  int64_t best = -1;
  double best_value = std::numeric_limits<double>::infinity();
  for (uint64_t i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    // For a bandwidth the penalty function takes the logarithm, while in the neighbour test above
    // it takes the count itself.
    ASSERT_EQ(optimizer.PenaltyFunctionInternal(scores[i], (1.0 - t) * lo + t * hi, kNoCancel), 0);
    if (std::isfinite(scores[i]) && scores[i] <= best_value) {
      best_value = scores[i];
      best = static_cast<int64_t>(i);
    }
  }
  ASSERT_GE(best, 0);
  // The curve is unimodal over its finite part: down to the best, then up.
  for (uint64_t i = 1; i <= n; ++i) {
    // Where a fit is not possible there is no score to compare; such pairs are left out of the
    // shape check.
    if (!std::isfinite(scores[i - 1]) || !std::isfinite(scores[i])) continue;
    // This shape is the condition for the final comparison: a search that refines around its best
    // coarse point could end in another dip if there were several.
    if (static_cast<int64_t>(i) <= best) {
      ASSERT_GE(scores[i - 1], scores[i]) << i << " best " << best;
    } else {
      ASSERT_LE(scores[i - 1], scores[i]) << i << " best " << best;
    }
  }
  double optimum = -1, second = 0;
  ASSERT_EQ(optimizer.Optimize(optimum, second, nullptr), 0);
  const double t = static_cast<double>(best) / static_cast<double>(n);
  // The result is the bandwidth and not its logarithm. Exact equality holds because the grid point
  // is formed in the same way before exp.
  EXPECT_EQ(optimum, std::exp((1.0 - t) * lo + t * hi));
}

TEST(GwrOptimize, BoundsAndRefusals) {
  // Every location twice: the bounds come from the distinct locations.
  std::vector<GwrRecord> records = qe_test::DriftingRecords(30, 1, 100.0, 12, false);
  // Taken before the loop, which grows the vector it reads from.
  const size_t distinct = records.size();
  for (size_t i = 0; i < distinct; ++i) records.push_back(records[i]);
  qe_ns::DataStorage2D doubled(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(doubled, records, false));
  // Makes sure the storage has recognised the repeated locations; otherwise the checks below would
  // not test them.
  ASSERT_GT(doubled.GetnCoincident(), 0);
  double lower = 0, upper = 0;
  EXPECT_EQ(qe_ns::GWROptimizeParameter2D::BandwidthBounds(doubled, lower, upper, kNoCancel), 38);
  qe_ns::GWROptimizeParameter2D optimizer;
  optimizer.SetData(&doubled);
  optimizer.SetWeightFunction(eWeightFunction2);
  optimizer.UseConditionNumberLimit(false);
  double optimum = -1, second = 0;
  EXPECT_EQ(optimizer.Optimize(optimum, second, nullptr), 0);
  EXPECT_GT(optimum, 0.0);
  const int32_t raised = 1;
  // The flag is passed by pointer here, and null in the calls above means that the search cannot
  // be cancelled.
  EXPECT_EQ(optimizer.Optimize(optimum, second, &raised), qe_ns::kCancelled);

  // Two locations: the nearest is the k-th; one location: no range.
  for (const auto& [count, code] : {std::pair{2, 0}, std::pair{1, 38}}) {
    std::vector<GwrRecord> few = qe_test::DriftingRecords(count, 1, 100.0, 13, false);
    qe_ns::DataStorage2D storage(true);
    ASSERT_TRUE(qe_test::LoadGwrRecords(storage, few, false));
    EXPECT_EQ(qe_ns::GWROptimizeParameter2D::BandwidthBounds(storage, lower, upper, kNoCancel), code);
    if (code == 0) {
      const double d = std::hypot(few[0].x - few[1].x, few[0].y - few[1].y);
      EXPECT_DOUBLE_EQ(lower, d);
      EXPECT_DOUBLE_EQ(upper, 10.0 * d);
    }
    qe_ns::GWROptimizeParameter2D small;
    small.SetData(&storage);
    // Reset because the optimisation above has set it; the check below then shows that a failed
    // one does not write it.
    optimum = -1;
    EXPECT_EQ(small.Optimize(optimum, second, nullptr), 38);  // nothing can be fitted
    EXPECT_EQ(optimum, -1);
  }
  // An empty data set, either selection.
  std::vector<GwrRecord> none;
  qe_ns::DataStorage2D empty(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(empty, none, false));
  // Neither a weight function nor a limit is set: with no records the answer is 38 whichever
  // selection is made.
  for (auto selection : {qe_ns::GWROptimizeParameter2D::eFixedBandwidth, qe_ns::GWROptimizeParameter2D::eNeighbourCount}) {
    qe_ns::GWROptimizeParameter2D o;
    o.SetData(&empty);
    o.SetOptimization(selection, qe_ns::GWROptimizeParameter2D::eCrossValidation);
    EXPECT_EQ(o.Optimize(optimum, second, nullptr), 38);
  }
}

}  // namespace
