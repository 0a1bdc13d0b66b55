// The whole-data sums of the geographically weighted regression: the
// leave-one-out error and the error, effective number of parameters and
// AICc, against global least squares, the long-double reference, and their
// rules for records that cannot be fitted.
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "gwr_probe.h"
#include "gwr_test_data.h"
#include "qeengine/gwr_2d.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "support/gwr_reference.h"
#include "support/long_double_solve.h"

namespace {

using qe_test::GwrRecord;
using qe_test::kNaN;
using qe_test::kNoCancel;
using LD = long double;

// Kernel 8 over all records is ordinary least squares at every location.
TEST(GwrError, UniformKernelOverAllRecordsIsGlobalLeastSquares) {
  // m counts the coefficients: three variables and the constant make 4.
  const int n = 400, nExpl = 3, m = nExpl + 1;
  std::vector<GwrRecord> records = qe_test::DriftingRecords(n, nExpl, 100.0, 11, false);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, false));

  // OLS in long double: beta, residuals, hat values.
  qe_test::LongDoubleMatrix xtx(m, std::vector<LD>(m, 0));
  std::vector<LD> xty(m, 0);
  for (const GwrRecord& r : records) {
    const std::vector<double> x = qe_test::GwrDesignRow(r, 1);
    for (int i = 0; i < m; ++i) {
      // Casting one factor first makes the product itself long double; otherwise it would be
      // rounded to double before the sum.
      for (int j = 0; j < m; ++j) xtx[i][j] += static_cast<LD>(x[i]) * x[j];
      xty[i] += static_cast<LD>(x[i]) * r.value;
    }
  }
  std::vector<LD> beta;
  ASSERT_TRUE(qe_test::SolveLongDouble(xtx, xty, &beta));
  LD rss = 0, press = 0, trace = 0;
  for (const GwrRecord& r : records) {
    const std::vector<double> x = qe_test::GwrDesignRow(r, 1);
    std::vector<LD> xl(x.begin(), x.end()), u;
    // Solving against the record's own row gives u = (X'X)^-1 x, so x'u is its hat value without
    // forming an inverse.
    ASSERT_TRUE(qe_test::SolveLongDouble(xtx, xl, &u));
    LD h = 0, fitted = 0;
    for (int i = 0; i < m; ++i) {
      h += xl[i] * u[i];
      fitted += xl[i] * beta[i];
    }
    const LD e = r.value - fitted;
    rss += e * e;
    // Dividing by 1 - h turns a residual into the leave-one-out residual without refitting. With e
    // = 2 and h = 0.2 it is 2.5, which adds 6.25.
    press += (e / (1 - h)) * (e / (1 - h));
    trace += h;
  }
  // Hat values sum to the number of coefficients, so this checks the reference before the model is
  // judged by it.
  ASSERT_NEAR(static_cast<double>(trace), m, 1e-12);

  qe_test::GwrProbe model;
  model.SetWeightFunction(eWeightFunction8, 1.0);
  model.UseConditionNumberLimit(false);
  // The radius takes in the whole data set and the maximum of 1000 exceeds the 400 records, so
  // each fit uses all of them.
  ASSERT_EQ(model.InitGWR(&storage, nullptr, 1e6, 0.0, 0, 1000, kNoCancel), 0);
  qe_ns::GWRStatus st;
  const double locations[2][2] = {{3, 4}, {97, 12}};
  // Two distant locations must give the same coefficients, as nothing varies by place under this
  // kernel.
  for (const auto& xy : locations) {
    ASSERT_EQ(model.InPointFuncInternal(st, 1, xy, -1, -1), 0);
    for (int i = 0; i < m; ++i) qe_test::ExpectRelative(st.beta[i], beta[i], 1e-10, 1.0L, "beta");
  }
  double cv = 0, aicc = 0;
  ASSERT_EQ(model.CalculateCV(cv, nullptr), 0);
  qe_test::ExpectRelative(cv, press / n, 1e-10, 0.0L, "CV = mean PRESS residual");
  ASSERT_EQ(model.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  ASSERT_EQ(model.GetnInformation(), 7);
  EXPECT_EQ(std::wstring(model.GetInformationName(1)), L"ResidualSquares");
  qe_test::ExpectRelative(model.GetInformationValue(1), rss, 1e-10, 0.0L, "RSS");
  qe_test::ExpectRelative(model.GetInformationValue(2), m, 1e-10, 0.0L, "ENP");
  // The variance divides by n - m = 396, while the AICc below uses the plain mean, rss / n.
  qe_test::ExpectRelative(model.GetMeasurementError2(), rss / (n - m), 1e-10, 0.0L, "sigma2");
  // With n = 400 and a trace of 4 the last term is 400 * 404 / 394, about 410.15.
  const LD closed = n * std::log(rss / n) + n * std::log(2 * std::numbers::pi_v<LD>) + n * (n + trace) / (n - 2 - trace);
  qe_test::ExpectRelative(aicc, closed, 1e-10, 0.0L, "AICc");
  EXPECT_EQ(model.GetInformationValue(4), aicc);
}

