// Disjunctive kriging through the host's road: the indicator, lognormal and
// tabulated expansions against per-order simple kriging in long double, the
// probability outputs, the back-transformation through a modificator of
// kind 0x10, the reuse of an expansion between locations, the refusals and
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "models/kriging/hermite_decomposition.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/kriging2d.h"
#include "qeengine/normal_distribution.h"
#include "support/allocation_counter.h"
#include "support/disjunctive_kriging_oracle.h"
#include "support/idw_reference.h"
#include "support/kriging_modificators.h"
#include "support/kriging_oracle.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::Kriging2D;
using qe_test::IdwPoint;
using qe_test::OracleDatum;
using Status = qe_ns::Geostat2InWApproximator::Status;

// Runs the engine's kriging type 5 on small point sets and compares it with independent long
// double references, or with itself under other conditions. A test fills a storage with
// transformed normal scores, puts it behind a chain of modificators in a manager, sets type, flags
// and threshold on the model, prepares it and then predicts. The Hermite expansion is kept in a
// status object that lives between predictions, so several tests look at when it is rebuilt.
// Preparation has to come before prediction and again after a changed threshold. References
// receive the scores, while the engine receives the stored values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Shared by the engine's search and the reference's selection; if the two counts differed, the
// results could not agree.
constexpr int kNeighbours = 10;
// The scores' standard deviation: the sill of the covariance model below.
constexpr double kScale = 1.5;

// n points on [0, 100)^2 whose values are normal scores (times kScale) of a
// smooth field, passed through `value`; records in tree order.
struct ScoreData {
  qe_ns::DataStorage2D storage{true};
  std::vector<IdwPoint> points;  // with the stored values
  std::vector<double> scores;    // per record

  // The callable maps a score to the stored value, for example the identity or an exponential.
  template <class Value>
  ScoreData(size_t n, uint64_t seed, Value value) {
    std::vector<IdwPoint> generated = qe_test::SmoothFieldPoints(n, 100.0, 2.0, seed);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts indices rather than points, so positions stay in place and the rank of each value is
    // known.
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return generated[a].value < generated[b].value; });
    for (size_t r = 0; r < n; ++r) {
      // The half-step shift keeps the probability strictly between 0 and 1, where the inverse
      // normal distribution is finite. With 200 points the lowest rank gives 0.0025, a score of
      // about -2.81 and, times 1.5, about -4.21; the highest rank mirrors it.
      const double score = kScale * Laplace_1((static_cast<double>(r) + 0.5) / static_cast<double>(n));
      // Replaces the value by rank, so the field keeps its spatial pattern but gets an exactly
      // normal spread.
      generated[order[r]].value = value(score);
    }
    // Non-fatal checks are used because a fatal one contains a return statement that a constructor
    // does not accept.
    EXPECT_TRUE(qe_test::LoadPoints<2>(storage, generated, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
    // Read back after the tree is built, since building sets the record order that the reference
    // data has to follow.
    points = qe_test::ReadPoints<2>(storage);
  }
};

double Identity(double v) { return v; }

// The two parts, 0.25 and 2.0, add up to 2.25 = 1.5 squared, the variance of the scores. The
// expansion assumes that scale, so the sill and kScale have to change together.
qe_ns::CombinedSillModels ScoreModel() {
  return qe_test::UnivariateModel(0.25, kScale * kScale - 0.25,
                                  new qe_test::IsotropicComponent(qe_ns::Exponential, 35.0));
}

// Equal minimum and maximum counts make the search return exactly k neighbours, as the reference
// does.
NeighboursSearchParam Nearest(int k) {
  NeighboursSearchParam p;
  p.a = p.b = 1e6;
  p.minNeighbours = p.maxNeighbours = k;
  p.sectorType = 0;
  return p;
}

