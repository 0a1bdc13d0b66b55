// Kriging types on a prepared buffer: the passes they run, what goes to the
// back-transformation, and where the outputs land.
#include "models/kriging/kriging_prediction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "models/kriging/hermite_expansion.h"
#include "models/kriging/kriging_outputs.h"
#include "models/kriging/trend_basis.h"
#include "qeengine/normal_distribution.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::CoKrigingPredictionParameters;
using qe_ns::ModificatorPredictionRecord;
using qe_ns::KrigingDatum;
using qe_ns::KrigingOutputSettings;
using qe_ns::KrigingWorkspace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Transforms that scale by 2 on the way back and record what they saw.
class RecordingTransforms final : public qe_ns::KrigingTransforms {
 public:
  int TrendDegree(int32_t* degree) override {
    // A non-zero code returns before the degree is written, so the caller has to test the code
    // first.
    if (degreeCode != 0) return degreeCode;
    *degree = trendDegree;
    return 0;
  }
  int ForwardTransform(double value, const CoKrigingPredictionParameters&, double* out) override {
    // Halving is the inverse of the doubling on the way back, so a threshold of 14.0 is compared
    // as 7.0 on the transformed scale.
    forwardArgument = value;
    *out = value / 2.0;
    return 0;
  }
  int BackTransformValue(double value, double* out) override {
    // The list grows over all calls on one object, so after a second prediction the tests read its
    // last entry.
    values.push_back(value);
    *out = 2.0 * value;
    return 0;
  }
  int BackTransformPrediction(ModificatorPredictionRecord& r) override {
    // The copy is taken before the back-transformed fields are filled in, so the tests see the
    // record as the predictor passed it.
    record = r;
    r.backPrediction = 2.0 * r.prediction;
    r.backStandardError = 2.0 * r.standardError;
    return 0;
  }

  int degreeCode = 0;
  int32_t trendDegree = 1;
  double forwardArgument = kNaN;
  std::vector<double> values;
  ModificatorPredictionRecord record;
};

struct Fixture {
  // The model holds raw pointers to the sills and arrays of this object. A copied fixture would
  // still point into the one it was copied from, so fixtures are built in place and changed
  // through their own arrays.
  qe_ns::CombinedSillModels sills =
      qe_test::UnivariateModel(0.3, 2.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 40.0));
  int32_t order[4] = {1, 0, 0, 0};
  int32_t terms[4] = {1, 0, 0, 0};
  // Running sum of the term counts: variable v owns the trend terms from offset[v] up to offset[v
  // + 1], and the last entry is the total, here 1.
  int32_t offset[5] = {0, 1, 1, 1, 1};
  // The variance of variable 0 is the nugget 0.3 plus the sill 2.0.
  double stdDev[4] = {std::sqrt(2.3), 1, 1, 1};
  qe_ns::KrigingSystemModel model;
  std::vector<KrigingDatum> data;
  std::vector<double> raw;

  Fixture() {
    model.sills = &sills;
    model.trendOrder = order;
    model.trendTermCount = terms;
    model.trendOffset = offset;
    model.variableStdDev = stdDev;
    model.minimumVariance = 1e-14;
    // The fixed seed gives every fixture the same 14 data, so results of separate fixtures and
    // passes can be compared exactly.
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (int i = 0; i < 14; ++i) {
      KrigingDatum d;
      d.record = i;
      d.x = u(rng);
      d.y = u(rng);
      // Offsets from the prediction point. They must be changed together with the point (50, 50)
      // in Request().
      d.rx = d.x - 50.0;
      d.ry = d.y - 50.0;
      d.value = 5.0 + 0.05 * d.x + std::sin(d.y / 10.0);
      data.push_back(d);
      // Raw values stand at the index that the datum's record number gives, and differ from the
      // transformed ones by a factor of 10, so a mix-up of the two shows.
      raw.push_back(10.0 * d.value);
    }
  }

  CoKrigingPredictionParameters Request() const {
    CoKrigingPredictionParameters p;
    p.x = 50.0;
    p.y = 50.0;
    return p;
  }

  // The plain kernel result on the same data.
  CoKrigingPredictionParameters Plain(bool trendOnly = false) {
    // Each call works in its own workspace on a copy of the data, so nothing carries over from one
    // pass to the next.
    KrigingWorkspace work;
    work.data = data;
    CoKrigingPredictionParameters p = Request();
    p.trendOnly = trendOnly;
    EXPECT_EQ(qe_ns::CalculateCoKriging(work, model, p), 0);
    return p;
  }

  int Predict(const KrigingOutputSettings& s, qe_ns::KrigingTransforms* t, uint32_t flags, std::vector<double>* results,
              CoKrigingPredictionParameters* request = nullptr) {
    KrigingWorkspace work;
    work.data = data;
    CoKrigingPredictionParameters p = Request();
    // A given request is copied in and copied back after the call, which lets a test see the
    // fields the predictor changed. Without one, the defaults of Request() apply.
    if (request != nullptr) p = *request;
    results->assign(qe_ns::kResultSlots, -99.0);
    const int code = qe_ns::CalculatePrediction(work, model, s, t, raw.data(), flags, p, results->data());
    if (request != nullptr) *request = p;
    return code;
  }
};