struct SumsCase {
  int kernel;
  bool adaptive;
  bool weighted;
};

class GwrErrorKernels : public ::testing::TestWithParam<SumsCase> {};

// The model and the long-double reference get the same settings, in either a fixed or an adaptive
// form, and each sum is compared on its own so that a failure shows which one is off.
TEST_P(GwrErrorKernels, SumsMatchTheReference) {
  const SumsCase c = GetParam();
  std::vector<GwrRecord> records = qe_test::DriftingRecords(150, 2, 100.0, 23, c.weighted);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, c.weighted));
  qe_test::GwrReferenceSettings s;
  s.kernel = c.kernel;
  s.useRecordWeights = c.weighted;
  qe_ns::GWR2D model;
  model.UseConditionNumberLimit(false);
  if (c.adaptive) {
    // The adaptive form has no fixed bandwidth: both sides get NaN, and equal minimum and maximum
    // counts ask for exactly 30 neighbours.
    s.bandwidth = kNaN;
    s.neighbours = 30;
    model.SetWeightFunction(static_cast<eWeightFunctionID>(c.kernel), kNaN);
    ASSERT_EQ(model.InitGWR(&storage, nullptr, 0.0, 0.0, 30, 30, kNoCancel), 0);
  } else {
    s.bandwidth = 35.0;
    // The model is given this same product, so both sides cut off at one radius, about 91.99 for
    // bandwidth 35.
    s.radius = 35.0 * 2.628260884878466;
    model.SetWeightFunction(static_cast<eWeightFunctionID>(c.kernel), s.bandwidth);
    ASSERT_EQ(model.InitGWR(&storage, nullptr, s.radius, 0.0, 0, 1000, kNoCancel), 0);
  }
  const qe_test::GwrReferenceSums ref = qe_test::GwrReferenceWholeData(records, s);
  ASSERT_TRUE(ref.ok);
  double cv = 0, aicc = 0;
  ASSERT_EQ(model.CalculateCV(cv, nullptr), 0);
  ASSERT_EQ(model.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  qe_test::ExpectRelative(cv, ref.cv, 1e-10, 0.0L, "CV");
  qe_test::ExpectRelative(aicc, ref.aicc, 1e-10, 0.0L, "AICc");
  qe_test::ExpectRelative(model.GetInformationValue(1), ref.rss, 1e-10, 0.0L, "RSS");
  qe_test::ExpectRelative(model.GetInformationValue(2), ref.enp, 1e-10, 0.0L, "ENP");
  qe_test::ExpectRelative(model.GetInformationValue(3), std::sqrt(ref.sigma2), 1e-10, 0.0L, "Sigma");
  qe_test::ExpectRelative(model.GetInformationValue(5), ref.r2, 1e-10, 0.0L, "R2");
  qe_test::ExpectRelative(model.GetInformationValue(6), ref.r2Adjusted, 1e-10, 0.0L, "R2Adjusted");
}

