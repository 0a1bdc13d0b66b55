/*
 * Tests the prediction at one location from a weighted set of models, using kriging oracles and
 * sums done by hand. Fill turns a random subset into the data base, Model builds a model, and
 * Predict passes both to EbkPredictAtPoint. Mode 0 kriges the values directly, mode 1 goes through
 * each model's curve, and mode 2 takes logarithms first. The regression form uses trend
 * coefficients stored in the model instead of estimating the trend. Outputs that were not
 * requested, and results of refused calls, are expected to stay NaN.
 */
#include "models/ebk/fit/prediction_at_point.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/model_kriging.h"
#include "models/ebk/fit/predictive_distribution.h"
#include "models/ebk/fit/whitening.h"
#include "support/ebk_kriging_oracle.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EBK_DataBase;
using qe_ns::EbkMergedModel;
using qe_ns::EbkPredictAtPoint;
using qe_ns::EmpiricalBayesianKrigingResults;
using qe_ns::SharedMatrix;

class EbkPredictionTest : public qe_test::MatrixSlotTest {
 protected:
  // The neighbourhood as the orchestration hands it over.
  void Fill(EBK_DataBase<double>& d, const qe_test::SubsetPoints& p) {
    // Coordinates are written point by point as x, y, to match a matrix with one row per point and
    // two columns.
    std::vector<double> xy;
    for (size_t i = 0; i < p.x.size(); ++i) {
      xy.push_back(p.x[i]);
      xy.push_back(p.y[i]);
    }
    d.coordinates = Matrix<double>(static_cast<uint32_t>(p.x.size()), 2, xy);
    d.values = Vector<double>(p.values);
    // Left unset when the subset has no factors, so an empty matrix means that there are none.
    if (!p.varianceFactors.empty()) d.varianceFactors = Vector<double>(p.varianceFactors);
  }
  SharedMatrix Location(double x, double y) { return Vector<double>({x, y}); }
  // Outputs are computed on request. Both flags are set here, and tests that want probabilities or
  // quantiles add their own flags to this start.
  static EmpiricalBayesianKrigingResults ValueAndError() {
    EmpiricalBayesianKrigingResults r;
    r.wantValue = 1;
    r.wantStandardError = 1;
    return r;
  }
  // Returns the code of the call, 0 for success. The models are passed as pointer and count, so
  // what they point to, such as their terms, must outlive the call. The same holder serves the
  // repeated predictions within a test.
  int Predict(EmpiricalBayesianKrigingResults& r, int32_t dataType, const std::vector<EbkMergedModel>& models,
              const EBK_DataBase<double>& d, const SharedMatrix& location, int32_t mode, int32_t kind,
              bool regression = false, bool addNugget = false) {
    return EbkPredictAtPoint(r, qe_ns::DataGridAdapterFor<double>(dataType, 2), static_cast<uint32_t>(models.size()),
                             models.data(), d, location, mode, kind, regression, addNugget, holder_);
  }
  // Sets the fields that mode 0 needs. Tests of the other modes and of the regression form add the
  // curve, draw index, terms or coefficients themselves.
  static EbkMergedModel Model(double weight, double nugget, double sill, double a, double b) {
    EbkMergedModel m;
    m.weight = weight;
    m.nugget = nugget;
    m.partialSill = sill;
    m.parameterA = a;
    m.parameterB = b;
    return m;
  }

  qe_ns::ContextSlotHolder holder_;
};

struct KindCase {
  int32_t kind;
  double a;
  double b;
  int32_t dataType;  // 1 constant mean, 3 linear trend
};

// Parameters for which the conditioning stays inactive.
const KindCase kKindCases[] = {
    {1, 1.0, 0.0, 1},  {1, 1.0, 0.0, 3},  {2, 1.4, 0.0, 1},  {2, 0.7, 0.0, 3},   {3, 0.0, 0.0, 3},
    {4, 1.0, 0.3, 3},  {5, 1.5, 0.4, 3},  {6, 40.0, 0.0, 1}, {6, 40.0, 0.0, 3},  {7, 30.0, 0.0, 1},
    {8, 30.0, 1.7, 1}, {8, 30.0, 0.8, 3}, {9, 25.0, 0.0, 1}, {10, 25.0, 0.0, 3}, {11, 25.0, 2.3, 1},
};