KrigingOutputSettings Settings(int32_t type, uint32_t flags, double level, double threshold, bool trend = false) {
  qe_ns::KrigingModifierFacts facts;
  // Both facts are needed before the settings ask for a trend estimate, so the one switch sets
  // them together.
  facts.variable0TransformsValues = trend;
  facts.someVariableHasTrend = trend;
  KrigingOutputSettings s;
  EXPECT_EQ(qe_ns::DeriveOutputSettings(type, static_cast<int32_t>(flags), level, threshold, facts, &s), 0);
  return s;
}

TEST(KrigingPredictionTest, PredictionAndStandardErrorGoThroughTheBackTransformation) {
  Fixture f;
  const auto plain = f.Plain();
  RecordingTransforms t;
  std::vector<double> r;
  CoKrigingPredictionParameters p = f.Request();
  p.cvVariable = 0;
  // The buffer counts as prepared: naming a left-out record does not take its datum out. The
  // results therefore still equal those of the plain run on all 14 data, and the number only
  // travels on to the record.
  p.cvRecord = 7;
  ASSERT_EQ(f.Predict(Settings(0, 16, kNaN, kNaN), &t, 16, &r, &p), 0);
  EXPECT_EQ(r[4], 2.0 * plain.prediction);
  EXPECT_EQ(t.record.flags, 16u);
  EXPECT_EQ(t.record.prediction, plain.prediction);
  EXPECT_EQ(t.record.standardError, plain.standardError);
  EXPECT_EQ(t.record.auxStandardError, plain.auxStandardError);
  EXPECT_EQ(t.record.blockVariance, plain.blockVariance);
  EXPECT_EQ(t.record.lambdaC, plain.lambdaC);
  EXPECT_EQ(t.record.muF, plain.muF);
  EXPECT_EQ(t.record.leftOut, 7);
  EXPECT_FALSE(t.record.estimateTrend);
  // Without a trend estimate the trend value is NaN, not 0, which is the value for a trend of
  // degree 0 in the next test.
  EXPECT_TRUE(std::isnan(t.record.trendValue));
  ASSERT_EQ(f.Predict(Settings(1, 512, kNaN, kNaN), &t, 512, &r), 0);
  EXPECT_EQ(r[9], 2.0 * plain.standardError);
  EXPECT_EQ(t.record.leftOut, -1);
  // A left-out record of another variable is not variable 0's.
  p.cvVariable = 1;
  ASSERT_EQ(f.Predict(Settings(1, 512, kNaN, kNaN), &t, 512, &r, &p), 0);
  EXPECT_EQ(t.record.leftOut, -1);
}

TEST(KrigingPredictionTest, TrendPass) {
  Fixture f;
  const auto trendOnly = f.Plain(true);
  const auto plain = f.Plain();
  RecordingTransforms t;
  std::vector<double> r;
  // The settings ask for a trend estimate, so a trend-only kernel pass is run besides the main
  // one.
  const KrigingOutputSettings s = Settings(1, 16, kNaN, kNaN, true);
  ASSERT_TRUE(s.estimateTrend);
  ASSERT_EQ(f.Predict(s, &t, 16, &r), 0);
  EXPECT_TRUE(t.record.estimateTrend);
  EXPECT_EQ(t.record.trendValue, trendOnly.prediction);
  // The trend pass leaves the main pass as it would be alone.
  EXPECT_EQ(t.record.prediction, plain.prediction);
  EXPECT_EQ(t.record.standardError, plain.standardError);
  // At degree 0 the trend value is 0, where the kernel's trend-only pass gave the estimate before.
  t.trendDegree = 0;
  ASSERT_EQ(f.Predict(s, &t, 16, &r), 0);
  EXPECT_EQ(t.record.trendValue, 0.0);
  // A failing degree query ends the prediction with its code.
  t.degreeCode = 1;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 1);
}