std::vector<SumsCase> SumsCases() {
  std::vector<SumsCase> cases;
  // Kernels 6 and 7 give the record at the location all the weight.
  for (int kernel : {1, 2, 3, 4, 5, 8, 9, 10}) {
    // Weights go with the even kernels instead of doubling the cases: eight kernels in two forms
    // make 16, and kernels 2, 4, 8 and 10 are weighted.
    for (bool adaptive : {false, true}) cases.push_back({kernel, adaptive, kernel % 2 == 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kernels, GwrErrorKernels, ::testing::ValuesIn(SumsCases()),
                         [](const ::testing::TestParamInfo<SumsCase>& info) {
                           // Test names must be unique and use only letters, digits and
                           // underscores. Kernel and form already tell the cases apart, as in
                           // Kernel2AdaptiveWeighted.
                           return "Kernel" + std::to_string(info.param.kernel) +
                                  (info.param.adaptive ? "Adaptive" : "Fixed") +
                                  (info.param.weighted ? "Weighted" : "");
                         });

TEST(GwrError, SumsDoNotDependOnTheWorkers) {
  // 2,500 records: the ring of 1024 slots wraps twice.
  std::vector<GwrRecord> records = qe_test::DriftingRecords(2500, 2, 100.0, 31, true);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, true));
  qe_ns::GWR2D model;
  model.SetWeightFunction(eWeightFunction2, 6.0);
  model.SetConditionNumberLimit(1e9);
  ASSERT_EQ(model.InitGWR(&storage, nullptr, 6.0 * 2.628260884878466, 0.0, 0, 1000, kNoCancel), 0);
  qe_ns::WorkerPool one, fifteen;
  ASSERT_EQ(one.Start(1), 1u);
  ASSERT_EQ(fifteen.Start(15), 15u);
  double cv1 = 0, cv15 = 0, a1 = 0, a15 = 0;
  ASSERT_EQ(model.CalculateCV(cv1, nullptr, one), 0);
  ASSERT_EQ(model.CalculateCV(cv15, nullptr, fifteen), 0);
  ASSERT_EQ(model.CalcualateErrorAndAICc(a1, false, nullptr, one), 0);
  // The model holds one variance, which the next call overwrites, so it is saved between the two
  // runs.
  const double sigma1 = model.GetMeasurementError2();
  ASSERT_EQ(model.CalcualateErrorAndAICc(a15, false, nullptr, fifteen), 0);
  // Bits are compared, not near values. Floating-point sums depend on the order of addition, so
  // the result must not follow the order in which workers finish.
  EXPECT_EQ(std::memcmp(&cv1, &cv15, sizeof cv1), 0);
  EXPECT_EQ(std::memcmp(&a1, &a15, sizeof a1), 0);
  const double sigma15 = model.GetMeasurementError2();
  EXPECT_EQ(std::memcmp(&sigma1, &sigma15, sizeof sigma1), 0);
  // Both results start at 0 and would match if neither were written; this rules that out.
  EXPECT_GT(cv1, 0.0);
  one.Stop(1000);
  fifteen.Stop(1000);
}

// One record far from the others: with 3 coefficients and a bandwidth that
// leaves it 2 neighbours, it cannot be fitted.
struct LonelyFixture {
  LonelyFixture() : records(qe_test::DriftingRecords(60, 2, 20.0, 9, false)) {
    records.push_back(records[0]);
    records.back().x = 500.0;
    records.back().y = 500.0;
    GwrRecord second = records.back();
    second.x = 501.0;
    // The pair would otherwise carry identical explanatory values. Even when they differ, two
    // records cannot determine three coefficients.
    second.explanatory[0] += 1.0;
    records.push_back(second);
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(qe_test::LoadGwrRecords(storage, records, false));
    model.SetWeightFunction(eWeightFunction2, 10.0);
    model.SetConditionNumberLimit(1e9);
    EXPECT_EQ(model.InitGWR(&storage, nullptr, 26.0, 0.0, 0, 1000, kNoCancel), 0);
  }
  std::vector<GwrRecord> records;
  qe_ns::DataStorage2D storage{true};
  qe_ns::GWR2D model;
};

TEST(GwrError, RecordsThatCannotBeFitted) {
  LonelyFixture f;
  double cv = -1, aicc = -1;
  // Cross-validation does not leave the lonely records out, even with the limit in use: it fails
  // and keeps the caller's -1.
  EXPECT_EQ(f.model.CalculateCV(cv, nullptr), 4);
  EXPECT_EQ(cv, -1);
  // Left out while the limit is in use and nothing is rejected.
  ASSERT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  EXPECT_TRUE(std::isfinite(aicc));
  // Taken after the one successful sum, these two values are what the failing calls below must
  // preserve.
  const double sigma2 = f.model.GetMeasurementError2();
  const int entries = f.model.GetnInformation();
  // Rejected, and without the limit whatever the flag: nothing changes.
  EXPECT_EQ(f.model.CalcualateErrorAndAICc(aicc, true, nullptr), 4);
  f.model.UseConditionNumberLimit(false);
  EXPECT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, nullptr), 4);
  EXPECT_EQ(f.model.GetMeasurementError2(), sigma2);
  EXPECT_EQ(f.model.GetnInformation(), entries);

  // A condition-number limit below every location leaves every record out.
  f.model.UseConditionNumberLimit(true);
  // No condition number is below 1, so 0.5 rejects even the well-placed records and leaves nothing
  // to sum.
  f.model.SetConditionNumberLimit(0.5);
  EXPECT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, nullptr), qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(f.model.CalculateCV(cv, nullptr), 4);
  // A raised flag: 25 and nothing changed.
  f.model.SetConditionNumberLimit(1e9);
  // The usable limit is restored first, so the flag is the only new reason for the error sum to
  // stop.
  const int32_t raised = 1;
  EXPECT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, &raised), qe_ns::kCancelled);
  EXPECT_EQ(f.model.CalculateCV(cv, &raised), qe_ns::kCancelled);
  // These hold across the calls since the saved sum, so a run that found no usable record has not
  // cleared the earlier results either.
  EXPECT_EQ(f.model.GetMeasurementError2(), sigma2);
  EXPECT_EQ(f.model.GetnInformation(), entries);
}