// A refusal is returned before any search is configured. The finders are set up after preparation,
// and every one gets the same search, so predictions use the neighbour count the reference
// expects.
int Prepare(Kriging2D& model) {
  if (int code = model.PrepareDataForResult()) return code;
  const NeighboursSearchParam p = Nearest(kNeighbours);
  for (unsigned i = 0; i < model.GetnNeighborFinders(); ++i) EXPECT_EQ(model.SetNeighborFinderParam(i, &p), 0);
  return 0;
}

// The k nearest records to (x, y) as oracle data with values `values`.
std::vector<OracleDatum> NearestData(const std::vector<IdwPoint>& points, const std::vector<double>& values,
                                     double x, double y) {
  // Pairs of squared distance and record index sort by distance first, and equal distances fall
  // back to the lower index, which keeps the choice deterministic.
  std::vector<std::pair<long double, size_t>> d;
  for (size_t i = 0; i < points.size(); ++i) {
    const long double dx = static_cast<long double>(points[i].xyz[0]) - x;
    const long double dy = static_cast<long double>(points[i].xyz[1]) - y;
    d.emplace_back(dx * dx + dy * dy, i);
  }
  std::sort(d.begin(), d.end());
  std::vector<OracleDatum> out;
  // Needs at least kNeighbours points; the data sets here are far larger.
  for (size_t i = 0; i < static_cast<size_t>(kNeighbours); ++i) {
    const IdwPoint& p = points[d[i].second];
    // The value comes from the separate vector, not from the point, so scores can be given where
    // the storage holds transformed values. Both vectors must share the record order.
    out.push_back({p.xyz[0], p.xyz[1], values[d[i].second], 0});
  }
  return out;
}

// Recovers the scores by inverting the stored values, in the order of the points, so they match
// the records the engine sees.
std::vector<double> ScoresOf(const ScoreData& data, double (*inverse)(double)) {
  std::vector<double> s;
  for (const IdwPoint& p : data.points) s.push_back(inverse(p.value));
  return s;
}

// A fixed seed makes the locations repeatable, and the margin of 3 keeps them inside the data
// area. Braces evaluate left to right, so x is drawn before y.
std::vector<std::array<double, 2>> Locations(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(3.0, 97.0);
  std::vector<std::array<double, 2>> out;
  for (int i = 0; i < n; ++i) out.push_back({u(rng), u(rng)});
  return out;
}

// All result slots of a point prediction with the model's own flags.
int PredictAt(Kriging2D& model, Status& status, const std::array<double, 2>& at, std::vector<double>* results,
              uint32_t flags) {
  // Slots start as NaN, so a result the engine fails to write makes the later comparison fail
  // instead of showing a stale number.
  results->assign(Kriging2D::kResultCount, kNaN);
  return model.InPointFuncInternal(status, results->data(), flags, at.data(), -1, -1,
                                   CrossValidation::eLeaveOneOut);
}

// The engine's prediction and variance are the oracle's sums up to some
// number of terms K (the truncation is the engine's), and close to the sums
// of all terms: the terms left out explain less than a millionth of the
// expanded variance.
void ExpectOracleSums(double prediction, double se, const qe_test::DisjunctiveOracleResult& oracle,
                      double residual) {
  // Three standard deviations of the part that may be left out. For an indicator with P = 0.5 the
  // residual is 0.25 and the bound is 3 * sqrt(2.5e-7) = 0.0015.
  const double truncation = 3.0 * std::sqrt(1e-6 * residual);
  ASSERT_TRUE(oracle.solved);
  int matched = -1;
  // Starts at 2, so an engine that stopped after the first terms is not accepted.
  for (size_t k = 2; k < oracle.prediction.size(); ++k) {
    const double v = oracle.variance[k];
    // Rounding can push a variance slightly below zero, where the square root would give NaN and
    // no match.
    const double oracleSe = v > 0.0 ? std::sqrt(v) : 0.0;
    // Prediction and standard error must agree at the same term count; matching them at different
    // counts would hide an inconsistent truncation.
    if (std::fabs(prediction - oracle.prediction[k]) < 1e-9 && std::fabs(se - oracleSe) < 1e-9) {
      matched = static_cast<int>(k);
      break;
    }
  }
  EXPECT_GE(matched, 2) << "prediction " << prediction << " se " << se << " full sums "
                        << oracle.prediction.back() << " " << std::sqrt(oracle.variance.back());
  // Even a matched partial sum has to be close to the full one, which catches a truncation that
  // comes too early.
  EXPECT_NEAR(prediction, oracle.prediction.back(), truncation);
}

