// The kriging and cokriging kernels against the textbook system solved
// independently, the brute-force error variance, the kriging identities and
// the refusals.
#include "models/kriging/kriging_system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "models/kriging/trend_basis.h"
#include "support/same_bits_on_threads.h"
#include "support/kriging_oracle.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::CoKrigingPredictionParameters;
using qe_ns::CombinedSillModels;
using qe_ns::KrigingDatum;
using qe_ns::KrigingWorkspace;
using qe_test::AnisotropicComponent;
using qe_test::IsotropicComponent;
using qe_test::OracleDatum;
using qe_test::OracleRequest;

// The predictor's side of a kernel call: the covariance model and the trend
// description.
struct KrigingSetup {
  // The setup owns the covariance model, and the kernel sees it only through a pointer, so a setup
  // has to outlive the runs made from it.
  CombinedSillModels sills;
  int32_t trendOrder[4] = {0, 0, 0, 0};
  int32_t trendTermCount[4] = {0, 0, 0, 0};
  // Running sums of the term counts, with one entry more than there are variables: variable v's
  // terms span trendOffset[v] up to, but not including, trendOffset[v + 1]. Two variables of one
  // term each give 0, 1, 2.
  int32_t trendOffset[5] = {0, 0, 0, 0, 0};
  double stdDev[4] = {1, 1, 1, 1};
  qe_ns::KrigingSystemModel model;

  // The number of orders, not sills.nVariables, decides how many variables the kernel is told
  // about, so a three-variable covariance model can be used with its first two alone. The fixed
  // arrays allow at most four orders.
  KrigingSetup(CombinedSillModels s, std::vector<int32_t> orders) : sills(std::move(s)) {
    for (size_t v = 0; v < orders.size(); ++v) {
      trendOrder[v] = orders[v];
      trendTermCount[v] = qe_ns::TrendTermCount(orders[v]);
      trendOffset[v + 1] = trendOffset[v] + trendTermCount[v];
    }
    // This loop runs over the variables of the covariance model, which may be more than the number
    // of orders given; the extra standard deviations go unused when the kernel sees fewer
    // variables.
    for (uint32_t v = 0; v < sills.nVariables; ++v) {
      stdDev[v] = std::sqrt(sills.Variance(v, v, qe_ns::NuggetOptionFull));
    }
    // From here on the model holds addresses of this object's own members. A test may therefore
    // change trendOrder afterwards and the kernel sees the new value without the model being
    // rebuilt.
    model.sills = &sills;
    model.nVariables = static_cast<uint32_t>(orders.size());
    model.trendOrder = trendOrder;
    model.trendTermCount = trendTermCount;
    model.trendOffset = trendOffset;
    model.variableStdDev = stdDev;
    // A floor at 1e-7 of the primary variable's standard deviation, squared to be a variance: with
    // a total sill of 2.5 it is 2.5e-14. It scales with the data's units instead of being an
    // absolute number.
    model.minimumVariance = (stdDev[0] * 1e-7) * (stdDev[0] * 1e-7);
  }
  // A copy's model would still point into the source object. Deleting the copy constructor also
  // suppresses the implicit move, so a setup stays where it was built.
  KrigingSetup(const KrigingSetup&) = delete;

  // Builds the oracle's view of the same problem as a point request; callers turn it into a block
  // by overwriting origin, step and count. It reads model.nVariables when called and indexes
  // trendOrder with it, so that number must not exceed four at that moment.
  OracleRequest Request(double x, double y) const {
    OracleRequest r = qe_test::PointRequest(x, y, trendOrder[0]);
    r.nVariables = model.nVariables;
    for (uint32_t v = 0; v < model.nVariables; ++v) r.trendOrder[v] = trendOrder[v];
    return r;
  }
};

// A kernel request matching an oracle request.
struct KernelRun {
  KrigingWorkspace work;
  CoKrigingPredictionParameters p;
  // Stays -1 until the kernel has returned, which none of the codes expected in these tests
  // equals.
  int code = -1;
  // The block description is kept here because p only points to it; these arrays must live as long
  // as p is used in a kernel call.
  double origin[2];
  double step[2];
  int32_t count[2];

  // Constructing the object performs the whole kernel call, and a refusal is reported in code, not
  // by throwing. Tests check code before they look at weights or results. Finder weights, when
  // given, need one entry per datum in the order of data.
  KernelRun(const KrigingSetup& s, const std::vector<OracleDatum>& data, const OracleRequest& r,
      const std::vector<double>& finderWeights = {}) {
    origin[0] = r.origin[0];
    origin[1] = r.origin[1];
    step[0] = r.step[0];
    step[1] = r.step[1];
    count[0] = r.count[0];
    count[1] = r.count[1];
    p.x = r.x;
    p.y = r.y;
    p.blockOrigin = origin;
    p.blockStep = step;
    p.blockCount = count;
    p.excludeNuggetAtTarget = r.excludeNuggetAtTarget;
    p.nuggetInBlockVariance = r.nuggetInBlockVariance;
    for (size_t i = 0; i < data.size(); ++i) {
      KrigingDatum d;
      // The identity of the datum is its position in this list. That is enough for a workspace
      // used once; tests that keep a workspace over changing neighbourhoods assign records from
      // the full data set instead.
      d.record = static_cast<int64_t>(i);
      d.x = data[i].x;
      d.y = data[i].y;
      // Offsets run from the target to the datum, so a datum at x = 55 seen from a target at 50
      // has rx = 5. The sign matters once the covariance has a shift.
      d.rx = data[i].x - r.x;
      d.ry = data[i].y - r.y;
      d.value = data[i].value;
      d.variable = data[i].variable;
      d.weight = finderWeights.empty() ? 1.0 : finderWeights[i];
      work.data.push_back(d);
    }
    code = qe_ns::CalculateCoKriging(work, s.model, p);
  }

  // The effective weight c_i lambda_i of each datum.
  std::vector<double> Effective() const {
    // The system is solved with rows and columns scaled by the finder weights, so the solution
    // must be scaled once more to give the factor applied to each datum's value. Only the first
    // nData entries are taken; the trend multipliers behind them are left out. Reading the finder
    // weight from work.data keeps it paired with the weight at the same index.
    std::vector<double> w;
    for (int32_t i = 0; i < work.nData; ++i) w.push_back(work.weights[i] * work.data[i].weight);
    return w;
  }
};

// Data come grouped by variable, n for each, in a square of side 100. The order of the draws is
// part of each test's input: an added or moved draw changes the data of the cases that follow on
// the same generator.
std::vector<OracleDatum> RandomData(std::mt19937_64& rng, size_t n, uint32_t variables = 1) {
  std::uniform_real_distribution<double> coordinate(0.0, 100.0);
  std::normal_distribution<double> value(10.0, 3.0);
  std::vector<OracleDatum> data;
  for (uint32_t v = 0; v < variables; ++v) {
    for (size_t i = 0; i < n; ++i) {
      OracleDatum d;
      d.x = coordinate(rng);
      d.y = coordinate(rng);
      // Each further variable has its mean raised by 5, so variable 1 scatters around 15 and
      // variable 2 around 20; a mix-up of variables then shows in the prediction.
      d.value = value(rng) + 5.0 * v;
      d.variable = static_cast<int32_t>(v);
      data.push_back(d);
    }
  }
  return data;
}