TEST(KrigingPredictionTest, QuantilesAndProbabilities) {
  Fixture f;
  const auto plain = f.Plain();
  RecordingTransforms t;
  std::vector<double> r;
  const KrigingOutputSettings q = Settings(0, 32, 0.8, kNaN);
  ASSERT_EQ(f.Predict(q, &t, 32, &r), 0);
  // The settings turn the level 0.8 into a normal score of about 0.84. The quantile is prediction
  // + score * auxStandardError on the transformed scale and is back-transformed as a single value;
  // flag 64 subtracts the same term instead.
  const double z = Laplace_1(0.8);
  ASSERT_EQ(t.values.size(), 1u);
  EXPECT_EQ(t.values[0], plain.prediction + z * plain.auxStandardError);
  EXPECT_EQ(r[5], 2.0 * t.values[0]);
  ASSERT_EQ(f.Predict(Settings(0, 64, 0.8, kNaN), &t, 64, &r), 0);
  EXPECT_EQ(t.values.back(), plain.prediction - z * plain.auxStandardError);
  EXPECT_EQ(r[6], 2.0 * t.values.back());

  // For probabilities it is the threshold that is transformed, 14.0 to 7.0, and the comparison is
  // made on the transformed scale. The probabilities themselves are not back-transformed.
  ASSERT_EQ(f.Predict(Settings(0, 128, kNaN, 14.0), &t, 128, &r), 0);
  EXPECT_EQ(t.forwardArgument, 14.0);
  EXPECT_EQ(r[7], Laplace((plain.prediction - 7.0) / plain.auxStandardError));
  EXPECT_EQ(r[8], Laplace((7.0 - plain.prediction) / plain.auxStandardError));
}

TEST(KrigingPredictionTest, IndicatorTypesLimitThePrediction) {
  Fixture f;
  // Recodes the data as indicators of exceeding 7.0, so the kernel's prediction is itself a
  // probability, though one that may leave [0, 1].
  for (auto& d : f.data) d.value = d.value > 7.0 ? 1.0 : 0.0;
  const auto plain = f.Plain();
  RecordingTransforms t;
  std::vector<double> r;
  for (int32_t type : {2, 4}) {
    ASSERT_EQ(f.Predict(Settings(type, 1024, kNaN, kNaN), &t, 1024, &r), 0);
    const double p = std::min(1.0, std::max(0.0, plain.prediction));
    EXPECT_EQ(r[7], p);
    EXPECT_EQ(r[8], 1.0 - p);
    // The standard error is the kernel's own. Passing through the transforms would have doubled
    // it.
    EXPECT_EQ(r[10], plain.standardError);
    // Without one of 128, 256 and 1024 nothing is computed.
    ASSERT_EQ(f.Predict(Settings(type, 128, kNaN, kNaN), &t, 16, &r), 0);
    EXPECT_EQ(r[7], -99.0);
  }
}

TEST(KrigingPredictionTest, WeightDistributionUsesTheRawValues) {
  Fixture f;
  KrigingWorkspace work;
  work.data = f.data;
  CoKrigingPredictionParameters p = f.Request();
  ASSERT_EQ(qe_ns::CalculateCoKriging(work, f.model, p), 0);
  // Only the first nData entries are neighbour weights; the trend multipliers follow them in the
  // same array. The copy is needed because the call below rescales its weights.
  std::vector<double> w(work.weights, work.weights + work.nData);
  std::vector<double> expected(qe_ns::kResultSlots, -99.0);
  ASSERT_EQ(qe_ns::WeightDistributionOutputs(w.data(), f.raw.data(), static_cast<uint32_t>(w.size()), 16 | 512, kNaN,
                                             kNaN, expected.data()),
            0);
  RecordingTransforms t;
  std::vector<double> r;
  // The settings are derived for one flag, since a combination is refused there, while the
  // prediction itself takes the union and fills both slots in one call.
  ASSERT_EQ(f.Predict(Settings(3, 16, kNaN, kNaN), &t, 16 | 512, &r), 0);
  EXPECT_EQ(r[4], expected[4]);
  EXPECT_EQ(r[9], expected[9]);
  EXPECT_GT(r[4], 50.0);  // the raw values are ten times the transformed ones
  ASSERT_EQ(f.Predict(Settings(3, 128, kNaN, 70.0), &t, 128, &r), 0);
  EXPECT_GE(r[7], 0.0);
  EXPECT_LE(r[7], 1.0);
  EXPECT_EQ(r[7] + r[8], 1.0);
}