// ---- the indicator expansion ---------------------------------------------------------------

TEST(DisjunctiveKrigingTest, IndicatorExpansionAgreesWithPerOrderSimpleKriging) {
  ScoreData data(300, 3, Identity);
  const std::vector<double> scores = ScoresOf(data, Identity);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  const auto sills = ScoreModel();
  const auto locations = Locations(6, 5);
  // The thresholds cover both tails, the symmetric point 0, where P is 0.5, and an ordinary value.
  for (double thresholdScore : {-1.3, 0.0, 0.4, 2.2}) {
    SCOPED_TRACE(thresholdScore);
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = sills;
    model.krigingType = 5;
    // Requesting this output switches the model to the indicator expansion, which the check after
    // preparation confirms.
    model.outputFlags = 256;
    // The threshold is given in data units, so the standard score is multiplied by the scale.
    model.threshold = thresholdScore * kScale;
    ASSERT_EQ(Prepare(model), 0);
    ASSERT_TRUE(model.indicatorOutput);
    // The probability of a value below the threshold is the mean of the indicator, and P (1 - P)
    // is its variance, used below as the variance being expanded.
    const double p = Laplace(thresholdScore);
    const std::vector<double> c = qe_test::IndicatorCoefficients(25, thresholdScore);
    Status status;
    std::vector<double> r;
    for (const auto& at : locations) {
      // A flag's bit position is its result slot: 16 fills slot 4, 128 slot 7, 256 slot 8, 512
      // slot 9 and 1024 slot 10.
      ASSERT_EQ(PredictAt(model, status, at, &r, 16 | 128 | 256 | 512 | 1024), 0);
      qe_test::OracleRequest request = qe_test::PointRequest(at[0], at[1], 0);
      request.nuggetInBlockVariance = true;
      const auto oracle = qe_test::DisjunctiveKriging(sills, NearestData(data.points, scores, at[0], at[1]),
                                                      request, kScale, c, p * (1.0 - p));
      ExpectOracleSums(r[4], r[10], oracle, p * (1.0 - p));
      EXPECT_EQ(r[9], r[10]);
      // The truncated sum can leave the range from 0 to 1, so the probabilities come from a
      // clamped copy while slot 4 keeps the raw sum. A raw value of 1.02 would give 1 in slot 8
      // and 0 in slot 7.
      const double q = std::min(1.0, std::max(0.0, r[4]));
      EXPECT_EQ(r[8], q);
      EXPECT_EQ(r[7], 1.0 - q);
    }
    // A block: the neighbours of its centre, the correlations averaged over
    // its points after their powers are taken.
    const double origin[2] = {41.0, 52.0};
    const double step[2] = {1.5, 2.0};
    const int32_t counts[2] = {3, 2};
    r.assign(Kriging2D::kResultCount, kNaN);
    ASSERT_EQ(model.InBlockFuncInternal(status, r.data(), 16 | 1024, origin, step, counts, -1, -1,
                                        CrossValidation::eLeaveOneOut),
              0);
    qe_test::OracleRequest block;
    // Three columns span two steps, so the centre is one step in: 41 + 1.5 = 42.5. Two rows span
    // one step, so it is half a step up: 52 + 1 = 53. These offsets follow from the counts and
    // must change with them.
    block.x = origin[0] + step[0];
    block.y = origin[1] + step[1] / 2.0;
    block.origin[0] = origin[0];
    block.origin[1] = origin[1];
    block.step[0] = step[0];
    block.step[1] = step[1];
    block.count[0] = counts[0];
    block.count[1] = counts[1];
    block.nuggetInBlockVariance = true;
    // The neighbours are chosen around the centre, while the request carries the whole grid for
    // averaging.
    const auto oracle = qe_test::DisjunctiveKriging(sills, NearestData(data.points, scores, block.x, block.y),
                                                    block, kScale, c, p * (1.0 - p));
    ExpectOracleSums(r[4], r[10], oracle, p * (1.0 - p));
  }
}