// Relative to b when b is larger than 1 in size, absolute otherwise, so that a reference near zero
// does not blow the measure up: Relative(10.1, 10) is 0.01, while Relative(0.1, 0) is 0.1. The
// order of the arguments matters, with the reference second.
double Relative(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

struct ModelCase {
  const char* name;
  // A function instead of a stored model, because each setup takes over its model by move and
  // needs a new one with its own components.
  CombinedSillModels (*make)();
};

// The cases are meant to differ in what they stress: with and without a nugget,
// direction-dependent ranges, and a nugget split between measurement error and micro-scale
// variation. Tests that loop over them share one generator, so inserting or reordering entries
// also changes the random data of the later ones.
const ModelCase kModels[] = {
    {"exponential with nugget",
     [] { return qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)); }},
    {"spherical, no nugget",
     [] { return qe_test::UnivariateModel(0.0, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0)); }},
    {"rotated anisotropic spherical",
     [] { return qe_test::UnivariateModel(0.2, 3.0, new AnisotropicComponent(qe_ns::Spherical, 80.0, 25.0, 35.0)); }},
    {"K-Bessel 1.5 with measurement error",
     [] { return qe_test::UnivariateModel(0.3, 1.0, new IsotropicComponent(qe_ns::KBessel, 50.0, 1.5), 60.0); }},
    {"Gaussian with nugget",
     [] { return qe_test::UnivariateModel(0.1, 1.0, new IsotropicComponent(qe_ns::Gaussian, 30.0)); }},
};

// Simple, ordinary and universal kriging weights, predictions and variances
// against the textbook system on random cases.
TEST(KrigingSystemTest, AgreesWithTheTextbookSystem) {
  // The fixed seed makes a failure repeatable on one platform. The engine's output is set by the
  // C++ standard but that of the distributions is not, so another standard library may produce
  // other data.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> where(10.0, 90.0);
  for (const ModelCase& mc : kModels) {
    for (int32_t order : {0, 1, 2, 3}) {
      for (int trial = 0; trial < 4; ++trial) {
        const KrigingSetup s(mc.make(), {order});
        // The neighbourhoods have 8, 15, 22 and 29 data. Even the smallest has more data than the
        // six terms of a quadratic trend, so none is refused for lack of data.
        const auto data = RandomData(rng, 8 + 7 * trial);
        const OracleRequest r = s.Request(where(rng), where(rng));
        const KernelRun run(s, data, r);
        ASSERT_EQ(run.code, 0) << mc.name << " order " << order;
        const auto oracle = qe_test::TextbookKriging(s.sills, data, r);
        // A failed oracle solve has to stop the test, since its weights would be no reference.
        ASSERT_TRUE(oracle.solved);
        const auto w = run.Effective();
        for (size_t i = 0; i < data.size(); ++i) {
          EXPECT_NEAR(w[i], oracle.weights[i], 1e-10) << mc.name << " order " << order << " datum " << i;
        }
        EXPECT_LT(Relative(run.p.prediction, oracle.prediction), 1e-11) << mc.name << " order " << order;
        const double v = run.p.standardError * run.p.standardError;
        EXPECT_LT(Relative(v, oracle.variance), 1e-10) << mc.name << " order " << order;
        // This check does not use the oracle's solution: it evaluates the error variance of the
        // weights the kernel itself returned. An error in the kernel's variance formula shows here
        // even when its weights are right.
        EXPECT_LT(Relative(v, qe_test::BruteForceErrorVariance(s.sills, data, r, w)), 1e-10) << mc.name;
      }
    }
  }
}

TEST(KrigingSystemTest, OrdinaryWeightsSumToOneAndSecondaryToZero) {
  std::mt19937_64 rng(7);
  // Symmetric 3 by 3 matrices, row by row: the nuggets 0.3, 0.4 and 0.2 and the sills 2, 3 and 1.5
  // lie on the diagonal, and the cross terms of variables 0 and 2 have no nugget.
  const double nugget[9] = {0.3, 0.1, 0.0, 0.1, 0.4, 0.05, 0.0, 0.05, 0.2};
  const double sills[9] = {2.0, 1.2, 0.8, 1.2, 3.0, 0.9, 0.8, 0.9, 1.5};
  for (uint32_t variables : {2u, 3u}) {
    for (int32_t order : {1, 2}) {
      // The covariance model has three variables in both rounds. With two orders the kernel must
      // keep to the first two and leave the third alone.
      const KrigingSetup s(qe_test::MultivariateModel(3, nugget, sills, new IsotropicComponent(qe_ns::Exponential, 50.0)),
                    std::vector<int32_t>(variables, order));
      const auto data = RandomData(rng, 12, variables);
      const OracleRequest r = s.Request(47.0, 52.0);
      const KernelRun run(s, data, r);
      ASSERT_EQ(run.code, 0);
      const auto w = run.Effective();
      double sums[3] = {0, 0, 0};
      for (size_t i = 0; i < data.size(); ++i) sums[data[i].variable] += w[i];
      // These are the unbiasedness conditions of the constant trend term. Orders 1 and 2 both
      // contain that term, so the primary weights sum to 1 and each secondary variable's weights
      // to 0; order 0 has no such condition and is left out.
      EXPECT_NEAR(sums[0], 1.0, 1e-12);
      for (uint32_t v = 1; v < variables; ++v) EXPECT_NEAR(sums[v], 0.0, 1e-12);
      // Cokriging against the textbook system as well.
      const auto oracle = qe_test::TextbookKriging(s.sills, data, r);
      ASSERT_TRUE(oracle.solved);
      for (size_t i = 0; i < data.size(); ++i) EXPECT_NEAR(w[i], oracle.weights[i], 1e-10);
      const double v = run.p.standardError * run.p.standardError;
      EXPECT_LT(Relative(v, oracle.variance), 1e-10);
    }
  }
}