TEST_F(EbkPredictionTest, OneModelEqualsUniversalKrigingForEveryKind) {
  qe_test::SubsetPoints p = qe_test::RandomSubset(30, 100.0, 17);
  for (int withFactors = 0; withFactors < 2; ++withFactors) {
    if (withFactors != 0) {
      // The factors repeat 1.0, 1.1, 1.2 and 1.3. They are added to p on the second pass, which is
      // why the data base is built anew inside the loop.
      for (size_t i = 0; i < p.x.size(); ++i) p.varianceFactors.push_back(1.0 + 0.1 * static_cast<double>(i % 4));
    }
    EBK_DataBase<double> d;
    Fill(d, p);
    for (const KindCase& c : kKindCases) {
      for (int addNugget = 0; addNugget < 2; ++addNugget) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " type " << c.dataType << " factors " << withFactors
                                        << " addNugget " << addNugget);
        // Generalised covariances grow with the lag: a larger nugget keeps
        // their systems well conditioned.
        const double nugget = c.kind <= 5 ? 1.0 : 0.05;
        const double sill = c.kind <= 5 ? 0.01 : 0.5;
        EmpiricalBayesianKrigingResults r = ValueAndError();
        ASSERT_EQ(Predict(r, c.dataType, {Model(1.0, nugget, sill, c.a, c.b)}, d, Location(3.0, -7.0), 0, c.kind, false,
                          addNugget != 0),
                  0);
        const qe_test::KrigedValue o =
            qe_test::UniversalKriging(p, 3.0, -7.0, c.kind, c.a, c.b, nugget, sill, c.dataType == 1 ? 1 : 3);
        // With addNugget the error is that of a new noisy observation, so the oracle's variance
        // grows by the nugget. The predicted value is the same in both runs.
        const double variance = static_cast<double>(o.variance) + (addNugget != 0 ? nugget : 0.0);
        EXPECT_NEAR(r.value, static_cast<double>(o.value), 1e-9 * std::fabs(static_cast<double>(o.value)));
        EXPECT_NEAR(r.standardError, std::sqrt(variance), 1e-9 * std::sqrt(variance));
      }
    }
  }
}

TEST_F(EbkPredictionTest, ModelsSharingParametersKrigeAsEachAlone) {
  // Models of one (range, shape) share a kriging system; models that differ
  // in either parameter, or only in nugget and sill, must still get their
  // own answers: the mixture equals the one made from each model alone.
  const qe_test::SubsetPoints p = qe_test::RandomSubset(30, 100.0, 23);
  EBK_DataBase<double> d;
  Fill(d, p);
  struct MixtureCase {
    int32_t kind;
    int32_t dataType;
    std::vector<EbkMergedModel> models;
  };
  // In both mixtures two models agree in range and shape but differ in nugget or sill, and another
  // differs in shape or range. Reusing a system too freely would therefore give at least one model
  // a wrong answer.
  const MixtureCase cases[] = {
      {8, 1, {Model(0.3, 0.05, 0.5, 30.0, 0.8), Model(0.2, 0.05, 0.5, 30.0, 1.7), Model(0.5, 0.2, 0.3, 30.0, 0.8)}},
      {2, 3, {Model(0.4, 1.0, 0.01, 0.7, 0.0), Model(0.35, 2.0, 0.01, 0.7, 0.0), Model(0.25, 1.0, 0.01, 1.3, 0.0)}},
  };
  for (const MixtureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    EmpiricalBayesianKrigingResults mixed = ValueAndError();
    ASSERT_EQ(Predict(mixed, c.dataType, c.models, d, Location(41.0, 57.0), 0, c.kind), 0);
    double mean = 0.0;
    std::vector<EmpiricalBayesianKrigingResults> alone;
    // The model is copied by value, so setting its weight to 1 below leaves the mixture case as it
    // was.
    for (EbkMergedModel m : c.models) {
      const double w = m.weight;
      m.weight = 1.0;
      EmpiricalBayesianKrigingResults r = ValueAndError();
      ASSERT_EQ(Predict(r, c.dataType, {m}, d, Location(41.0, 57.0), 0, c.kind), 0);
      alone.push_back(r);
      mean += w * r.value;
    }
    double s2 = 0.0;
    for (size_t i = 0; i < alone.size(); ++i) {
      // The variance of a mixture is the weighted sum of each model's own variance and the squared
      // distance of its mean from the common mean. Leaving out the second part would make the
      // error too small when models disagree.
      const double e = alone[i].value - mean;
      s2 += c.models[i].weight * (e * e + alone[i].standardError * alone[i].standardError);
    }
    EXPECT_NEAR(mixed.value, mean, 1e-12 * std::fabs(mean));
    EXPECT_NEAR(mixed.standardError, std::sqrt(s2), 1e-12 * std::sqrt(s2));
    // If the first two models gave the same value, mixing up their systems would go unnoticed, so
    // the case has to keep them apart.
    EXPECT_NE(alone[0].value, alone[1].value);
  }
}