TEST(DisjunctiveKrigingTest, ProbabilityOutputsAreComplementaryAndWithinZeroAndOne) {
  ScoreData data(200, 7, Identity);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  manager.AddDataLayer(new qe_test::StorageValueModificator(&data.storage));
  const auto locations = Locations(40, 9);
  // The outer thresholds have probabilities of about 0.003 and 0.999, where a small error in the
  // sum is enough to leave the valid range.
  for (double thresholdScore : {-2.8, -0.7, 0.0, 1.1, 3.0}) {
    SCOPED_TRACE(thresholdScore);
    // Three models with different output flags are needed because the single-value call returns
    // the one output its model is set to.
    Kriging2D above, below, error;
    for (Kriging2D* m : {&above, &below, &error}) {
      m->dataManager = &manager;
      m->sillModels = ScoreModel();
      m->krigingType = 5;
      m->threshold = thresholdScore * kScale;
    }
    above.outputFlags = 128;
    below.outputFlags = 256;
    error.outputFlags = 1024;
    for (Kriging2D* m : {&above, &below, &error}) ASSERT_EQ(Prepare(*m), 0);
    Status status;
    std::vector<double> r;
    for (const auto& at : locations) {
      int e1 = -1, e2 = -1, e3 = -1;
      const double pAbove = above.InPointFunc(nullptr, at.data(), e1, false);
      const double pBelow = below.InPointFunc(nullptr, at.data(), e2, false);
      const double se = error.InPointFunc(nullptr, at.data(), e3, false);
      ASSERT_EQ(e1, 0);
      ASSERT_EQ(e2, 0);
      ASSERT_EQ(e3, 0);
      EXPECT_GE(pAbove, 0.0);
      EXPECT_LE(pAbove, 1.0);
      EXPECT_GE(pBelow, 0.0);
      EXPECT_LE(pBelow, 1.0);
      // Holds because the sum is clamped before the complement is taken; clamping both sides
      // separately after an unclamped subtraction would need its own proof.
      EXPECT_DOUBLE_EQ(pAbove + pBelow, 1.0);
      // Asking for several slots at once must give the same bits as the single-value calls, even
      // for an output that is not this model's own flag.
      ASSERT_EQ(PredictAt(below, status, at, &r, 256 | 1024), 0);
      EXPECT_EQ(r[8], pBelow);
      EXPECT_EQ(r[10], se);
      // The standard error of an indicator is at most that of the indicator
      // itself, P (1 - P) at the threshold.
      const double p = Laplace(thresholdScore);
      EXPECT_GE(se, 0.0);
      EXPECT_LE(se, std::sqrt(p * (1.0 - p)) + 1e-12);
    }
  }
}

// ---- expansions of a transformation ---------------------------------------------------------

double LogMean() { return 1.7; }
// Together with the next function this forms an exact pair: a score of 0 becomes exp(1.7), about
// 5.47, and returns to 0.
double LogValue(double score) { return std::exp(LogMean() + score); }
double LogScore(double z) { return std::log(z) - LogMean(); }