// At a data location without nugget the prediction is the datum and the
// standard error 0; with a measurement-error nugget it is smoothed and keeps
// a positive error.
TEST(KrigingSystemTest, KrigingIdentityAtDataLocations) {
  std::mt19937_64 rng(11);
  for (int32_t order : {0, 1, 2}) {
    // With no nugget the covariance between a datum and a target at the same place equals the
    // diagonal entry, so the right-hand side is a column of the matrix and the solution picks out
    // that one datum.
    const KrigingSetup exact(qe_test::UnivariateModel(0.0, 2.0, new IsotropicComponent(qe_ns::Spherical, 70.0)), {order});
    const auto data = RandomData(rng, 15);
    for (size_t k = 0; k < data.size(); k += 4) {
      const KernelRun run(exact, data, exact.Request(data[k].x, data[k].y));
      ASSERT_EQ(run.code, 0);
      EXPECT_NEAR(run.p.prediction, data[k].value, 1e-10 * std::fabs(data[k].value));
      // Exact equality is intended: what rounding leaves of a vanishing variance must not come out
      // as a tiny positive error, nor as NaN from the root of a negative number.
      EXPECT_EQ(run.p.standardError, 0.0);
    }
    // A micro-scale nugget (0 % measurement error) still interpolates exactly.
    const KrigingSetup micro(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 30.0), 0.0),
                      {order});
    const KernelRun m(micro, data, micro.Request(data[3].x, data[3].y));
    EXPECT_NEAR(m.p.prediction, data[3].value, 1e-10 * std::fabs(data[3].value));
    EXPECT_EQ(m.p.standardError, 0.0);
    // All measurement error: a smoothed value with a positive error.
    const KrigingSetup error(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 30.0), 100.0),
                      {order});
    const KernelRun e(error, data, error.Request(data[3].x, data[3].y));
    // With measurement error the prediction filters the noise of the datum, so it has to differ
    // from the measured value by more than rounding.
    EXPECT_GT(std::fabs(e.p.prediction - data[3].value), 1e-6);
    EXPECT_GT(e.p.standardError, 0.1);
    // The upper bound is the root of the partial sill 2.0. The target excludes the measurement
    // error, so its own variance is 2.0 and not 2.5, and the data can only lower the error from
    // there.
    EXPECT_LT(e.p.standardError, std::sqrt(2.0));
  }
}

TEST(KrigingSystemTest, OneByOneBlockEqualsThePoint) {
  std::mt19937_64 rng(5);
  const KrigingSetup s(qe_test::UnivariateModel(0.4, 2.0, new AnisotropicComponent(qe_ns::Exponential, 60, 20, 120)), {2});
  const auto data = RandomData(rng, 20);
  OracleRequest r = s.Request(40.0, 30.0);
  const KernelRun point(s, data, r);
  // Only the steps change; the block still has one point on each axis. There is no second point
  // for a step to lead to, so the results must agree exactly and not just within a tolerance.
  r.step[0] = 7.0;
  r.step[1] = 3.0;
  const KernelRun block(s, data, r);
  ASSERT_EQ(point.code, 0);
  ASSERT_EQ(block.code, 0);
  EXPECT_EQ(point.p.prediction, block.p.prediction);
  EXPECT_EQ(point.p.standardError, block.p.standardError);
  EXPECT_EQ(point.p.auxStandardError, block.p.auxStandardError);
  EXPECT_EQ(point.p.blockVariance, block.p.blockVariance);
}

TEST(KrigingSystemTest, BlockKrigingAgreesWithTheTextbookSystem) {
  std::mt19937_64 rng(9);
  for (const ModelCase& mc : kModels) {
    for (int32_t order : {0, 1, 2}) {
      const KrigingSetup s(mc.make(), {order});
      const auto data = RandomData(rng, 25);
      // The location passed here is a placeholder; the block's centre replaces it below, once
      // origin, step and count are known.
      OracleRequest r = s.Request(0, 0);
      r.origin[0] = 30.0;
      r.origin[1] = 41.0;
      r.step[0] = 2.5;
      r.step[1] = 1.5;
      r.count[0] = 4;
      r.count[1] = 3;
      // The centre lies half the span from the first point. Four points at 30, 32.5, 35 and 37.5
      // give 33.75, and three at 41, 42.5 and 44 give 42.5. It has to be set before the run is
      // built, because the data offsets are taken from it.
      r.x = r.origin[0] + 3 * r.step[0] / 2;
      r.y = r.origin[1] + 2 * r.step[1] / 2;
      // Both settings use the same data and block, so the flag is the only difference between the
      // two runs.
      for (bool nuggetInBlock : {false, true}) {
        r.nuggetInBlockVariance = nuggetInBlock;
        const KernelRun run(s, data, r);
        ASSERT_EQ(run.code, 0);
        const auto oracle = qe_test::TextbookKriging(s.sills, data, r);
        ASSERT_TRUE(oracle.solved);
        // The block variance does not come out of the linear system, so it is held to a tighter
        // tolerance than the prediction and the error variance, which carry the rounding of the
        // solve.
        EXPECT_LT(Relative(run.p.blockVariance, oracle.blockVariance), 1e-13) << mc.name;
        EXPECT_LT(Relative(run.p.prediction, oracle.prediction), 1e-11) << mc.name;
        const double v = run.p.standardError * run.p.standardError;
        EXPECT_LT(Relative(v, oracle.variance), 1e-10) << mc.name << " order " << order;
      }
    }
  }
}

// The block variance is the mean over all ordered pairs of block points, also
// under rotated anisotropy (where the offsets (ix, -iy) and (ix, iy) differ)
// and with a shift of the single-shift form (no symmetry to exploit).
TEST(KrigingSystemTest, BlockVarianceIsTheMeanOverAllOrderedPairs) {
  const KrigingSetup s(qe_test::UnivariateModel(0.3, 2.0, new AnisotropicComponent(qe_ns::Gaussian, 12.0, 3.0, 30.0)), {1});
  OracleRequest r = s.Request(0, 0);
  r.step[0] = 2.0;
  r.step[1] = 1.5;
  r.count[0] = 5;
  r.count[1] = 4;
  double origin[2] = {0, 0};
  const int32_t count[2] = {5, 4};
  // The block variance needs neither data nor a target location, so only the block description is
  // filled in. The pointers refer to locals of this test, which stay alive through both calls
  // below.
  CoKrigingPredictionParameters p;
  p.blockOrigin = origin;
  p.blockStep = r.step;
  p.blockCount = count;
  const double cbb = qe_ns::BlockVariance(s.model, p);
  EXPECT_LT(Relative(cbb, qe_test::BruteForceBlockVariance(s.sills, r)), 1e-14);
  // The non-negative offsets alone give a different (wrong) number here.
  double half = 0.0;
  for (int ix = 0; ix < 5; ++ix) {
    for (int iy = 0; iy < 4; ++iy) {
      const double lag[2] = {ix * 2.0, iy * 1.5};
      // An offset of ix and iy steps occurs (5 - ix) * (4 - iy) times among the block's points: 20
      // times for no offset, once for (4, 3).
      half += (5 - ix) * (4 - iy) * s.sills.CovarianceBetween(0, 0, lag, qe_ns::NuggetOptionMicroScale);
    }
  }
  // The sum of those multiplicities, so that half is a proper weighted mean: (5 + 4 + 3 + 2 + 1) *
  // (4 + 3 + 2 + 1) = 150, and 5 * 4 * 6 * 5 / 4 is the same. The difference found below then
  // comes from the missing directions and not from the scaling.
  half /= 5 * 4 * (5 + 1) * (4 + 1) / 4.0;
  EXPECT_GT(std::fabs(half - cbb), 1e-3);

  // Shifting a copy leaves the covariance model of s as it was.
  CombinedSillModels shifted = s.sills;
  shifted.singleShift = true;
  shifted.shift[0][0] = 1.0;
  shifted.shift[0][1] = -0.5;
  // The copied model takes the shifted covariances but still points to the trend arrays inside s,
  // so s must outlive it.
  qe_ns::KrigingSystemModel m = s.model;
  m.sills = &shifted;
  // With a shift the covariance for a lag differs from that for the opposite lag, so no pair can
  // be counted double to save work. The reference visits each start and end point separately: 20
  // times 20 makes the 400 it is divided by.
  double sum = 0.0;
  for (int ax = 0; ax < 5; ++ax)
    for (int ay = 0; ay < 4; ++ay)
      for (int bx = 0; bx < 5; ++bx)
        for (int by = 0; by < 4; ++by) {
          const double lag[2] = {(bx - ax) * 2.0, (by - ay) * 1.5};
          sum += shifted.CovarianceBetween(0, 0, lag, qe_ns::NuggetOptionMicroScale);
        }
  EXPECT_LT(Relative(qe_ns::BlockVariance(m, p), sum / 400.0), 1e-14);
}

