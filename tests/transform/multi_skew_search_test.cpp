// The multi-skew model search: the candidates it runs, its refusals, the
// winner against the candidates evaluated one by one, and the same result
// for every worker count.
#include "transform/multi_skew_search.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include "support/normalizer_samples.h"

namespace {

using qe_ns::MultiSkewCandidate;
using qe_ns::MultiSkewEvaluate;
using qe_ns::MultiSkewModel;
using qe_ns::WorkerPool;
using qe_test::WeightedSample;

const qe_ns::CancelPointer volatile kNoCancel = nullptr;

std::unique_ptr<WorkerPool> StartedPool(uint32_t workers) {
  auto pool = std::make_unique<WorkerPool>();
  EXPECT_EQ(pool->Start(workers), workers);
  return pool;
}

struct Moments {
  double mean;
  double sd;
};

Moments MomentsOf(const WeightedSample& s) {
  Moments m{0.0, 0.0};
  for (size_t i = 0; i < s.values.size(); ++i) m.mean += s.weights[i] * s.values[i];
  double v = 0.0;
  for (size_t i = 0; i < s.values.size(); ++i) v += s.weights[i] * (s.values[i] - m.mean) * (s.values[i] - m.mean);
  m.sd = std::sqrt(v);
  return m;
}

struct Searched {
  int code;
  MultiSkewModel model;
};

Searched Search(const WeightedSample& s, int32_t base, int32_t components, WorkerPool* pool,
                const qe_ns::CancelPointer volatile& cancel = kNoCancel) {
  const Moments m = MomentsOf(s);
  Searched r{};
  std::memset(&r.model, 0xAB, sizeof(r.model));
  r.code = qe_ns::MultiSkewModelSearch(s.Data(), base, m.mean, m.sd, components, cancel, pool, &r.model);
  return r;
}

void ExpectSameModel(const MultiSkewModel& a, const MultiSkewModel& b) {
  EXPECT_EQ(a.baseKind, b.baseKind);
  EXPECT_EQ(std::memcmp(&a.fit.value, &b.fit.value, sizeof(double)), 0) << a.fit.value << " " << b.fit.value;
  EXPECT_EQ(a.fit.K, b.fit.K);
  ASSERT_EQ(a.fit.M, b.fit.M);
  EXPECT_EQ(std::memcmp(a.fit.weights, b.fit.weights, a.fit.M * sizeof(double)), 0);
  EXPECT_EQ(a.fit.p0, b.fit.p0);
  EXPECT_EQ(a.fit.p1, b.fit.p1);
  EXPECT_EQ(std::isnan(a.fit.p2), std::isnan(b.fit.p2));
  if (!std::isnan(a.fit.p2)) {
    EXPECT_EQ(a.fit.p2, b.fit.p2);
  }
}

TEST(MultiSkewSearch, SameModelForEveryWorkerCount) {
  std::unique_ptr<WorkerPool> one = StartedPool(1);
  std::unique_ptr<WorkerPool> fifteen = StartedPool(15);
  // (The normalizer's tests fit 10^4 values on both pools.)
  for (uint32_t n : {155u, 2000u}) {
    const WeightedSample s = qe_test::SkewedSample(n, 100 + n);
    const Searched serial = Search(s, -1, 0, one.get());
    ASSERT_EQ(serial.code, 0) << n;
    const Searched parallel = Search(s, -1, 0, fifteen.get());
    ASSERT_EQ(parallel.code, 0) << n;
    ExpectSameModel(serial.model, parallel.model);
    const Searched process = Search(s, -1, 0, nullptr);
    ASSERT_EQ(process.code, 0) << n;
    ExpectSameModel(serial.model, process.model);
    // A Student t restricted search runs its grid in parallel on the caller.
    const Searched t1 = Search(s, 0, 3, one.get());
    const Searched t15 = Search(s, 0, 3, fifteen.get());
    ASSERT_EQ(t1.code, 0);
    ASSERT_EQ(t15.code, 0);
    ExpectSameModel(t1.model, t15.model);
    EXPECT_EQ(t1.model.baseKind, 0);
  }
}

// Every candidate but the Student t ones evaluated one by one: the search's
// winner is at least as good, and equal to the best of them when it is one
// of those kinds.
TEST(MultiSkewSearch, WinnerIsTheBestCandidate) {
  const WeightedSample s = qe_test::SkewedSample(300, 7);
  const Moments m = MomentsOf(s);
  double best = -std::numeric_limits<double>::infinity();
  int32_t bestKind = -1;
  for (int32_t N = 8; N >= 1; --N) {
    for (int32_t kind = 1; kind <= 4; ++kind) {
      MultiSkewCandidate c{};
      const int code = MultiSkewEvaluate(kind, N, s.Data(), m.mean, m.sd, std::nan(""), kNoCancel, &c);
      if (code == 47 || code == 72) continue;
      ASSERT_EQ(code, 0);
      EXPECT_EQ(c.K, 8u);
      EXPECT_EQ(c.M, static_cast<uint32_t>(N));
      if (c.value > best) {
        best = c.value;
        bestKind = kind;
      }
    }
  }
  const Searched r = Search(s, -1, 0, nullptr);
  ASSERT_EQ(r.code, 0);
  EXPECT_GE(r.model.fit.value, best);
  if (r.model.baseKind != 0) {
    EXPECT_EQ(r.model.fit.value, best);
    EXPECT_EQ(r.model.baseKind, bestKind);
  }
  double total = 0.0;
  for (uint32_t k = 0; k < r.model.fit.M; ++k) {
    EXPECT_GE(r.model.fit.weights[k], 0.0);
    total += r.model.fit.weights[k];
  }
  EXPECT_NEAR(total, 1.0, 1e-9);
  EXPECT_EQ(r.model.fit.p0, m.mean);
  EXPECT_EQ(r.model.fit.p1, m.sd);
}

TEST(MultiSkewSearch, OneRequestedCandidateRunsAlone) {
  const WeightedSample s = qe_test::SkewedSample(200, 8);
  const Moments m = MomentsOf(s);
  MultiSkewCandidate direct{};
  ASSERT_EQ(MultiSkewEvaluate(3, 2, s.Data(), m.mean, m.sd, std::nan(""), kNoCancel, &direct), 0);
  const Searched r = Search(s, 3, 2, nullptr);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.model.baseKind, 3);
  EXPECT_EQ(r.model.fit.M, direct.M);
  EXPECT_EQ(r.model.fit.value, direct.value);
  EXPECT_EQ(std::memcmp(r.model.fit.weights, direct.weights, direct.M * sizeof(double)), 0);
}