TEST(DisjunctiveKrigingTest, LognormalExpansionAgreesWithPerOrderSimpleKriging) {
  ScoreData data(250, 11, LogValue);
  const std::vector<double> scores = ScoresOf(data, LogScore);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  // The chain reads from the inside out: stored value, then the mean it carries, then the
  // logarithm. The refusal test below shows that leaving out the mean makes the expansion
  // impossible.
  manager.AddDataLayer(new qe_test::LogScoreModificator(
      new qe_test::LogMeanModificator(new qe_test::StorageValueModificator(&data.storage), LogMean()), LogMean()));
  const auto sills = ScoreModel();
  Kriging2D model;
  model.dataManager = &manager;
  model.sillModels = sills;
  model.krigingType = 5;
  model.outputFlags = 16;
  ASSERT_EQ(Prepare(model), 0);
  // Preparation may change the type, as the trend test shows, so this confirms that the expansion
  // is really in use.
  ASSERT_EQ(model.krigingType, 5);
  ASSERT_TRUE(model.hermiteFromModifier);
  const std::vector<double> c = qe_test::LognormalCoefficients(25, LogMean(), kScale);
  const double v = kScale * kScale;
  // Variance of a lognormal value, exp(2 mean + v) (exp(v) - 1), here about 2413. expm1 keeps
  // precision if v is made small. The truncation bound then becomes about 0.15 in data units.
  const double residual = std::exp(2.0 * LogMean() + v) * std::expm1(v);
  Status status;
  std::vector<double> r;
  for (const auto& at : Locations(6, 13)) {
    ASSERT_EQ(PredictAt(model, status, at, &r, 16 | 512), 0);
    qe_test::OracleRequest request = qe_test::PointRequest(at[0], at[1], 0);
    request.nuggetInBlockVariance = true;
    const auto oracle =
        qe_test::DisjunctiveKriging(sills, NearestData(data.points, scores, at[0], at[1]), request, kScale, c, residual);
    // Slot 9 holds the standard error of the back-transformed prediction, matching the flag 512
    // requested above.
    ExpectOracleSums(r[4], r[9], oracle, residual);
  }
}

// z = a + b y on one piece: every coefficient beyond the first order is 0,
// so the prediction is a + b times the simple kriging of the scores, and the
// standard error |b| times its standard error.
TEST(DisjunctiveKrigingTest, LinearTransformationGivesSimpleKrigingOfTheScores) {
  constexpr double a = 10.0;
  constexpr double b = 3.0;
  ScoreData data(200, 15, [](double y) { return a + b * y; });
  // The constants are constexpr, so the lambda needs no capture and can convert to the plain
  // function pointer that the helper takes.
  const std::vector<double> scores = ScoresOf(data, [](double z) { return (z - a) / b; });
  const auto sills = ScoreModel();
  struct Case {
    int32_t kind;
    bool withLocal;  // a modificator of kind 0x10 at the head: z back as 2 z + 5
  };
  // The description kinds here must all give the same result for a single straight piece; the last
  // case adds a further transformation on top.
  for (const Case& k : {Case{1, false}, Case{2, false}, Case{4, false}, Case{0x10, false}, Case{0x20, false},
                        Case{0x40, false}, Case{1, true}}) {
    SCOPED_TRACE(k.kind);
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    auto* score = new qe_test::ScoreModificator(new qe_test::StorageValueModificator(&data.storage),
                                                qe_test::PiecewiseLinearDescription(k.kind, {b, a}, {0.0f}));
    // The cast gives both branches of the conditional a common pointer type. The local modificator
    // has to be outermost, so it acts after the score has been turned back into a value.
    manager.AddDataLayer(k.withLocal ? static_cast<qe_ns::DataModificator*>(
                                           new qe_test::LocalModificator(score, 0x10, 2.0, 5.0))
                                     : score);
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = sills;
    model.krigingType = 5;
    model.outputFlags = 512;
    ASSERT_EQ(Prepare(model), 0);
    ASSERT_TRUE(model.hermiteFromModifier);
    Status status;
    std::vector<double> r;
    for (const auto& at : Locations(5, 17)) {
      ASSERT_EQ(PredictAt(model, status, at, &r, 16 | 512), 0);
      qe_test::OracleRequest request = qe_test::PointRequest(at[0], at[1], 0);
      request.nuggetInBlockVariance = true;
      const auto sk = qe_test::TextbookKriging(sills, NearestData(data.points, scores, at[0], at[1]), request);
      ASSERT_TRUE(sk.solved);
      const double expected = a + b * sk.prediction;
      // The outer transformation applies to the prediction: a score of 0.4 gives 11.2, then 2 *
      // 11.2 + 5 = 27.4.
      EXPECT_NEAR(r[4], k.withLocal ? 2.0 * expected + 5.0 : expected, 1e-9);
      // The standard error stays in units of the inner transformation; the factor 2 of the local
      // modificator does not reach it, even in the last case.
      EXPECT_NEAR(r[9], b * std::sqrt(sk.variance), 1e-9);
    }
  }
}