TEST(KrigingSystemTest, SimpleKrigingHasEqualVariances) {
  std::mt19937_64 rng(3);
  // Order 0 has no trend terms and the run uses unit finder weights. The two terms in which the
  // variances can differ, one from the trend multipliers and one from the weights, must then be
  // exactly zero.
  const KrigingSetup s(qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {0});
  const auto data = RandomData(rng, 30);
  const KernelRun run(s, data, s.Request(50.0, 50.0));
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.p.muF, 0.0);
  EXPECT_EQ(run.p.smoothingCorrection, 0.0);
  EXPECT_EQ(run.p.standardError, run.p.auxStandardError);
}

// With finder weights below 1 the system is not the textbook one, but V1 is
// still the honest error variance of the weights it produces.
TEST(KrigingSystemTest, SmoothSearchVarianceIsTheErrorVarianceOfItsWeights) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> taper(0.05, 1.0);
  for (const ModelCase& mc : kModels) {
    for (int32_t order : {0, 1, 2}) {
      const KrigingSetup s(mc.make(), {order});
      const auto data = RandomData(rng, 20);
      std::vector<double> c;
      // A third of the data, starting with the first, keeps the full weight 1, as in the inner
      // part of a smooth neighbourhood; the others get a weight between 0.05 and 1.
      for (size_t i = 0; i < data.size(); ++i) c.push_back(i % 3 == 0 ? 1.0 : taper(rng));
      const OracleRequest r = s.Request(55.0, 45.0);
      const KernelRun run(s, data, r, c);
      ASSERT_EQ(run.code, 0);
      const double v1 = run.p.standardError * run.p.standardError;
      // The effective weights have to go in here, not the raw solution, because they are what the
      // prediction applies to the data.
      EXPECT_LT(Relative(v1, qe_test::BruteForceErrorVariance(s.sills, data, r, run.Effective())), 1e-10)
          << mc.name << " order " << order;
      // Zero would mean that the tapering was ignored, since the correction vanishes for unit
      // weights.
      EXPECT_GT(run.p.smoothingCorrection, 0.0);
      // The comparison below is exact, so the terms are added in this order on purpose: regrouping
      // them can change the last bit. A sum that is not positive must be reported as an error of
      // 0.
      const double v2 = run.p.blockVariance - run.p.lambdaC + run.p.muF + run.p.smoothingCorrection;
      EXPECT_EQ(run.p.auxStandardError, v2 > 0 ? std::sqrt(v2) : 0.0);
    }
  }
}

TEST(KrigingSystemTest, PredictionDoesNotDependOnTheCentring) {
  std::mt19937_64 rng(17);
  const KrigingSetup s(qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(qe_ns::Spherical, 45.0)), {1});
  auto data = RandomData(rng, 16);
  const KernelRun a(s, data, s.Request(33.0, 61.0));
  // The first run has already copied its values, so changing data here affects only the second
  // one.
  for (auto& d : data) d.value += 1000.0;
  const KernelRun b(s, data, s.Request(33.0, 61.0));
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  // Order 1 makes the weights sum to 1, so a constant added to the data passes through whole. The
  // tolerance allows for rounding at values near 1000.
  EXPECT_NEAR(b.p.prediction - a.p.prediction, 1000.0, 1e-10);
  // The data values do not enter the error variance, so the shift must leave even the last bit
  // alone.
  EXPECT_EQ(a.p.standardError, b.p.standardError);
}

TEST(KrigingSystemTest, NoNeighboursGiveZeroAndTheBlockStandardError) {
  // Order 0 matters here: with a trend term an empty neighbourhood would have fewer data than
  // terms.
  const KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {0});
  const KernelRun run(s, {}, s.Request(1.0, 2.0));
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.p.prediction, 0.0);
  // A point's C_BB carries the micro-scale nugget only (none here: 0 % is
  // micro-scale, so all of it).
  EXPECT_DOUBLE_EQ(run.p.standardError, std::sqrt(2.5));
}