TEST(KrigingPredictionTest, TypesWithoutAPathAreRefused) {
  Fixture f;
  RecordingTransforms t;
  std::vector<double> r;
  KrigingOutputSettings s;
  // The type is set by hand because deriving the settings would already refuse it.
  s.krigingType = 7;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 1);
  s.krigingType = -1;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 1);
}

// Transforms with a fixed expansion for disjunctive kriging.
class HermiteTransforms final : public qe_ns::KrigingTransforms {
 public:
  // This and the next three members fail on purpose: a disjunctive prediction that called one of
  // them could not be relied on to return 0, so the successful runs show that the Hermite pair is
  // enough.
  int TrendDegree(int32_t*) override { return 1; }
  int ForwardTransform(double, const CoKrigingPredictionParameters&, double*) override { return 1; }
  int BackTransformValue(double, double*) override { return 1; }
  int BackTransformPrediction(ModificatorPredictionRecord&) override { return 1; }
  int HermiteDecomposition(const CoKrigingPredictionParameters&, qe_ns::HermiteTerms* terms) override {
    // Counted before the code is looked at, so refused calls count too.
    ++decompositions;
    if (code != 0) return code;
    terms->count = static_cast<int32_t>(c.size());
    // The terms borrow the storage of c, so c must not be resized while a prediction is using
    // them.
    terms->coefficients = c.data();
    terms->residual = residual;
    return 0;
  }
  int BackTransformHermite(double value, double* out) override {
    // The argument is kept and 100 added, so the tests can tell slot 4, which takes the
    // back-transformed value, from the probabilities, which are taken from the value before it.
    backArgument = value;
    *out = value + 100.0;
    return backCode;
  }

  std::vector<double> c;
  double residual = 0.0;
  int code = 0;
  int backCode = 0;
  int decompositions = 0;
  double backArgument = kNaN;
};

// The scores of the fixture's data, without trend: simple kriging of
// standard-normal scores.
struct HermiteFixture : Fixture {
  HermiteFixture() {
    // Changing the arrays is enough, as the model points at them. Order, term count and offsets
    // must agree; all zero means no trend terms.
    order[0] = 0;
    terms[0] = 0;
    offset[1] = offset[2] = offset[3] = offset[4] = 0;
    stdDev[0] = std::sqrt(2.3);
    model.hermite = qe_ns::HermiteValue;
    for (auto& d : data) d.value = (d.value - 6.0) * 1.2;
  }
  // One pass of order n on the fixture's data.
  CoKrigingPredictionParameters Order(int32_t n) {
    KrigingWorkspace work;
    work.data = data;
    CoKrigingPredictionParameters p = Request();
    p.hermiteOrder = n;
    // Must match the request given to the predictor, because the flag affects the standard errors
    // the expected variance is built from.
    p.nuggetInBlockVariance = true;
    EXPECT_EQ(qe_ns::CalculateCoKriging(work, model, p), 0);
    return p;
  }
};