// ---- reuse of an expansion ------------------------------------------------------------------

TEST(DisjunctiveKrigingTest, IndicatorExpansionIsReusedUnlessALocalTransformationFollows) {
  ScoreData data(150, 19, Identity);
  const auto locations = Locations(7, 21);
  std::vector<double> first;
  // The order matters: the first pass stores the results of the reused expansion, and the second
  // compares its rebuilt ones with them.
  for (uint32_t kind : {0x1000u, 0x10u}) {
    SCOPED_TRACE(kind);
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    auto* head = new qe_test::LocalModificator(new qe_test::StorageValueModificator(&data.storage), kind);
    manager.AddDataLayer(head);
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = ScoreModel();
    model.krigingType = 5;
    model.outputFlags = 1024;
    model.threshold = 0.3;
    ASSERT_EQ(Prepare(model), 0);
    // One status is passed to every prediction, which gives the engine a place to keep the
    // expansion. The caller owns it, hence the smart pointer.
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
    std::vector<double> got;
    for (const auto& at : locations) {
      int err = -1;
      got.push_back(model.InPointFunc(status.get(), at.data(), err, false));
      ASSERT_EQ(err, 0);
    }
    // Forward calls count how often the threshold is transformed, and so how often the expansion
    // is built: once for the first kind, and 7 times, once per location, for kind 0x10. The count
    // is read before the second preparation adds to it.
    EXPECT_EQ(head->ForwardCalls(), kind == 0x10 ? locations.size() : 1u);
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_EQ(got, first) << "the threshold's score is the same either way";
    }

    // Prepared again for another threshold, the same status builds the new
    // expansion, and a copy of the status builds its own.
    model.threshold = -0.8;
    ASSERT_EQ(Prepare(model), 0);
    // Copied after the second preparation, so it carries the new threshold.
    Kriging2D fresh(model);
    for (size_t i = 0; i < locations.size(); ++i) {
      int e1 = -1, e2 = -1;
      auto* own = static_cast<Status*>(status.get());
      // Copied before the original predicts. In the first round both still hold the expansion for
      // the old threshold and each has to notice that it is out of date.
      Status copy(*own);
      const double again = model.InPointFunc(status.get(), locations[i].data(), e1, false);
      const double elsewhere = fresh.InPointFunc(&copy, locations[i].data(), e2, false);
      ASSERT_EQ(e1, 0);
      ASSERT_EQ(e2, 0);
      EXPECT_EQ(again, elsewhere);
      // Guards against a stale expansion, which would make the two new results equal to each other
      // but also to the old one.
      EXPECT_NE(again, got[i]);
    }
  }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(DisjunctiveKrigingTest, ExpansionsThatCannotBeBuiltAreRefused) {
  ScoreData data(80, 23, [](double y) { return std::exp(y); });
  // Builds a new source for each case, so no two chains share a modificator.
  auto value = [&] { return new qe_test::StorageValueModificator(&data.storage); };
  auto line = [](int32_t kind) { return qe_test::PiecewiseLinearDescription(kind, {2.0, 1.0}, {0.0f}); };
  // The expected code is the one from the detailed call; the single-value call can report
  // something else.
  struct Case {
    const char* name;
    qe_ns::DataModificator* chain;
    int32_t flags;
    double threshold;
    int expected;
  };
  // Three pieces with breakpoints 0, 1 and -1 are out of order and cannot be expanded. The last
  // case repeats the logarithm with its mean and must succeed, showing that the missing mean alone
  // caused the earlier refusal.
  const Case cases[] = {
      {"a transformation without description", new qe_test::ScoreModificator(value(), line(1), false), 16, kNaN, 1},
      {"an unknown description kind", new qe_test::ScoreModificator(value(), line(3), true), 512, kNaN, 1},
      {"a description of kind 0x80", new qe_test::ScoreModificator(value(), line(0x80), true), 16, kNaN, 1},
      {"pieces that fall back", new qe_test::ScoreModificator(
                                    value(), qe_test::PiecewiseLinearDescription(1, {1.0, 0.0, 1.0, 0.0, 1.0, 0.0},
                                                                                 {0.0f, 1.0f, -1.0f}),
                                    true),
       16, kNaN, 1},
      {"a logarithm without its mean", new qe_test::LogScoreModificator(value(), 0.0), 16, kNaN, 1},
      {"a threshold without probability", value(), 128, kNaN, 1},
      {"a threshold that cannot be transformed", new qe_test::LogScoreModificator(value(), 0.0), 256, -1.0, 36},
      {"a logarithm with its mean", new qe_test::LogScoreModificator(new qe_test::LogMeanModificator(value(), 0.0), 0.0),
       16, kNaN, 0},
  };
  const std::array<double, 2> at{50.0, 50.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    manager.AddDataLayer(c.chain);
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = ScoreModel();
    model.krigingType = 5;
    model.outputFlags = c.flags;
    model.threshold = c.threshold;
    // Preparation accepts even the impossible cases; the refusal appears at prediction, when the
    // expansion is built.
    ASSERT_EQ(Prepare(model), 0);
    ASSERT_EQ(model.krigingType, 5);
    int err = -1;
    const double v = model.InPointFunc(nullptr, at.data(), err, false);
    // The logarithm of -1 has no value, so that case fails for the location: the single-value call
    // reports code 0 with a NaN result, while the detailed call returns 36. Code 1 comes out of
    // both.
    EXPECT_EQ(err, c.expected == 36 ? 0 : c.expected) << "36 is a soft failure of the location";
    EXPECT_EQ(std::isnan(v), c.expected != 0);
    std::vector<double> r;
    EXPECT_EQ(PredictAt(model, model.defaultStatus, at, &r, static_cast<uint32_t>(c.flags)), c.expected);
  }
}