// Three refusals are told apart: 6 when the trend cannot be estimated from the neighbours, 4 when
// the covariance matrix is not positive definite, 8 when the request does not fit the model or its
// limits. The blocks share one generator, so their order fixes their data.
TEST(KrigingSystemTest, RefusalCodes) {
  std::mt19937_64 rng(19);
  // Fewer neighbours than trend terms.
  {
    const KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {2});
    // Two data against the three terms of a linear trend.
    const KernelRun run(s, RandomData(rng, 2), s.Request(50, 50));
    EXPECT_EQ(run.code, 6);
  }
  // Finder weights summing below 0.05 on a trend-carrying variable.
  {
    const KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {1});
    // Four weights of 0.01 sum to 0.04 and are refused, although four data are plenty for one
    // trend term. The five below sum to 0.05, which is already accepted.
    const KernelRun run(s, RandomData(rng, 4), s.Request(50, 50), {0.01, 0.01, 0.01, 0.01});
    EXPECT_EQ(run.code, 6);
    const KernelRun enough(s, RandomData(rng, 5), s.Request(50, 50), {0.01, 0.01, 0.01, 0.01, 0.01});
    EXPECT_EQ(enough.code, 0);
  }
  // A singular trend: every datum on the line y = x under a linear trend.
  {
    const KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {2});
    std::vector<OracleDatum> line;
    // On this line the x and y columns of the trend are equal, so three terms have only two
    // independent columns. The locations are distinct and there is a nugget, which leaves the
    // trend as the sole cause of the refusal.
    for (int i = 0; i < 6; ++i) line.push_back({10.0 * i, 10.0 * i, 1.0 * i, 0});
    const KernelRun run(s, line, s.Request(0, 0));
    EXPECT_EQ(run.code, 6);
  }
  // Duplicate locations without nugget: not positive definite.
  {
    const KrigingSetup s(qe_test::UnivariateModel(0.0, 2.0, new IsotropicComponent(qe_ns::Spherical, 25.0)), {1});
    std::vector<OracleDatum> data = RandomData(rng, 5);
    // The first datum now appears twice in a row. Without a nugget the two give identical matrix
    // rows, so the matrix is singular.
    data.insert(data.begin() + 1, data[0]);
    const KernelRun run(s, data, s.Request(50, 50));
    EXPECT_EQ(run.code, 4);
  }
  // Limits: a trend order beyond cubic, term counts that do not match, a
  // datum of a variable the model does not have.
  {
    // Not const, since the cases below change one limit at a time through the arrays the model
    // points to.
    KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {1});
    const auto data = RandomData(rng, 12);
    s.trendOrder[0] = 5;
    EXPECT_EQ(KernelRun(s, data, s.Request(50, 50)).code, 8);
    s.trendOrder[0] = 2;
    EXPECT_EQ(KernelRun(s, data, s.Request(50, 50)).code, 8);  // term count still 1
    // Back to a valid order, so that the next refusal can come only from the datum's variable.
    s.trendOrder[0] = 1;
    auto other = data;
    other[4].variable = 1;
    EXPECT_EQ(KernelRun(s, other, s.Request(50, 50)).code, 8);
    // The request is built before the variable count is raised, because Request reads one trend
    // order for each variable and the array has four.
    const OracleRequest r = s.Request(50, 50);
    s.model.nVariables = 5;
    EXPECT_EQ(KernelRun(s, data, r).code, 8);
  }
  // A negative sill.
  {
    // The variance is negative, so the standard deviation computed in the setup, and the variance
    // floor with it, is NaN. The refusal has to come all the same.
    const KrigingSetup s(qe_test::UnivariateModel(0.0, -2.0, new IsotropicComponent(qe_ns::Spherical, 25.0)), {0});
    const KernelRun run(s, RandomData(rng, 5), s.Request(50, 50));
    EXPECT_EQ(run.code, 4);
  }
}

TEST(KrigingSystemTest, HermiteOrderZeroMakesEveryCovarianceOne) {
  std::mt19937_64 rng(23);
  const KrigingSetup s(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 25.0)), {0});
  const auto data = RandomData(rng, 6);
  // This test calls the preparation and the fills one by one, without solving, to look at the
  // matrix and the right-hand side before an elimination can change them.
  KrigingWorkspace work;
  for (size_t i = 0; i < data.size(); ++i) {
    KrigingDatum d;
    d.x = data[i].x;
    d.y = data[i].y;
    d.rx = data[i].x - 50;
    d.ry = data[i].y - 50;
    d.value = data[i].value;
    // One datum with half weight shows which arrays carry the finder weights and which do not.
    d.weight = i == 2 ? 0.5 : 1.0;
    work.data.push_back(d);
  }
  CoKrigingPredictionParameters p;
  p.x = p.y = 50;
  // The correlation is raised to this power, so order 0 turns each one into 1, whatever the
  // distance.
  p.hermiteOrder = 0;
  p.keepCorrelations = true;
  ASSERT_EQ(qe_ns::PrepareKrigingData(work, s.model), 0);
  ASSERT_EQ(qe_ns::FillCovarianceMatrix(work, s.model, p), 0);
  ASSERT_EQ(qe_ns::FillCovarianceVector(work, s.model, p), 0);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The diagonal stays 1 even for datum 2, where the product of weights would be 0.25; an
      // entry that pairs datum 2 with another is 0.5.
      const double c = i == j ? 1.0 : (i == 2 ? 0.5 : 1.0) * (j == 2 ? 0.5 : 1.0);
      EXPECT_EQ(work.matrix[i][j], c) << i << " " << j;
      // The kept correlations are free of the finder weights, so datum 2 shows 1 here as well.
      EXPECT_EQ(work.correlationMatrix[i][j], 1.0);
    }
    EXPECT_EQ(work.correlationVector[i], 1.0);
  }
  // Order 2: (C / s^2)^2.
  p.hermiteOrder = 2;
  // The data are unchanged, so the matrix can be filled again without another preparation; the
  // fill must not serve values left from order 0.
  ASSERT_EQ(qe_ns::FillCovarianceMatrix(work, s.model, p), 0);
  const double lag[2] = {data[1].x - data[0].x, data[1].y - data[0].y};
  // 2.5 is the total sill, nugget 0.5 plus 2.0, which turns the covariance into a correlation.
  const double rho = s.sills.CovarianceBetween(0, 0, lag, qe_ns::NuggetOptionMicroScale) / 2.5;
  EXPECT_DOUBLE_EQ(work.correlationMatrix[1][0], rho * rho);
}

// Workspaces of several threads give bit-identical results to one thread.
TEST(KrigingSystemTest, ThreadsWithTheirOwnWorkspaceAgreeBitForBit) {
  std::mt19937_64 rng(29);
  const KrigingSetup s(qe_test::UnivariateModel(0.3, 2.0, new AnisotropicComponent(qe_ns::KBessel, 60, 30, 20, 2.0)), {2});
  const auto data = RandomData(rng, 40);
  std::vector<std::pair<double, double>> sites;
  for (int i = 0; i < 64; ++i) sites.emplace_back(5.0 + 1.4 * i, 90.0 - 1.1 * i);
  // The setup and the data are shared and only read; each prediction builds its own workspace
  // inside KernelRun, and the results go to the caller's vector. The lambda makes no test
  // assertions, so it can run on several threads.
  auto predict = [&](std::vector<double>* out) {
    for (const auto& site : sites) {
      const KernelRun run(s, data, s.Request(site.first, site.second));
      out->push_back(run.p.prediction);
      out->push_back(run.p.standardError);
    }
  };
  qe_test::ExpectThreadsRepeatSerialBits(predict);
}

TEST(KrigingSystemTest, WorkspaceReusesItsArraysAcrossSizes) {
  std::mt19937_64 rng(31);
  const KrigingSetup s(qe_test::UnivariateModel(0.3, 2.0, new IsotropicComponent(qe_ns::Exponential, 30)), {1});
  KrigingWorkspace work;
  // Sizes go up and down so that small systems run in arrays that still hold entries of a larger
  // one, and large ones force the arrays to grow. A stale entry or a wrong row length would spoil
  // the prediction.
  for (size_t n : {5u, 40u, 3u, 70u, 12u}) {
    const auto data = RandomData(rng, n);
    const OracleRequest r = s.Request(50, 50);
    // Only the data are dropped; the workspace's other arrays stay as the previous size left them,
    // which is what is being tested.
    work.data.clear();
    for (const auto& d : data) {
      KrigingDatum k;
      k.x = d.x;
      k.y = d.y;
      k.rx = d.x - 50;
      k.ry = d.y - 50;
      k.value = d.value;
      work.data.push_back(k);
    }
    CoKrigingPredictionParameters p;
    p.x = p.y = 50;
    ASSERT_EQ(qe_ns::CalculateCoKriging(work, s.model, p), 0);
    const auto oracle = qe_test::TextbookKriging(s.sills, data, r);
    EXPECT_LT(Relative(p.prediction, oracle.prediction), 1e-11) << n;
  }
}

}  // namespace