TEST(KrigingPredictionTest, DisjunctiveSumsTheOrdersAndLimitsTheProbability) {
  HermiteFixture f;
  KrigingOutputSettings s;
  s.krigingType = 5;
  HermiteTransforms t;
  // c_0 + c_1 H_1 + c_2 H_2 with a residual of exactly c_1^2 + c_2^2 (no
  // order beyond is worth kriging); then coefficients that push the
  // prediction above 1 and below 0.
  const auto p1 = f.Order(1);
  const auto p2 = f.Order(2);
  struct Case {
    std::vector<double> c;
  };
  // The constant term alone decides the last two cases: 1.5 and -0.7 lie so far outside [0, 1]
  // that the small further terms should not bring the sum back.
  for (const Case& k : {Case{{0.4, 0.3, -0.1}}, Case{{1.5, 0.1, 0.05}}, Case{{-0.7, 0.2, 0.0}}}) {
    t.c = k.c;
    t.residual = k.c[1] * k.c[1] + k.c[2] * k.c[2];
    std::vector<double> r;
    CoKrigingPredictionParameters p = f.Request();
    p.nuggetInBlockVariance = true;
    ASSERT_EQ(f.Predict(s, &t, 16 | 128, &r, &p), 0);
    const double prediction = k.c[0] + k.c[1] * p1.prediction + k.c[2] * p2.prediction;
    // The residual is the variance with nothing known, and each order changes it by (s^2 - 1) c^2.
    // In the first case it starts at 0.09 + 0.01 = 0.1; a standard error of 0.6 at order 1 would
    // take off 0.64 * 0.09 = 0.0576, and one of 1 would take off nothing.
    const double variance = t.residual + (p1.standardError * p1.standardError - 1.0) * k.c[1] * k.c[1] +
                            (p2.standardError * p2.standardError - 1.0) * k.c[2] * k.c[2];
    EXPECT_NEAR(t.backArgument, prediction, 1e-13);
    EXPECT_EQ(r[4], t.backArgument + 100.0);
    // The limit applies to the probabilities only; slot 4 keeps the unlimited sum. The limited
    // value goes to slot 8 and its complement to slot 7, the reverse of the indicator types.
    const double q = std::min(1.0, std::max(0.0, t.backArgument));
    EXPECT_EQ(r[8], q);
    EXPECT_EQ(r[7], 1.0 - q);
    EXPECT_NEAR(r[9], std::sqrt(variance), 1e-13);
    EXPECT_EQ(r[10], r[9]);
    // The passes set the order in the caller's request, and it must come back at -1 so that a
    // later ordinary kriging does not run as a Hermite order.
    EXPECT_EQ(p.hermiteOrder, -1);
    EXPECT_FALSE(p.keepCorrelations);
  }
}

TEST(KrigingPredictionTest, DisjunctiveRefusalsAndEmptyRequests) {
  HermiteFixture f;
  KrigingOutputSettings s;
  s.krigingType = 5;
  HermiteTransforms t;
  t.c = {0.5, 0.4, 0.0, 0.1};
  t.residual = 0.2;
  std::vector<double> r;
  // Outputs that disjunctive kriging does not give: the expansion is built,
  // nothing is written.
  ASSERT_EQ(f.Predict(s, &t, 32 | 64, &r), 0);
  EXPECT_EQ(t.decompositions, 1);
  EXPECT_EQ(r[4], -99.0);
  // The expansion's and the back-transformation's codes.
  t.code = 36;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 36);
  t.code = 0;
  t.backCode = 7;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 7);
  t.backCode = 0;
  // A non-finite prediction is not back-transformed and has no probability.
  t.c[1] = kNaN;
  // Reset to a known number, so a back-transformation of the NaN would show as a changed argument.
  t.backArgument = 0.0;
  ASSERT_EQ(f.Predict(s, &t, 16, &r), 0);
  EXPECT_EQ(t.backArgument, 0.0);
  EXPECT_TRUE(std::isnan(r[4]));
  EXPECT_TRUE(std::isnan(r[7]));
  EXPECT_TRUE(std::isnan(r[8]));
  // The finite coefficient is put back so that the trend terms are the sole cause of the next
  // refusal.
  t.c[1] = 0.4;
  // Data with trend terms are refused: the expansion is that of a score with
  // mean 0.
  f.order[0] = 1;
  f.terms[0] = 1;
  f.offset[1] = f.offset[2] = f.offset[3] = f.offset[4] = 1;
  EXPECT_EQ(f.Predict(s, &t, 16, &r), 8);
  // Without transforms that build an expansion the type has none.
  RecordingTransforms plain;
  // The trend terms are taken out again, otherwise the refusal for them, code 8, could hide the
  // code 1 expected here.
  f.order[0] = 0;
  f.terms[0] = 0;
  f.offset[1] = f.offset[2] = f.offset[3] = f.offset[4] = 0;
  EXPECT_EQ(f.Predict(s, &plain, 16, &r), 1);
}

}  // namespace