TEST(DisjunctiveKrigingTest, AnExpansionWithoutMemoryIsRefused) {
  ScoreData data(120, 31, Identity);
  qe_ns::DataModificatorsManager manager;
  manager.AddDataSet(&data.storage);
  // Kind 0x10: the expansion is built again at every location.
  manager.AddDataLayer(new qe_test::LocalModificator(new qe_test::StorageValueModificator(&data.storage), 0x10));
  Kriging2D model;
  model.dataManager = &manager;
  model.sillModels = ScoreModel();
  model.krigingType = 5;
  model.outputFlags = 256;
  model.threshold = 0.2;
  ASSERT_EQ(Prepare(model), 0);
  Status status;
  const std::array<double, 2> at{37.0, 61.0};
  std::vector<double> before, r;
  ASSERT_EQ(PredictAt(model, status, at, &before, 256), 0);
  // The coefficient array of the expansion.
  qe_test::FailNothrowAllocationsOnThisThread(qe_ns::kHermiteExpansionTerms * sizeof(double), 1);
  EXPECT_EQ(PredictAt(model, status, at, &r, 256), 2);
  // Switched off before the further checks, so a later allocation cannot fail by accident.
  qe_test::FailNothrowAllocationsOnThisThread(0, 0);
  // The status must be left empty; a leftover array could be mistaken for a finished expansion by
  // the next prediction.
  EXPECT_TRUE(status.hermiteCoefficients.empty());
  // The same status recovers without a new preparation and gives the same bits as before the
  // failure.
  ASSERT_EQ(PredictAt(model, status, at, &r, 256), 0);
  EXPECT_EQ(r[8], before[8]);
}