namespace {

// A spherical component that counts its evaluations.
class CountingComponent final : public qe_ns::CovarianceModelComponent {
 public:
  // The counter belongs to the test and must outlive the component and its clones.
  explicit CountingComponent(std::atomic<int64_t>* count) : count_(count) {
    kind = qe_ns::Spherical;
    range = 40.0;
  }
  int32_t GetRangeKind() const override { return 1; }
  // A clone copies the pointer, so evaluations made through it are added to the same counter. A
  // failed allocation gives null instead of an exception.
  CovarianceModelComponent* Clone() const override { return new (std::nothrow) CountingComponent(*this); }
  // Calls by distance are not counted; only those by lag vector are.
  double CorrelationAtDistance(double d, qe_ns::NuggetOptionEnum, double) const override {
    return CalcCovarianceModel(d / range);
  }
  double Correlation(const double* lag, qe_ns::NuggetOptionEnum, double) const override {
    // This raises the test's counter, not the pointer, which is why a const method may do it; the
    // counter is atomic, so calls from several threads are not lost.
    ++*count_;
    return CalcCovarianceModel(std::sqrt(lag[0] * lag[0] + lag[1] * lag[1]) / range);
  }
  double CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const override { return 1.0; }
  bool IsIsotropic(int32_t) const override { return true; }

 private:
  std::atomic<int64_t>* count_;
};

// Along a path of nearby locations most neighbours stay; their covariances
// are reused, and the results are bit for bit those of fresh workspaces.
TEST(KrigingSystemTest, ReusedPairCovariancesGiveTheSameBits) {
  // Declared before the setups so that it is destroyed after them.
  std::atomic<int64_t> evaluations{0};
  std::mt19937_64 rng(37);
  const auto all = RandomData(rng, 400);
  const KrigingSetup fresh(qe_test::UnivariateModel(0.3, 2.0, new CountingComponent(&evaluations)), {1});
  const KrigingSetup reused(qe_test::UnivariateModel(0.3, 2.0, new CountingComponent(&evaluations)), {1});
  const_cast<qe_ns::KrigingSystemModel&>(reused.model).generation = qe_ns::NextKrigingModelGeneration();
  // This workspace lives through the whole path, while each comparison run starts with an empty
  // one.
  KrigingWorkspace keep;
  int64_t freshCount = 0;
  int64_t reusedCount = 0;
  for (int step = 0; step < 60; ++step) {
    // Each step moves about 1.1 units in a square of side 100 holding 400 data, so the 24 nearest
    // data change by little while their order by distance keeps shifting.
    const double x = 20.0 + step * 1.0;
    const double y = 50.0 + 0.5 * step;
    // The 24 nearest data, nearest first.
    std::vector<std::pair<double, size_t>> order;
    // Equal distances are ordered by index, which keeps the selection the same from run to run.
    for (size_t i = 0; i < all.size(); ++i) order.emplace_back(std::hypot(all[i].x - x, all[i].y - y), i);
    std::sort(order.begin(), order.end());
    std::vector<OracleDatum> data;
    for (size_t k = 0; k < 24; ++k) data.push_back(all[order[k].second]);
    std::vector<KrigingDatum> buffer;
    for (size_t k = 0; k < data.size(); ++k) {
      KrigingDatum d;
      // The record is the index in the full data set and not the rank by distance, so a datum is
      // recognised after its rank has changed.
      d.record = static_cast<int64_t>(order[k].second);
      d.x = data[k].x;
      d.y = data[k].y;
      d.rx = d.x - x;
      d.ry = d.y - y;
      d.value = data[k].value;
      buffer.push_back(d);
    }
    // The counter is cleared before each of the two runs, so that each total collects its own
    // evaluations alone.
    evaluations = 0;
    const KernelRun once(fresh, data, fresh.Request(x, y));
    freshCount += evaluations;
    evaluations = 0;
    keep.data = buffer;
    CoKrigingPredictionParameters p;
    p.x = x;
    p.y = y;
    ASSERT_EQ(qe_ns::CalculateCoKriging(keep, reused.model, p), 0);
    reusedCount += evaluations;
    ASSERT_EQ(once.code, 0);
    // Comparing bytes is stricter than comparing values: it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(&p.prediction, &once.p.prediction, sizeof(double)), 0) << step;
    EXPECT_EQ(std::memcmp(&p.standardError, &once.p.standardError, sizeof(double)), 0) << step;
    // Running to nTotal covers the trend multiplier after the 24 data weights.
    for (int32_t i = 0; i < keep.nTotal; ++i) EXPECT_EQ(keep.weights[i], once.work.weights[i]);
  }
  // Guards the purpose of the reuse: equal results alone would also pass if nothing were reused.
  // Less than a third of the evaluations may remain.
  EXPECT_LT(reusedCount * 3, freshCount);
  // Moved data are not taken for the same: a changed coordinate is evaluated.
  keep.data[3].x += 1e-9;
  evaluations = 0;
  CoKrigingPredictionParameters p;
  p.x = keep.data[0].x;
  p.y = keep.data[0].y;
  ASSERT_EQ(qe_ns::CalculateCoKriging(keep, reused.model, p), 0);
  EXPECT_GE(evaluations, 23 * 2);  // the pairs of datum 3, for each of the two components' calls
}

// The same neighbours at consecutive locations keep their system and its
// elimination; a changed finder weight or a trend row that moves with the
// location must still give the fresh workspace's bits.
TEST(KrigingSystemTest, UnchangedNeighboursGiveTheFreshBits) {
  struct Case {
    int32_t trendOrder;
    bool taper;  // finder weights that change from one location to the next
  };
  // Without tapering, orders 0 and 1 have a system that does not depend on the location, while the
  // linear and quadratic terms of orders 2 and 3 may move with it. The last two cases change the
  // finder weights as well.
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, false}, {1, true}, {2, true}};
  std::mt19937_64 rng(41);
  const auto data = RandomData(rng, 14);
  for (const Case& c : cases) {
    KrigingSetup setup(qe_test::UnivariateModel(0.3, 2.0, new IsotropicComponent(qe_ns::Exponential, 30.0)),
                       {c.trendOrder});
    setup.model.generation = qe_ns::NextKrigingModelGeneration();
    KrigingWorkspace keep;
    for (int step = 0; step < 8; ++step) {
      // Pairs of equal locations, then a move.
      const double x = 40.0 + (step / 2) * 3.0;
      const double y = 45.0 + (step / 2) * 1.5;
      std::vector<double> weights(data.size(), 1.0);
      if (c.taper) {
        for (size_t i = 0; i < data.size(); ++i) {
          // The weight falls with the distance from the target, 0.8 at 25 units, so it repeats
          // within a pair of steps and changes at a move.
          weights[i] = 1.0 / (1.0 + 0.01 * std::hypot(data[i].x - x, data[i].y - y));
        }
      }
      const KernelRun fresh(setup, data, setup.Request(x, y), weights);
      ASSERT_EQ(fresh.code, 0);
      keep.data = fresh.work.data;
      // The fresh run's data have been through the kernel, so the original values are put back
      // before they serve as input again.
      for (size_t i = 0; i < data.size(); ++i) keep.data[i].value = data[i].value;
      CoKrigingPredictionParameters p = fresh.p;
      // The block description lives in the fresh run, which stays alive until the end of this
      // step.
      p.blockOrigin = fresh.origin;
      p.blockStep = fresh.step;
      p.blockCount = fresh.count;
      ASSERT_EQ(qe_ns::CalculateCoKriging(keep, setup.model, p), 0);
      EXPECT_EQ(std::memcmp(&p.prediction, &fresh.p.prediction, sizeof(double)), 0) << c.trendOrder << " " << step;
      EXPECT_EQ(std::memcmp(&p.standardError, &fresh.p.standardError, sizeof(double)), 0) << step;
      EXPECT_EQ(std::memcmp(&p.auxStandardError, &fresh.p.auxStandardError, sizeof(double)), 0) << step;
      for (int32_t i = 0; i < keep.nTotal; ++i) EXPECT_EQ(keep.weights[i], fresh.work.weights[i]) << step << " " << i;
    }
  }
}

}  // namespace