TEST_F(EbkPredictionTest, ErrorFreeVarianceKeepsThePartialSill) {
  // Without the structured variance at lag 0 the variance below would be
  // negative and clamped to 0.
  const qe_test::SubsetPoints p = qe_test::RandomSubset(30, 100.0, 5);
  EBK_DataBase<double> d;
  Fill(d, p);
  EmpiricalBayesianKrigingResults r = ValueAndError();
  ASSERT_EQ(Predict(r, 1, {Model(1.0, 0.05, 0.5, 30.0, 0.0)}, d, Location(10.0, 10.0), 0, 6), 0);
  const qe_test::KrigedValue o = qe_test::UniversalKriging(p, 10.0, 10.0, 6, 30.0, 0.0, 0.05, 0.5, 1);
  // A variance clamped to 0 would fail here, independently of the oracle.
  EXPECT_GT(r.standardError, 0.1);
  EXPECT_NEAR(r.standardError * r.standardError, static_cast<double>(o.variance), 1e-9);
}

TEST_F(EbkPredictionTest, OneFarDatumGivesNuggetPlusTwiceTheSill) {
  // n = p: no decomposition, the kriged mean is 0 and the variance is that
  // of the mean estimated from one datum.
  EBK_DataBase<double> d;
  qe_test::SubsetPoints p;
  p.x = {0.0};
  p.y = {0.0};
  p.values = {4.0};
  Fill(d, p);
  EmpiricalBayesianKrigingResults r = ValueAndError();
  // At a distance of 1e6 and a range of 1 the covariance between datum and location vanishes, so
  // the estimated mean is the datum itself, 4.
  ASSERT_EQ(Predict(r, 1, {Model(1.0, 0.2, 0.7, 1.0, 0.0)}, d, Location(1e6, 0.0), 0, 6), 0);
  EXPECT_DOUBLE_EQ(r.value, 4.0);
  // The structured part at the location gives 0.7 and the datum gives its own 0.7 + 0.2, a total
  // of 1.6 for two independent deviations.
  EXPECT_NEAR(r.standardError * r.standardError, 0.2 + 2.0 * 0.7, 1e-12);
}