// A local mean added to every Hermite term, or polynomials taken of centred
// scores, would be kriged silently; the combination is refused instead.
TEST(DisjunctiveKrigingTest, ATrendIsRefused) {
  ScoreData data(80, 25, [](double y) { return 4.0 + y; });
  const qe_test::PiecewiseLinearDescription line(1, {1.0, 4.0}, {0.0f});
  struct Case {
    const char* name;
    bool transformation;
    int32_t degree;
    int32_t flags;
    int expected;
    int32_t typeAfter;
  };
  // Code 8 is expected for an indicator or a transformation combined with a trend of degree 0, 1
  // or 2, and the type stays 5. Without either there is nothing to expand, so preparation succeeds
  // and switches to type 1.
  const Case cases[] = {
      {"indicator, constant mean", false, 0, 128, 8, 5},
      {"indicator, linear trend", false, 1, 1024, 8, 5},
      {"transformation, constant mean", true, 0, 16, 8, 5},
      {"transformation, quadratic trend", true, 2, 512, 8, 5},
      {"prediction without a transformation runs as type 1", false, 1, 16, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    qe_ns::DataModificator* inner = new qe_test::StorageValueModificator(&data.storage);
    if (c.transformation) inner = new qe_test::ScoreModificator(inner, line);
    // The trend wraps the optional transformation, so the model meets it first along the chain.
    manager.AddDataLayer(new qe_test::TrendModificator(inner, c.degree));
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = ScoreModel();
    model.krigingType = 5;
    model.outputFlags = c.flags;
    model.threshold = 4.2;
    // Unlike an expansion that cannot be built, this combination is already refused during
    // preparation, before a prediction is possible.
    EXPECT_EQ(Prepare(model), c.expected);
    EXPECT_EQ(model.krigingType, c.typeAfter);
  }
}

// ---- threads --------------------------------------------------------------------------------

TEST(DisjunctiveKrigingTest, ThreadsWithTheirOwnStatusAgreeBitForBit) {
  ScoreData data(1500, 27, Identity);
  // Covers both ways of keeping the expansion: reused between locations, and rebuilt at every one.
  for (uint32_t kind : {0x1000u, 0x10u}) {
    SCOPED_TRACE(kind);
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&data.storage);
    manager.AddDataLayer(new qe_test::LocalModificator(new qe_test::StorageValueModificator(&data.storage), kind));
    Kriging2D model;
    model.dataManager = &manager;
    model.sillModels = ScoreModel();
    model.krigingType = 5;
    model.outputFlags = 1024;
    model.threshold = 0.5;
    ASSERT_EQ(Prepare(model), 0);
    const auto locations = Locations(150, 29);
    std::vector<double> serial;
    for (const auto& at : locations) {
      int err = -1;
      serial.push_back(model.InPointFunc(nullptr, at.data(), err, false));
      ASSERT_EQ(err, 0);
    }
    constexpr int kThreads = 4;
    // Sized before the threads start, so each thread appends to its own inner vector and the outer
    // one does not move.
    std::vector<std::vector<double>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The model is shared, while the changing state lives in a status that each thread creates
        // for itself.
        std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
        for (size_t i = 0; i < locations.size(); ++i) {
          // Each thread starts 37 locations after the previous one, at 0, 37, 74 and 111, and
          // wraps around. The threads thus visit the locations in different orders, and a result
          // that depended on the previous location would show up.
          const size_t j = (i + static_cast<size_t>(t) * 37) % locations.size();
          int err = -1;
          got[static_cast<size_t>(t)].push_back(model.InPointFunc(status.get(), locations[j].data(), err, false));
        }
      });
    }
    // Joined before any result is read, since the vectors are written without a lock.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (size_t i = 0; i < locations.size(); ++i) {
        // Repeats the index calculation of the thread to find the serial result for the same
        // location. The comparison is exact, so even a difference in rounding fails.
        const size_t j = (i + static_cast<size_t>(t) * 37) % locations.size();
        ASSERT_EQ(got[static_cast<size_t>(t)][i], serial[j]) << "thread " << t << " location " << j;
      }
    }
  }
}

}  // namespace