namespace {

// Every covariance the fills write is, bit for bit, the model's own
// Covariance of the pair (shift and micro-scale weight applied) times the
// finder weights: one variable or three (shifted groups, measurement error),
// two components or three, a repeated location (the nugget's shared part), with and
// without reuse between two neighbourhoods, and systems whose pairs to
// evaluate are more than the fill gathers at once.
TEST(KrigingSystemTest, FilledCovariancesAreTheModelsBitForBit) {
  struct Case {
    uint32_t variables;
    bool reuse;
    size_t perVariable;  // data of each variable in a neighbourhood
    bool third;          // a third component after the nugget and the first structure
  };
  const Case cases[] = {{1, false, 10, true}, {1, true, 10, true},  {3, false, 10, true}, {3, true, 10, true},
                        {1, false, 60, true}, {1, true, 60, true},  {2, true, 30, true},  {1, true, 10, false},
                        {3, true, 10, false}, {2, false, 30, false}};
  for (const Case& c : cases) {
    const uint32_t n = c.variables;
    // Row-by-row n by n matrices: 0.05 off the diagonal of the nugget and 0.4 off that of the
    // sills, with the variables' own sills at 1, 2 and 3. Different diagonals reveal a fill that
    // takes the wrong variable pair.
    std::vector<double> nugget(n * n, 0.05);
    std::vector<double> sills(n * n, 0.4);
    for (uint32_t v = 0; v < n; ++v) {
      nugget[v * n + v] = 0.3;
      sills[v * n + v] = 1.0 + v;
    }
    CombinedSillModels model =
        qe_test::MultivariateModel(n, nugget.data(), sills.data(), new IsotropicComponent(qe_ns::Exponential, 30.0), 40.0);
    qe_ns::SillModel third(new AnisotropicComponent(qe_ns::Spherical, 60.0, 25.0, 30.0));
    for (uint32_t i = 0; i < n; ++i) {
      // The negative cross sill makes this structure lower the covariance between variables. With
      // three variables the matrix stays positive definite, its smallest eigenvalue being 0.5 - 2
      // * 0.2 = 0.1.
      for (uint32_t j = 0; j < n; ++j) third.sill[i][j] = i == j ? 0.5 : -0.2;
    }
    if (c.third) model.components.push_back(std::move(third));
    // Variable 0 keeps its own shift; the others get distinct ones, (1.5, -0.75) and (3, -1.5), so
    // a swapped pair or a wrong sign changes the lag.
    for (uint32_t g = 1; g < n; ++g) {
      model.shift[g][0] = 1.5 * g;
      model.shift[g][1] = -0.75 * g;
    }
    // Order 0 throughout, so the system holds covariances only. The model has been moved from here
    // on, and the expected values are read from setup.sills.
    KrigingSetup setup(std::move(model), std::vector<int32_t>(n, 0));
    if (c.reuse) setup.model.generation = qe_ns::NextKrigingModelGeneration();
    std::mt19937_64 rng(53 + n);
    // Four more than a neighbourhood takes. With 10 for each variable, the first pass uses data 0
    // to 9 and the second 4 to 13, so 4 to 9 are common to both.
    const size_t stored = c.perVariable + 4;
    const auto all = RandomData(rng, stored, n);
    KrigingWorkspace work;
    // Two overlapping neighbourhoods: each variable's first data, then its
    // last; each variable's second datum repeats its first's place.
    for (int pass = 0; pass < 2; ++pass) {
      work.data.clear();
      std::uniform_real_distribution<double> taper(0.5, 1.0);
      for (uint32_t v = 0; v < n; ++v) {
        for (size_t k = 0; k < c.perVariable; ++k) {
          // The data are grouped by variable in blocks of stored entries: variable 1, k = 2 in the
          // second pass is 14 + 2 + 4 = 20.
          const size_t index = v * stored + k + (pass == 0 ? 0 : 4);
          KrigingDatum d;
          d.record = static_cast<int64_t>(index);
          d.x = all[index].x;
          d.y = all[index].y;
          // In the second pass this moves a datum that the first pass used at its own place. Its
          // record is the same but its coordinates are not, so a reuse that went by the record
          // alone would be caught.
          if (k == 1) {
            d.x = all[index - 1].x;
            d.y = all[index - 1].y;
          }
          d.rx = d.x - 50.0;
          d.ry = d.y - 50.0;
          d.value = all[index].value;
          d.variable = static_cast<int32_t>(v);
          // The weights are drawn anew in each pass, so a covariance kept from the first pass must
          // not bring its old weights along.
          d.weight = taper(rng);
          work.data.push_back(d);
        }
      }
      CoKrigingPredictionParameters p;
      p.x = 50.0;
      p.y = 50.0;
      // The preparation comes first, as both fills work on the data and counts it sets up.
      ASSERT_EQ(qe_ns::PrepareKrigingData(work, setup.model), 0);
      ASSERT_EQ(qe_ns::FillCovarianceMatrix(work, setup.model, p), 0);
      ASSERT_EQ(qe_ns::FillCovarianceVector(work, setup.model, p), 0);
      const CombinedSillModels& s = setup.sills;
      for (int32_t i = 0; i < work.nData; ++i) {
        // The data are read back from the workspace, so the indices match the matrix even if the
        // preparation changed their order.
        const KrigingDatum& di = work.data[static_cast<size_t>(i)];
        const uint32_t vi = static_cast<uint32_t>(di.variable);
        for (int32_t j = 0; j < i; ++j) {
          const KrigingDatum& dj = work.data[static_cast<size_t>(j)];
          const uint32_t vj = static_cast<uint32_t>(dj.variable);
          double shift[2];
          s.PairShift(vi, vj, shift);
          // The lag runs from datum i to datum j, and the shift is taken off after the coordinate
          // difference. Another order of subtraction could round differently and fail the bit
          // comparison.
          const double lag[2] = {(dj.x - di.x) - shift[0], (dj.y - di.y) - shift[1]};
          const double expected =
              di.weight * dj.weight *
              s.Covariance(vi, vj, lag, qe_ns::NuggetOptionMicroScale, s.PairMicroScaleWeight(vi, vj));
          EXPECT_EQ(std::memcmp(&work.matrix[i][j], &expected, sizeof(double)), 0) << n << " " << pass << " " << i << j;
          // Both triangles are checked against the one value, so a mirrored entry computed
          // separately with other rounding would be found.
          EXPECT_EQ(std::memcmp(&work.matrix[j][i], &expected, sizeof(double)), 0) << n << " " << pass << " " << i << j;
        }
        double shift[2];
        s.PairShift(0, vi, shift);
        // For the right-hand side the target takes the place of the first datum and counts as
        // variable 0, and rx and ry are already the differences from it.
        const double lag[2] = {di.rx - shift[0], di.ry - shift[1]};
        const double expected =
            di.weight * s.Covariance(0, vi, lag, qe_ns::NuggetOptionMicroScale, s.PairMicroScaleWeight(0, vi)) * 1.0;
        EXPECT_EQ(std::memcmp(&work.rhs[i], &expected, sizeof(double)), 0) << n << " " << pass << " " << i;
      }
    }
  }
}

// Walks of overlapping neighbourhoods (shuffled) whose fills differ in kind
// from one step to the next: unit finder weights (U), tapered ones (T),
// correlations kept (C), a model without reuse (Z), no data (E), a system
// larger than the arrays held (B). Every matrix entry stays the model's
// weighted covariance bit for bit, whichever kind of fill kept the pairs
// the step shares with the one before.
TEST(KrigingSystemTest, PairsReusedAcrossKindsOfFillAreTheModels) {
  // Each letter is one step on a shared workspace. The short walks isolate one change of kind,
  // such as a return to unit weights after tapered ones; the last strings the kinds together.
  const char* walks[] = {"UUUUU", "UTUTU", "TTUU", "UCUCU", "UZUU", "UZTU", "UEUU", "UBUU", "TBTU", "TUCTZUEBU"};
  const double nugget = 0.3;
  const double sill = 1.0;
  CombinedSillModels sills =
      qe_test::MultivariateModel(1, &nugget, &sill, new IsotropicComponent(qe_ns::Exponential, 30.0), 40.0);
  KrigingSetup setup(std::move(sills), {0});
  setup.model.generation = qe_ns::NextKrigingModelGeneration();
  // Shares the covariance model and arrays of setup and differs only in the generation, where 0
  // stands for no reuse.
  qe_ns::KrigingSystemModel noReuse = setup.model;
  noReuse.generation = 0;
  std::mt19937_64 rng(71);
  const auto pool = RandomData(rng, 120);
  for (const char* walk : walks) {
    // A new workspace for each walk, so nothing is carried over between walks.
    KrigingWorkspace work;
    for (size_t step = 0; walk[step] != '\0'; ++step) {
      const char kind = walk[step];
      const size_t size = kind == 'B' ? 48 : kind == 'E' ? 0 : 12;
      std::vector<size_t> records;
      // Each step advances by three records: step 0 takes 0 to 11 and step 1 takes 3 to 14, nine
      // of them shared. The farthest, the large system at step 7 of the last walk, ends at 68,
      // well within the pool of 120.
      for (size_t k = 0; k < size; ++k) records.push_back(3 * step + k);
      // Shared data land at new positions, so a kept pair must be found by record, and either
      // member of it may now come first.
      std::shuffle(records.begin(), records.end(), rng);
      std::uniform_real_distribution<double> taper(0.5, 1.0);
      work.data.clear();
      for (size_t r : records) {
        KrigingDatum d;
        d.record = static_cast<int64_t>(r);
        d.x = pool[r].x;
        d.y = pool[r].y;
        d.rx = d.x - 50.0;
        d.ry = d.y - 50.0;
        d.value = pool[r].value;
        d.weight = kind == 'T' ? taper(rng) : 1.0;
        work.data.push_back(d);
      }
      const qe_ns::KrigingSystemModel& model = kind == 'Z' ? noReuse : setup.model;
      CoKrigingPredictionParameters p;
      p.x = 50.0;
      p.y = 50.0;
      p.keepCorrelations = kind == 'C';
      if (kind == 'E') {
        // The preparation is skipped without data, so the counts are cleared by hand; otherwise
        // the fill would go by those of the step before while the data are empty.
        work.nData = 0;
        work.nTrend = 0;
        work.nTotal = 0;
      } else {
        ASSERT_EQ(qe_ns::PrepareKrigingData(work, model), 0) << walk << " " << step;
      }
      // Only the matrix is filled, without right-hand side or solve, so its entries are still
      // plain weighted covariances when they are compared.
      ASSERT_EQ(qe_ns::FillCovarianceMatrix(work, model, p), 0) << walk << " " << step;
      for (int32_t i = 0; i < work.nData; ++i) {
        const KrigingDatum& di = work.data[static_cast<size_t>(i)];
        for (int32_t j = 0; j < i; ++j) {
          const KrigingDatum& dj = work.data[static_cast<size_t>(j)];
          // With a single variable no shift is subtracted, so the lag is the bare coordinate
          // difference.
          const double lag[2] = {dj.x - di.x, dj.y - di.y};
          const double expected =
              di.weight * dj.weight *
              setup.sills.Covariance(0, 0, lag, qe_ns::NuggetOptionMicroScale, setup.sills.PairMicroScaleWeight(0, 0));
          // A mismatch ends the test at once, because later steps build on pairs kept from this
          // one; the message gives the walk and the step.
          ASSERT_EQ(std::memcmp(&work.matrix[i][j], &expected, sizeof(double)), 0)
              << walk << " " << step << " " << i << " " << j;
          ASSERT_EQ(std::memcmp(&work.matrix[j][i], &expected, sizeof(double)), 0)
              << walk << " " << step << " " << i << " " << j;
        }
      }
    }
  }
}

}  // namespace