TEST(EbkConditionVarianceRatio, RaisesTheNuggetOfIllConditionedSystems) {
  const qe_ns::ConditionedRatio low = qe_ns::ConditionVarianceRatio(1e-8, 1.0, 0.0, 1.0);
  EXPECT_NEAR(low.nugget, 2.50056e-5, 1e-10);
  EXPECT_NEAR(low.ratio, 39991.0, 1.0);
  // The nugget goes up from 1e-8 while nugget times ratio stays at the partial sill of 1. The two
  // results must therefore be used together.
  EXPECT_NEAR(low.nugget * low.ratio, 1.0, 1e-12);
  const qe_ns::ConditionedRatio fine = qe_ns::ConditionVarianceRatio(1.0, 1.0, 0.0, 1.0);
  EXPECT_EQ(fine.nugget, 1.0);
  EXPECT_EQ(fine.ratio, 1.0);
}

TEST_F(EbkPredictionTest, PartialSillZeroContributesTheNuggetOfTheTrend) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(12, 50.0, 3);
  EBK_DataBase<double> d;
  Fill(d, p);
  EmpiricalBayesianKrigingResults r = ValueAndError();
  // Without a structured part the points are independent with equal noise, so the prediction is
  // their plain average and its variance is that of an average of 12 values, 0.3 / 12 = 0.025.
  ASSERT_EQ(Predict(r, 1, {Model(1.0, 0.3, 0.0, 10.0, 0.0)}, d, Location(0.0, 0.0), 0, 6), 0);
  double mean = 0.0;
  for (double v : p.values) mean += v;
  mean /= 12.0;
  EXPECT_NEAR(r.value, mean, 1e-12);
  EXPECT_NEAR(r.standardError * r.standardError, 0.3 / 12.0, 1e-14);
}

TEST_F(EbkPredictionTest, MixtureInModeZeroIsTheWeightedMeanAndTotalVariance) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(25, 80.0, 11);
  EBK_DataBase<double> d;
  Fill(d, p);
  std::vector<EbkMergedModel> models;
  for (int i = 0; i < 7; ++i) {
    // The weights run from 1/28 to 7/28 and add up to 1. The ranges run from 10 to 40, so no two
    // models share a kriging system.
    models.push_back(Model((1.0 + i) / 28.0, 0.02 + 0.01 * i, 0.3 + 0.05 * i, 10.0 + 5.0 * i, 0.0));
  }
  EmpiricalBayesianKrigingResults all = ValueAndError();
  ASSERT_EQ(Predict(all, 3, models, d, Location(-5.0, 4.0), 0, 6), 0);
  double mean = 0.0;
  double second = 0.0;
  for (const EbkMergedModel& m : models) {
    EbkMergedModel one = m;
    one.weight = 1.0;
    EmpiricalBayesianKrigingResults r = ValueAndError();
    ASSERT_EQ(Predict(r, 3, {one}, d, Location(-5.0, 4.0), 0, 6), 0);
    mean += m.weight * r.value;
    // Collects second moments, so that the total variance is second - mean². Subtracting two
    // larger numbers costs digits, hence the looser tolerance for the standard error.
    second += m.weight * (r.value * r.value + r.standardError * r.standardError);
  }
  EXPECT_NEAR(all.value, mean, 1e-12);
  EXPECT_NEAR(all.standardError, std::sqrt(second - mean * mean), 1e-9);
}