// A constant and one variable give tr S = 2, so the AICc denominator is 4 - 2 - 2 = 0. The call
// must report this and leave both the output and the model's results as they were.
TEST(GwrError, AICcGuardOnTooFewRecords) {
  // Four records, one variable, all in every fit: n - tr S - 2 = 0.
  std::vector<GwrRecord> records = qe_test::DriftingRecords(4, 1, 10.0, 2, false);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, false));
  qe_ns::GWR2D model;
  model.SetWeightFunction(eWeightFunction8, 1.0);
  model.UseConditionNumberLimit(false);
  ASSERT_EQ(model.InitGWR(&storage, nullptr, 1e6, 0.0, 0, 1000, kNoCancel), 0);
  double aicc = 123.0;
  EXPECT_EQ(model.CalcualateErrorAndAICc(aicc, false, nullptr), qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(aicc, 123.0);
  // No sum has succeeded on this model yet, so the variance is still NaN and there is one
  // information entry, against seven after a success.
  EXPECT_TRUE(std::isnan(model.GetMeasurementError2()));
  EXPECT_EQ(model.GetnInformation(), 1);

  // A perfect fit (RSS = 0) has no AICc either.
  records = qe_test::DriftingRecords(12, 1, 10.0, 4, false);
  // All-zero values are fitted exactly by zero coefficients. Here the denominator is 12 - 2 - 2 =
  // 8, so only the logarithm of a zero RSS stands in the way.
  for (GwrRecord& r : records) r.value = 0.0;
  qe_ns::DataStorage2D exact(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(exact, records, false));
  // The same model moves to the second storage and keeps its kernel and its disabled limit, so
  // only the data differ from the first half.
  ASSERT_EQ(model.InitGWR(&exact, nullptr, 1e6, 0.0, 0, 1000, kNoCancel), 0);
  EXPECT_EQ(model.CalcualateErrorAndAICc(aicc, false, nullptr), qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(aicc, 123.0);
}

}  // namespace