TEST(MultiSkewSearch, PositiveKindsAndData) {
  // Base kinds above 4 run no candidate.
  const WeightedSample s = qe_test::SkewedSample(60, 9);
  for (int32_t base : {5, 64, 256}) EXPECT_EQ(Search(s, base, 0, nullptr).code, 72) << base;
  // A value of 0 drops the positive kinds: the best is a Student t or
  // empirical model; restricted to a positive kind the search finds none.
  std::vector<double> values = s.values;
  values[0] = 0.0;
  WeightedSample withZero = s;
  withZero.values = values;
  const Searched all = Search(withZero, -1, 0, nullptr);
  ASSERT_EQ(all.code, 0);
  EXPECT_TRUE(all.model.baseKind == 0 || all.model.baseKind == 3) << all.model.baseKind;
  for (int32_t base : {1, 2, 4}) EXPECT_EQ(Search(withZero, base, 0, nullptr).code, 72) << base;
  const Moments m = MomentsOf(withZero);
  MultiSkewCandidate c{};
  for (int32_t kind : {1, 2, 4}) {
    EXPECT_EQ(MultiSkewEvaluate(kind, 2, withZero.Data(), m.mean, m.sd, std::nan(""), kNoCancel, &c), 72);
  }
  // A gamma whose shape comes out below 0.1 drops out with 47.
  EXPECT_EQ(MultiSkewEvaluate(2, 2, s.Data(), 1.0, 4.0, std::nan(""), kNoCancel, &c), 47);
}

TEST(MultiSkewSearch, ComponentCap) {
  // Three values: K = 1, so every candidate has the one weight 1.
  const WeightedSample three = qe_test::EqualWeights({1.0, 2.5, 7.0});
  const Searched r = Search(three, -1, 0, nullptr);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.model.fit.K, 1u);
  EXPECT_EQ(r.model.fit.M, 1u);
  EXPECT_EQ(r.model.fit.weights[0], 1.0);
  const Moments m = MomentsOf(three);
  MultiSkewCandidate c{};
  ASSERT_EQ(MultiSkewEvaluate(3, 6, three.Data(), m.mean, m.sd, std::nan(""), kNoCancel, &c), 0);
  EXPECT_EQ(c.M, 1u);
  const WeightedSample ten = qe_test::SkewedSample(10, 3);
  const Moments m10 = MomentsOf(ten);
  ASSERT_EQ(MultiSkewEvaluate(3, 6, ten.Data(), m10.mean, m10.sd, std::nan(""), kNoCancel, &c), 0);
  EXPECT_EQ(c.K, 5u);
  EXPECT_EQ(c.M, 5u);
}

TEST(MultiSkewSearch, NormalDataEndAtTheNormalLimit) {
  // The normal quantiles of (i + 0.5) / n: no tail heavier than the normal.
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) {
    values.push_back(50.0 + 4.0 * boost::math::quantile(boost::math::normal_distribution<double>(), (i + 0.5) / 2000));
  }
  const WeightedSample s = qe_test::EqualWeights(values);
  const Searched r = Search(s, 0, 0, nullptr);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.model.baseKind, 0);
  EXPECT_TRUE(std::isnan(r.model.fit.p2));
}

TEST(MultiSkewSearch, Cancelled) {
  const WeightedSample s = qe_test::SkewedSample(100, 11);
  const int32_t raised = 1;
  const qe_ns::CancelPointer volatile cancel = &raised;
  std::unique_ptr<WorkerPool> four = StartedPool(4);
  EXPECT_EQ(Search(s, -1, 0, four.get(), cancel).code, 25);
  EXPECT_EQ(Search(s, -1, 0, nullptr, cancel).code, 25);
  EXPECT_EQ(Search(s, 3, 2, nullptr, cancel).code, 25);
}

}  // namespace