TEST_F(EbkPredictionTest, ThresholdsQuantilesAndRefusals) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 80.0, 2);
  EBK_DataBase<double> d;
  Fill(d, p);
  const std::vector<EbkMergedModel> models = {Model(1.0, 0.05, 0.4, 20.0, 0.0)};
  EmpiricalBayesianKrigingResults r = ValueAndError();
  r.wantProbability = 1;
  // A threshold far above the data makes the probabilities exactly 1 and 0, with no rounding left
  // over.
  r.threshold = 1e6;
  r.wantQuantile2 = 1;
  r.p2 = 0.9;
  ASSERT_EQ(Predict(r, 1, models, d, Location(1.0, 1.0), 0, 6), 0);
  EXPECT_EQ(r.probabilityNotExceed, 1.0);
  EXPECT_EQ(r.probabilityExceed, 0.0);
  EXPECT_TRUE(std::isnan(r.q1));  // not asked
  // 1.28155 is the 0.9 quantile of the standard normal distribution, so in mode 0 with one model
  // the quantile is the value plus that many standard errors.
  EXPECT_NEAR(r.q2, r.value + r.standardError * 1.2815515655446004, 1e-7 * r.standardError);

  // The regression form has no curve or coefficients in mode 0.
  EmpiricalBayesianKrigingResults untouched = ValueAndError();
  EXPECT_EQ(Predict(untouched, 1, models, d, Location(1.0, 1.0), 0, 6, true), 1);
  EXPECT_TRUE(std::isnan(untouched.value));
  // The whitening's refusal leaves the results alone.
  qe_test::SubsetPoints two;
  // Two points cannot determine the three coefficients of a linear trend, so the whitening
  // refuses. The results object is the one from the refusal above and must still be NaN after both
  // calls.
  two.x = {0.0, 1.0};
  two.y = {0.0, 1.0};
  two.values = {1.0, 2.0};
  EBK_DataBase<double> small;
  Fill(small, two);
  EXPECT_NE(Predict(untouched, 3, models, small, Location(1.0, 1.0), 0, 6), 0);
  EXPECT_TRUE(std::isnan(untouched.value));
}

TEST_F(EbkPredictionTest, PointFactorsOfOneChangeNothing) {
  // Factors f = 1 make variance factors 1 and vector B = 0: the working data
  // base of the factors must give the plain prediction.
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 80.0, 12);
  EBK_DataBase<double> plain;
  Fill(plain, p);
  EBK_DataBase<double> withFactors;
  Fill(withFactors, p);
  // One factor per point, all equal to 1, sends the prediction through the path for factors
  // without changing its mathematics.
  withFactors.pointVectorC = Vector<double>(std::vector<double>(20, 1.0));
  for (int32_t dataType : {1, 3}) {
    EmpiricalBayesianKrigingResults a = ValueAndError();
    EmpiricalBayesianKrigingResults b = ValueAndError();
    const std::vector<EbkMergedModel> models = {Model(1.0, 0.05, 0.4, 20.0, 0.0)};
    ASSERT_EQ(Predict(a, dataType, models, plain, Location(1.0, 1.0), 0, 6), 0);
    ASSERT_EQ(Predict(b, dataType, models, withFactors, Location(1.0, 1.0), 0, 6), 0);
    EXPECT_NEAR(a.value, b.value, 1e-12);
    EXPECT_NEAR(a.standardError, b.standardError, 1e-12);
  }
}

TEST_F(EbkPredictionTest, ValueAloneComputesNoVariance) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 80.0, 9);
  EBK_DataBase<double> d;
  Fill(d, p);
  EmpiricalBayesianKrigingResults r;
  r.wantValue = 1;
  ASSERT_EQ(Predict(r, 1, {Model(1.0, 0.05, 0.4, 20.0, 0.0)}, d, Location(1.0, 1.0), 0, 6), 0);
  EmpiricalBayesianKrigingResults both = ValueAndError();
  ASSERT_EQ(Predict(both, 1, {Model(1.0, 0.05, 0.4, 20.0, 0.0)}, d, Location(1.0, 1.0), 0, 6), 0);
  // Compared exactly: asking for the standard error must not change how the value is computed.
  EXPECT_EQ(r.value, both.value);
  EXPECT_TRUE(std::isnan(r.standardError));
}

// Knots at 0 to 6 with slope 1 throughout make the curve the identity up to single precision, so
// scores equal values and the tests of the transformed modes can use plain kriging as their
// oracle.
qe_ns::FilletCurve<double> StraightCurve() {
  const float knots[7] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const float slopes[7] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  return qe_ns::FilletCurve<double>::FromFloat(qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes));
}

TEST_F(EbkPredictionTest, RegressionFormOnAStraightCurveIsSimpleKriging) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 60.0, 4);
  EBK_DataBase<double> d;
  Fill(d, p);
  qe_ns::WhiteningState<double> term(Slot(), qe_ns::DataGridAdapterFor<double>(1, 2));
  // Marks the term as having no trend functions, so the one coefficient acts as a known mean of
  // 10.2. That turns the regression form into simple kriging.
  term.empty = 1;
  EbkMergedModel m = Model(1.0, 0.1, 0.6, 25.0, 0.0);
  m.drawIndex = 5;
  // The model keeps a plain pointer, so term has to stay alive until the prediction is done.
  m.terms = &term;
  m.coefficients = Vector<double>({10.2});
  m.curve = StraightCurve();
  EmpiricalBayesianKrigingResults r = ValueAndError();
  ASSERT_EQ(Predict(r, 1, {m}, d, Location(2.0, 3.0), 1, 6, true), 0);
  // The oracle is given the same mean of 10.2 and estimates none, unlike the universal kriging
  // used for mode 0.
  const qe_test::KrigedValue o = qe_test::SimpleKriging(p, 2.0, 3.0, 6, 25.0, 0.0, 0.1, 0.6, 10.2L);
  // The curve is built in float: straight to single precision only.
  EXPECT_NEAR(r.value, static_cast<double>(o.value), 1e-6);
  const qe_ns::StandardNormalTable* t = qe_ns::StandardNormalTable::Instance();
  double z2 = 0.0;
  // The standard error comes from a finite set of draws and not from the exact normal
  // distribution. Draw index 5 selects the 128 table values from position 640, wrapped by the
  // mask, and the root of their mean square multiplies the kriging error.
  for (uint32_t j = 0; j < 128; ++j) {
    const double z = t->values[(j + 128 * 5) & t->mask];
    z2 += z * z;
  }
  EXPECT_NEAR(r.standardError, std::sqrt(static_cast<double>(o.variance)) * std::sqrt(z2 / 128.0), 1e-6);
}

TEST_F(EbkPredictionTest, RegressionFormWithALinearTermKrigesAboutItsPlane) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 60.0, 6);
  EBK_DataBase<double> d;
  Fill(d, p);
  // The model's terms from its own subset (here the same points).
  qe_ns::WhiteningState<double> term(Slot(), qe_ns::DataGridAdapterFor<double>(3, 2));
  ASSERT_EQ(qe_ns::WhitenByEigen<double>(term, d.coordinates, SharedMatrix(), 1000.0), 0);
  EbkMergedModel m = Model(1.0, 0.1, 0.6, 25.0, 0.0);
  m.terms = &term;
  // These are coefficients of the whitened functions of the term. The test goes through
  // term.Evaluate throughout, so it does not assume that they multiply 1, x and y directly.
  m.coefficients = Vector<double>({30.0, 2.0, -1.5});
  m.curve = StraightCurve();
  EmpiricalBayesianKrigingResults r = ValueAndError();
  const SharedMatrix at = Location(2.0, 3.0);
  ASSERT_EQ(Predict(r, 3, {m}, d, at, 1, 6, true), 0);
  // Simple kriging of the residuals from the plane, plus the plane.
  qe_test::SubsetPoints residuals = p;
  for (size_t i = 0; i < p.x.size(); ++i) {
    residuals.values[i] -= term.Evaluate(m.coefficients, Location(p.x[i], p.y[i]));
  }
  // The plane has already been taken off the data, so the known mean is 0 and the plane's value at
  // the location is added back below.
  const qe_test::KrigedValue o = qe_test::SimpleKriging(residuals, 2.0, 3.0, 6, 25.0, 0.0, 0.1, 0.6, 0.0L);
  EXPECT_NEAR(r.value, static_cast<double>(o.value) + term.Evaluate(m.coefficients, at), 1e-6);
}

TEST_F(EbkPredictionTest, TransformedMixturesReadTheirTableBlocks) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 60.0, 8);
  EBK_DataBase<double> d;
  Fill(d, p);
  const qe_ns::FilletCurve<double> curve = StraightCurve();
  std::vector<EbkMergedModel> models;
  for (uint32_t i = 0; i < 3; ++i) {
    EbkMergedModel m = Model(i == 0 ? 0.5 : 0.25, 0.1, 0.5 + 0.1 * i, 20.0 + 5.0 * i, 0.0);
    // Draw indices 0, 7 and 14 start at table positions 0, 896 and 1792 before the mask. Reading
    // one shared block for the three models would change the moments and fail the test.
    m.drawIndex = 7 * i;
    m.curve = curve;
    models.push_back(m);
  }
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    EmpiricalBayesianKrigingResults r = ValueAndError();
    r.wantProbability = 1;
    // In mode 2 the predictions are exponentials and hence positive, so nothing lies below -1. In
    // mode 1 they stay far below 1e9. Both choices make the probabilities exact.
    r.threshold = mode == 2 ? -1.0 : 1e9;
    ASSERT_EQ(Predict(r, 1, models, d, Location(1.0, -2.0), mode, 6), 0);
    // The components again from one model each in mode 0 (on the straight
    // curve the scores are the values, or their logarithms).
    EBK_DataBase<double> scores;
    scores.coordinates = d.coordinates;
    std::vector<double> v = p.values;
    if (mode == 2) {
      for (double& x : v) x = std::log(x);
    }
    scores.values = Vector<double>(v);
    const qe_ns::StandardNormalTable* t = qe_ns::StandardNormalTable::Instance();
    double value = 0.0;
    double mean = 0.0;
    double second = 0.0;
    for (const EbkMergedModel& m : models) {
      EbkMergedModel one = m;
      one.weight = 1.0;
      EmpiricalBayesianKrigingResults c = ValueAndError();
      // Kriging the scores in mode 0 with the weight set to 1 gives the mean and standard error of
      // one component before it is transformed back.
      ASSERT_EQ(Predict(c, 1, {one}, scores, Location(1.0, -2.0), 0, 6), 0);
      double sum = 0.0;
      double squares = 0.0;
      for (uint32_t j = 0; j < 256; ++j) {
        // Two consecutive samples share one draw and the odd one takes the opposite sign: j = 6
        // and j = 7 give plus and minus draw 3. The mirrored pairs make the samples average to
        // exactly the kriged value up to rounding when no exponential follows.
        double z = t->values[((j >> 1) + 128 * m.drawIndex) & t->mask];
        if ((j & 1) != 0) z = -z;
        double x = c.value + c.standardError * z;
        // The exponential is taken per sample, before averaging. Transforming the mean afterwards
        // would give a smaller value, because the exponential is convex.
        if (mode == 2) x = std::exp(x);
        sum += x;
        squares += x * x;
      }
      const double a = sum / 256.0;
      value += m.weight * a;
      mean += m.weight * a;
      second += m.weight * (squares / 256.0);
    }
    // The straight curve is straight to single precision.
    EXPECT_NEAR(r.value, value, 1e-6 * std::fabs(value));
    EXPECT_NEAR(r.standardError, std::sqrt(second - mean * mean), 1e-6 * std::fabs(value));
    // Logarithms need positive values: refused, the results untouched.
    if (mode == 2) {
      EBK_DataBase<double> zero;
      qe_test::SubsetPoints q = p;
      // A single zero among the values is enough for the logarithm to be refused, here with code
      // 33.
      q.values[3] = 0.0;
      Fill(zero, q);
      EmpiricalBayesianKrigingResults untouched = ValueAndError();
      EXPECT_EQ(Predict(untouched, 1, models, zero, Location(1.0, -2.0), mode, 6), 33);
      EXPECT_TRUE(std::isnan(untouched.value));
    }
    if (mode == 2) {
      EXPECT_EQ(r.probabilityNotExceed, 0.0);
      EXPECT_EQ(r.probabilityExceed, 1.0);
    } else {
      EXPECT_EQ(r.probabilityNotExceed, 1.0);
    }
  }
}

}  // namespace
