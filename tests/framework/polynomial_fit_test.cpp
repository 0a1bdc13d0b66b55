#include "framework/polynomial_fit.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/cross_validation_line_records.h"
#include "framework/fit_pass_share.h"
#include "framework/polynomial_basis_1d.h"
#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"

namespace {

// One-dimensional records held in vectors, read through the same calls as a
// line table and its value view.
struct LineRecords {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> w;

  int64_t GetnRecords() const { return static_cast<int64_t>(x.size()); }
  bool GetCoordinates(int64_t i, double* out, unsigned /*k*/) {
    if (i < 0 || i >= GetnRecords()) return false;
    out[0] = x[static_cast<size_t>(i)];
    return true;
  }
  template <int id>
  bool GetField(int64_t i, double* out, unsigned = 0) const {
    static_assert(id == 2, "only the weight is read");
    if (w.empty()) return false;
    *out = w[static_cast<size_t>(i)];
    return true;
  }
  double RecordValue(int64_t i) const { return y[static_cast<size_t>(i)]; }

  LineRecords Without(size_t skip) const {
    LineRecords out;
    for (size_t i = 0; i < x.size(); ++i) {
      if (i == skip) continue;
      out.x.push_back(x[i]);
      out.y.push_back(y[i]);
      if (!w.empty()) out.w.push_back(w[i]);
    }
    return out;
  }
};

using LineFit = qe_ns::GPI2Fit<qe_ns::PolynomialBasis1D, LineRecords, LineRecords>;

constexpr int32_t kDown = 0;

struct Fitted {
  explicit Fitted(LineRecords& records, int32_t terms) {
    fit.SetData(&records, &records, !records.w.empty());
    fit.SetPowerAndTerms(terms - 1, terms);
  }
  // The fitted value at x (the value mean added back).
  double Predict(double x, int64_t excluded = -1) {
    double value = 0.0;
    double factor = 0.0;
    code = fit.InPointFuncInternal(status, true, value, true, factor, &x, excluded);
    leverage = factor;
    return value + fit.GetValueMean();
  }
  LineFit fit;
  qe_ns::GPI2Status status;
  int code = 0;
  double leverage = 0.0;
};

// The oracle: weighted least squares by Householder QR on the design matrix
// of the powers of (x - x0) / h, in long double.
std::vector<long double> DirectLeastSquares(const LineRecords& r, int terms, long double x0, long double h) {
  const size_t m = r.x.size();
  std::vector<std::vector<long double>> a(m, std::vector<long double>(static_cast<size_t>(terms) + 1));
  for (size_t i = 0; i < m; ++i) {
    const long double sw = std::sqrt(static_cast<long double>(r.w.empty() ? 1.0 : r.w[i]));
    long double p = 1.0L;
    const long double u = (r.x[i] - x0) / h;
    for (int k = 0; k < terms; ++k) {
      a[i][static_cast<size_t>(k)] = sw * p;
      p *= u;
    }
    a[i][static_cast<size_t>(terms)] = sw * r.y[i];
  }
  for (int k = 0; k < terms; ++k) {
    const auto kk = static_cast<size_t>(k);
    long double norm = 0.0L;
    for (size_t i = kk; i < m; ++i) norm += a[i][kk] * a[i][kk];
    norm = std::sqrt(norm);
    const long double alpha = a[kk][kk] > 0 ? -norm : norm;
    std::vector<long double> v(m, 0.0L);
    for (size_t i = kk; i < m; ++i) v[i] = a[i][kk];
    v[kk] -= alpha;
    long double vv = 0.0L;
    for (size_t i = kk; i < m; ++i) vv += v[i] * v[i];
    for (size_t j = kk; j <= static_cast<size_t>(terms); ++j) {
      long double dot = 0.0L;
      for (size_t i = kk; i < m; ++i) dot += v[i] * a[i][j];
      for (size_t i = kk; i < m; ++i) a[i][j] -= 2.0L * dot / vv * v[i];
    }
  }
  std::vector<long double> c(static_cast<size_t>(terms));
  for (int k = terms - 1; k >= 0; --k) {
    const auto kk = static_cast<size_t>(k);
    long double s = a[kk][static_cast<size_t>(terms)];
    for (int j = k + 1; j < terms; ++j) s -= a[kk][static_cast<size_t>(j)] * c[static_cast<size_t>(j)];
    c[kk] = s / a[kk][kk];
  }
  return c;
}

long double EvaluateOracle(const std::vector<long double>& c, long double x, long double x0, long double h) {
  long double sum = 0.0L;
  long double p = 1.0L;
  for (long double ck : c) {
    sum += ck * p;
    p *= (x - x0) / h;
  }
  return sum;
}

LineRecords RandomRecords(size_t n, uint32_t seed, bool weights) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> ux(-50.0, 150.0);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::uniform_real_distribution<double> uw(0.2, 3.0);
  LineRecords r;
  for (size_t i = 0; i < n; ++i) {
    const double x = ux(gen);
    r.x.push_back(x);
    r.y.push_back(3.0 + 0.25 * x - 0.002 * x * x + 5.0 * noise(gen));
    if (weights) r.w.push_back(uw(gen));
  }
  return r;
}

TEST(PolynomialFit, MatchesDirectLeastSquaresForEveryTermCount) {
  for (bool weights : {false, true}) {
    for (int terms = 1; terms <= 5; ++terms) {
      SCOPED_TRACE(testing::Message() << "terms " << terms << " weights " << weights);
      LineRecords records = RandomRecords(60, 17u + static_cast<uint32_t>(terms), weights);
      Fitted f(records, terms);
      ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
      const auto oracle = DirectLeastSquares(records, terms, 50.0L, 60.0L);
      for (double x : {-50.0, -3.5, 0.0, 42.0, 99.0, 150.0}) {
        const long double want = EvaluateOracle(oracle, x, 50.0L, 60.0L);
        EXPECT_NEAR(f.Predict(x), static_cast<double>(want), 1e-9 * (1.0 + std::fabs(static_cast<double>(want))))
            << "x " << x;
        EXPECT_EQ(f.code, qe_ns::kSuccess);
      }
    }
  }
}

TEST(PolynomialFit, LineCoefficientsAreThoseOfTheCentredScaledBasis) {
  LineRecords records{{1, 2, 3, 4}, {2, 4, 6, 8}, {}};
  Fitted f(records, 2);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  // Centre 2.5, scale 1 / sqrt(1.25), mean 5: y = 5 + 0 + c1 s (x - 2.5).
  EXPECT_DOUBLE_EQ(f.fit.QueryCenter()[0], 2.5);
  EXPECT_DOUBLE_EQ(f.fit.GetRadiusMult(), 1.0 / std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(f.fit.GetValueMean(), 5.0);
  EXPECT_NEAR(f.fit.QueryCoefficients()[0], 0.0, 1e-14);
  EXPECT_NEAR(f.fit.QueryCoefficients()[1] * f.fit.GetRadiusMult(), 2.0, 1e-14);
}

TEST(PolynomialFit, LeaveOneOutDowndateEqualsRefit) {
  for (bool weights : {false, true}) {
    for (int terms : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "terms " << terms << " weights " << weights);
      LineRecords records = RandomRecords(25, 5u + static_cast<uint32_t>(terms), weights);
      Fitted all(records, terms);
      ASSERT_EQ(all.fit.InitGPI2(kDown), qe_ns::kSuccess);
      for (size_t skip = 0; skip < records.x.size(); skip += 3) {
        LineRecords rest = records.Without(skip);
        Fitted refit(rest, terms);
        ASSERT_EQ(refit.fit.InitGPI2(kDown), qe_ns::kSuccess);
        for (double x : {records.x[skip], 0.0, 120.0}) {
          const double left_out = all.Predict(x, static_cast<int64_t>(skip));
          ASSERT_EQ(all.code, qe_ns::kSuccess);
          const double leverage = all.leverage;
          const double want = refit.Predict(x);
          EXPECT_NEAR(left_out, want, 1e-9 * (1.0 + std::fabs(want)));
          EXPECT_NEAR(leverage, refit.leverage, 1e-9 * (1.0 + refit.leverage));
        }
      }
      // The model's own accumulator is untouched by the downdates.
      const double again = all.Predict(7.0);
      Fitted fresh(records, terms);
      ASSERT_EQ(fresh.fit.InitGPI2(kDown), qe_ns::kSuccess);
      EXPECT_EQ(again, fresh.Predict(7.0));
    }
  }
}

TEST(PolynomialFit, VarianceFactorIsTheLeverage) {
  // For a straight line the leverage is 1/W + (x - xbar)^2 / Sxx.
  LineRecords records{{0, 1, 2, 3, 4, 5}, {1, 3, 2, 5, 4, 6}, {}};
  Fitted f(records, 2);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  for (double x : {-2.0, 2.5, 4.0}) {
    f.Predict(x);
    EXPECT_NEAR(f.leverage, 1.0 / 6.0 + (x - 2.5) * (x - 2.5) / 17.5, 1e-14);
  }
}

TEST(PolynomialFit, EdgeCases) {
  struct Case {
    const char* name;
    LineRecords records;
    int terms;
    int fit_code;
    int robust_code;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"fewer records than terms", {{1, 2}, {1, 2}, {}}, 3, qe_ns::kNotEnoughData, qe_ns::kNotEnoughData},
      {"no records", {{}, {}, {}}, 1, qe_ns::kNotEnoughData, qe_ns::kNotEnoughData},
      {"exactly n records", {{1, 2, 4}, {1, 2, 0}, {}}, 3, qe_ns::kSuccess, qe_ns::kSourceDatasetsProblem},
      {"all locations equal", {{5, 5, 5, 5}, {1, 2, 3, 4}, {}}, 2, qe_ns::kSourceDatasetsProblem,
       qe_ns::kSourceDatasetsProblem},
      {"all weights zero", {{1, 2, 3}, {1, 2, 3}, {0, 0, 0}}, 2, qe_ns::kWeightParameterTooSmall,
       qe_ns::kWeightParameterTooSmall},
      {"all weights zero, one term", {{1, 2, 3}, {1, 2, 3}, {0, 0, 0}}, 1, qe_ns::kWeightParameterTooSmall,
       qe_ns::kWeightParameterTooSmall},
      {"two distinct locations, three terms", {{1, 1, 2, 2}, {1, 2, 3, 4}, {}}, 3, qe_ns::kLargeConditionNumber,
       qe_ns::kLargeConditionNumber},
      {"non-finite value", {{1, 2, 3, 4}, {1, nan, 3, 4}, {}}, 2, qe_ns::kSourceDatasetsProblem,
       qe_ns::kSourceDatasetsProblem},
      {"no terms", {{1, 2, 3}, {1, 2, 3}, {}}, 0, qe_ns::kIncorrectParameters, qe_ns::kIncorrectParameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecords records = c.records;
    Fitted plain(records, c.terms);
    EXPECT_EQ(plain.fit.InitGPI2(kDown), c.fit_code);
    EXPECT_EQ(plain.fit.IsFitted(), c.fit_code == qe_ns::kSuccess);
    Fitted robust(records, c.terms);
    EXPECT_EQ(robust.fit.InitGPI2Robust(kDown), c.robust_code);
  }
}

TEST(PolynomialFit, OneTermIsTheWeightedMean) {
  LineRecords records{{10, 20, 30}, {1, 2, 6}, {1, 1, 2}};
  Fitted f(records, 1);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.fit.GetRadiusMult(), 1.0);
  EXPECT_EQ(f.fit.QueryCenter()[0], 0.0);
  EXPECT_DOUBLE_EQ(f.fit.GetValueMean(), 3.0);
  // Weighted mean of v - 3: (-2 - 1 + 2 * 3) / 4.
  EXPECT_NEAR(f.fit.QueryCoefficients()[0], 0.75, 1e-15);
  EXPECT_NEAR(f.Predict(1e6), 3.75, 1e-14);
}

TEST(PolynomialFit, ExactlyTermCountRecordsRefusesLeaveOneOut) {
  LineRecords records{{1, 2, 4}, {1, 2, 0}, {}};
  Fitted f(records, 3);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  EXPECT_NEAR(f.Predict(4.0), 0.0, 1e-12);
  f.Predict(4.0, 1);
  EXPECT_EQ(f.code, qe_ns::kNotEnoughData);
}

TEST(PolynomialFit, ValueMeanOfAConstantFieldIsThatConstant) {
  LineRecords records;
  for (int i = 0; i < 10; ++i) {
    records.x.push_back(i);
    records.y.push_back(0.1);
  }
  double sum = 0.0;
  for (double v : records.y) sum += v;
  ASSERT_NE(sum / 10.0, 0.1);  // the plain mean rounds below
  Fitted f(records, 2);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  EXPECT_EQ(f.fit.GetValueMean(), 0.1);
}

TEST(PolynomialFit, PredictionBeforeAFitIsRefused) {
  LineRecords records{{1, 2, 3}, {1, 2, 3}, {}};
  Fitted f(records, 2);
  f.Predict(1.0);
  EXPECT_EQ(f.code, qe_ns::kSourceDatasetsProblem);
  LineRecords same{{5, 5, 5}, {1, 2, 3}, {}};
  Fitted failed(same, 2);
  ASSERT_EQ(failed.fit.InitGPI2(kDown), qe_ns::kSourceDatasetsProblem);
  EXPECT_TRUE(std::isnan(failed.Predict(1.0)));
  EXPECT_EQ(failed.code, qe_ns::kSourceDatasetsProblem);
}

TEST(PolynomialFit, CancelReturns25) {
  LineRecords records = RandomRecords(20, 3, false);
  Fitted f(records, 2);
  const int32_t raised = 1;
  EXPECT_EQ(f.fit.InitGPI2(raised), qe_ns::kCancelled);
  EXPECT_EQ(f.fit.InitGPI2Robust(raised), qe_ns::kCancelled);
  EXPECT_FALSE(f.fit.IsFitted());
}

TEST(PolynomialFit, SpreadFactorHasItsBits) {
  EXPECT_EQ(qe_ns::kPolynomialSpreadFactor, 5.169878828977482e-26);
  EXPECT_GT(qe_ns::kPolynomialSpreadFactor, std::ldexp(1.0, -84));
}

// Records on the line y = 2 + 0.5 x with bounded noise (never beyond the
// robust threshold) and gross outliers at the given positions.
LineRecords LineWithOutliers(size_t n, const std::vector<size_t>& outliers) {
  LineRecords r;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double noise = ((i * 7919) % 13) / 6.0 - 1.0;  // in [-1, 1]
    r.x.push_back(x);
    r.y.push_back(2.0 + 0.5 * x + noise);
  }
  for (size_t at : outliers) r.y[at] += 500.0;
  return r;
}

TEST(PolynomialFitRobust, DropsExactlyOneGrossOutlierInAHundred) {
  LineRecords records = LineWithOutliers(100, {37});
  Fitted robust(records, 2);
  ASSERT_EQ(robust.fit.InitGPI2Robust(kDown), qe_ns::kSuccess);
  // Equal to the plain fit of the other 99 records (value mean, centre and
  // scale stay those of all 100, so compare predictions).
  LineRecords rest = records.Without(37);
  Fitted refit(rest, 2);
  ASSERT_EQ(refit.fit.InitGPI2(kDown), qe_ns::kSuccess);
  for (double x : {0.0, 37.0, 99.0}) EXPECT_NEAR(robust.Predict(x), refit.Predict(x), 1e-9);
  EXPECT_EQ(robust.fit.GetFitState().w, 99.0);
}

TEST(PolynomialFitRobust, KeepsThePlainFitWhenTooManyWouldGo) {
  // Two outliers placed symmetrically about the centre of 11 records are
  // flagged together, which would leave 9 < 0.9 * 11.
  LineRecords records = LineWithOutliers(11, {2, 8});
  Fitted robust(records, 2);
  Fitted plain(records, 2);
  ASSERT_EQ(robust.fit.InitGPI2Robust(kDown), qe_ns::kSuccess);
  ASSERT_EQ(plain.fit.InitGPI2(kDown), qe_ns::kSuccess);
  EXPECT_EQ(robust.fit.GetFitState().w, 11.0);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(robust.fit.QueryCoefficients()[k], plain.fit.QueryCoefficients()[k]);
}

TEST(PolynomialFitRobust, KeepsTheFitOfTheIterationBefore) {
  // The larger outlier goes first (10 of 11 left); taking the second too
  // would leave 9 < 0.9 * 11, so the fit without the first one stays.
  LineRecords records = LineWithOutliers(11, {3});
  records.y[8] += 2000.0;
  Fitted robust(records, 2);
  ASSERT_EQ(robust.fit.InitGPI2Robust(kDown), qe_ns::kSuccess);
  EXPECT_EQ(robust.fit.GetFitState().w, 10.0);
  LineRecords rest = records.Without(8);
  Fitted refit(rest, 2);
  ASSERT_EQ(refit.fit.InitGPI2(kDown), qe_ns::kSuccess);
  for (double x : {0.0, 3.0, 10.0}) EXPECT_NEAR(robust.Predict(x), refit.Predict(x), 1e-9);
}

TEST(PolynomialFitRobust, KeepsThePlainFitWithoutOutliers) {
  LineRecords records = LineWithOutliers(40, {});
  Fitted robust(records, 2);
  Fitted plain(records, 2);
  ASSERT_EQ(robust.fit.InitGPI2Robust(kDown), qe_ns::kSuccess);
  ASSERT_EQ(plain.fit.InitGPI2(kDown), qe_ns::kSuccess);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(robust.fit.QueryCoefficients()[k], plain.fit.QueryCoefficients()[k]);
}

// The robust fit of records held in arrays (the regression lines' own
// passes) against the same fit through record reads: every accumulated and
// fitted number bit for bit.
void ExpectArrayFitAsRecordFit(const LineRecords& records, const char* what) {
  SCOPED_TRACE(what);
  const bool weighted = !records.w.empty();
  LineRecords copy = records;
  Fitted plain(copy, 2);
  const int expected = plain.fit.InitGPI2Robust(kDown);
  qe_ns::CrossValidationLineRecords arrays;
  for (size_t i = 0; i < records.x.size(); ++i) {
    arrays.Append(records.x[i], records.y[i], weighted ? records.w[i] : 1.0, weighted);
  }
  qe_ns::CrossValidationLineFit fit;
  fit.SetData(&arrays, &arrays, weighted);
  fit.SetPowerAndTerms(1, 2);
  ASSERT_EQ(fit.InitGPI2Robust(kDown), expected);
  const qe_ns::PolynomialFitState& a = plain.fit.GetFitState();
  const qe_ns::PolynomialFitState& b = fit.GetFitState();
  EXPECT_EQ(std::bit_cast<uint64_t>(a.w), std::bit_cast<uint64_t>(b.w));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.b[i]), std::bit_cast<uint64_t>(b.b[i]));
    EXPECT_EQ(std::bit_cast<uint64_t>(a.c[i]), std::bit_cast<uint64_t>(b.c[i]));
    for (int j = 0; j <= i; ++j) EXPECT_EQ(std::bit_cast<uint64_t>(a.a[i][j]), std::bit_cast<uint64_t>(b.a[i][j]));
  }
  EXPECT_EQ(std::bit_cast<uint64_t>(plain.fit.GetValueMean()), std::bit_cast<uint64_t>(fit.GetValueMean()));
}

TEST(PolynomialFitRobust, RecordsInArraysGiveTheSameFit) {
  ExpectArrayFitAsRecordFit(RandomRecords(5000, 11, false), "random");
  ExpectArrayFitAsRecordFit(RandomRecords(4999, 12, true), "random, weighted");
  LineRecords heavy = RandomRecords(3001, 13, true);
  for (size_t i = 0; i < heavy.y.size(); i += 17) heavy.y[i] *= 40.0;  // many rounds of outliers
  ExpectArrayFitAsRecordFit(heavy, "heavy tails");
  LineRecords blocks = RandomRecords(40000, 16, false);
  for (size_t i = 0; i < blocks.y.size(); i += 23) blocks.y[i] *= 25.0;  // rounds over several blocks of records
  ExpectArrayFitAsRecordFit(blocks, "heavy tails, many blocks");
  // Far points pull the first lines off the others: each round's refit
  // then sums far below what the round kept.
  LineRecords lever = RandomRecords(3000, 17, false);
  for (size_t i = 0; i < 40; ++i) {
    lever.x[i] = 1000.0 + static_cast<double>(i);
    lever.y[i] = 400.0 + static_cast<double>(i % 7);
  }
  ExpectArrayFitAsRecordFit(lever, "levered outliers");
  LineRecords ties;
  for (int i = 0; i < 2000; ++i) {
    ties.x.push_back(static_cast<double>(i % 10));
    ties.y.push_back(static_cast<double>((i * 7) % 5) - (i % 97 == 0 ? 60.0 : 0.0));
  }
  ExpectArrayFitAsRecordFit(ties, "ties");
  LineRecords huge = RandomRecords(500, 14, false);
  huge.y[100] = 1e300;  // the squared residual overflows
  ExpectArrayFitAsRecordFit(huge, "overflowing residual");
  LineRecords tiny = RandomRecords(500, 15, false);
  for (double& y : tiny.y) y *= 1e-160;  // squared residuals below the normal range
  ExpectArrayFitAsRecordFit(tiny, "subnormal residuals");
}

// The last pair +b / -b of a round whose m other records each have the
// squared residual 1 (around the zero line): the threshold is then
// (m + q + q) z^2 / m with q = b * b. dropped is the smallest b above the
// threshold, kept the b just below it.
struct PairAtTheThreshold {
  double kept;
  double dropped;
};

PairAtTheThreshold PairAtTheThresholdOf(int m) {
  const double z = Laplace_1(0.975);
  const double z2 = z * z;
  const auto threshold = [&](double q) {
    double rss = 0.0;
    for (int i = 0; i < m; ++i) rss += 1.0;
    rss += q;
    rss += q;
    return rss * z2 / static_cast<double>(m);
  };
  const double n = static_cast<double>(m);
  double b = std::sqrt(n * z2 / (n - 2.0 * z2));
  while (b * b > threshold(b * b)) b = std::nextafter(b, 0.0);
  while (!(b * b > threshold(b * b))) b = std::nextafter(b, 10.0);
  const double kept = std::nextafter(b, 0.0);
  EXPECT_FALSE(kept * kept > threshold(kept * kept));
  return {kept, b};
}

// The records with the last pair +last / -last at x = 50.5: the fit from
// arrays is the record-read fit, and the plain robust fit keeps weight w.
void ExpectLastPairDecided(LineRecords records, double last, const char* what, double w) {
  for (const double v : {last, -last}) {
    records.x.push_back(50.5);
    records.y.push_back(v);
  }
  ExpectArrayFitAsRecordFit(records, what);
  Fitted plain(records, 2);
  ASSERT_EQ(plain.fit.InitGPI2Robust(kDown), qe_ns::kSuccess);
  EXPECT_EQ(plain.fit.GetFitState().w, w) << what;
}

TEST(PolynomialFitRobust, RecordsInArraysDecideAtTheThresholdItself) {
  // Pairs +1 / -1 at every x fit the zero line exactly (every squared
  // residual 1), and a last pair +b / -b decides at the threshold: the b on
  // either side of it drop the pair or keep it; the sum in lanes cannot
  // tell them apart, so the record-order sum must decide.
  const PairAtTheThreshold pair = PairAtTheThresholdOf(200);
  LineRecords records;
  for (int i = 0; i < 100; ++i) {
    for (const double v : {1.0, -1.0}) {
      records.x.push_back(static_cast<double>(i));
      records.y.push_back(v);
    }
  }
  ExpectLastPairDecided(records, pair.kept, "kept", 202.0);
  ExpectLastPairDecided(records, pair.dropped, "dropped", 200.0);
}

TEST(PolynomialFitRobust, HeldBackRoundsGiveTheSameFit) {
  std::mt19937_64 gen(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::student_t_distribution<double> heavy(3.0);
  const auto line = [&](size_t n, bool weighted, const std::function<double()>& noise) {
    LineRecords r;
    for (size_t i = 0; i < n; ++i) {
      const double x = 100.0 + 20.0 * normal(gen);
      r.x.push_back(x);
      r.y.push_back(0.9 * x + 7.0 + noise());
      if (weighted) r.w.push_back(0.5 + unit(gen));
    }
    return r;
  };
  ExpectArrayFitAsRecordFit(line(200000, false, [&] { return 0.3 * normal(gen); }), "normal, many rounds");
  ExpectArrayFitAsRecordFit(line(60000, true, [&] { return unit(gen) - 0.5; }), "uniform, weighted");
  ExpectArrayFitAsRecordFit(line(100000, false, [&] { return heavy(gen); }), "heavy tails");
  LineRecords lever = line(50000, false, [&] { return 0.5 * normal(gen); });
  for (size_t i = 0; i < 300; ++i) {
    lever.x[i] = 400.0 + static_cast<double>(i % 17);
    lever.y[i] = 20.0 + static_cast<double>(i % 5);
  }
  ExpectArrayFitAsRecordFit(lever, "levered outliers");
  LineRecords steps;
  for (int i = 0; i < 30000; ++i) {
    steps.x.push_back(static_cast<double>(i % 50));
    steps.y.push_back(static_cast<double>((i * 7) % 11) + (i % 211 == 0 ? 40.0 : 0.0));
  }
  ExpectArrayFitAsRecordFit(steps, "ties on a grid");
  LineRecords tiny = line(8000, false, [&] { return normal(gen); });
  for (double& y : tiny.y) y *= 1e-160;  // squared residuals below the normal range
  ExpectArrayFitAsRecordFit(tiny, "subnormal residuals");
  LineRecords huge = line(8000, false, [&] { return normal(gen); });
  huge.y[4000] = 1e300;  // the squared residual overflows
  ExpectArrayFitAsRecordFit(huge, "overflowing residual");
}

TEST(PolynomialFitRobust, HeldBackRoundsDecideAtTheThresholdItself) {
  // As above with 6000 records +1 / -1 and a pair +g / -g that the first
  // round drops: the zero line stays exact, and the second round decides on
  // the last pair +b / -b at its threshold. That pair lies above a share of
  // the first round's threshold, so the second round computes it among the
  // candidates and must take the record-order sum to decide.
  const int pairs = 3000;
  const PairAtTheThreshold pair = PairAtTheThresholdOf(2 * pairs);
  const double g = std::sqrt(0.1 * 2 * pairs);
  LineRecords records;
  for (int i = 0; i < pairs; ++i) {
    for (const double v : {1.0, -1.0}) {
      records.x.push_back(static_cast<double>(i % 100));
      records.y.push_back(v);
      if (i == pairs / 2) {
        records.x.push_back(10.5);
        records.y.push_back(v * g);
      }
    }
  }
  ExpectLastPairDecided(records, pair.kept, "kept", 2.0 * pairs + 2.0);
  ExpectLastPairDecided(records, pair.dropped, "dropped", 2.0 * pairs);
  // Without the pair +g / -g the first round, a round of all records that
  // selects by block, decides on the last pair itself.
  LineRecords first;
  for (int i = 0; i < pairs; ++i) {
    for (const double v : {1.0, -1.0}) {
      first.x.push_back(static_cast<double>(i % 100));
      first.y.push_back(v);
    }
  }
  ExpectLastPairDecided(first, pair.kept, "kept by the first round", 2.0 * pairs + 2.0);
  ExpectLastPairDecided(first, pair.dropped, "dropped by the first round", 2.0 * pairs);
}

// As above, among more candidates than a round computes alone: 8200 pairs
// +a / -a lie between the first round's share of its threshold and the
// second round's threshold, so the second round squares them and selects
// from those it kept in that pass.
TEST(PolynomialFitRobust, RoundsOverManyCandidatesDecideAtTheThresholdItself) {
  const double z = Laplace_1(0.975);
  const double z2 = z * z;
  const int ones = 33000;
  const int middles = 8200;
  const double g2 = 40.0;
  // a^2 at 0.9 of the threshold with the pair +g / -g gone.
  const double m = 2.0 * ones + 2.0 * middles;
  const double a2 = 0.9 * z2 * 2.0 * ones / (m - 0.9 * z2 * 2.0 * middles);
  const double a = std::sqrt(a2);
  const double g = std::sqrt(g2);
  LineRecords records;
  for (int i = 0; i < ones + middles; ++i) {
    const bool middle = i % 5 == 2 && i / 5 < middles;
    for (const double v : {1.0, -1.0}) {
      records.x.push_back(static_cast<double>(i % 100) + (middle ? 0.25 : 0.0));
      records.y.push_back(middle ? v * a : v);
      if (i == 7) {
        records.x.push_back(10.5);
        records.y.push_back(v * g);
      }
    }
  }
  // The second round's threshold for a last pair of square q: the squares
  // in record order with the pair +g / -g gone, then q twice.
  const auto threshold = [&](double q) {
    double rss = 0.0;
    for (const double y : records.y) {
      if (std::fabs(y) != g) rss += y * y;
    }
    rss += q;
    rss += q;
    return rss * z2 / m;
  };
  // Near the fixed point q = (rss + 2q) z^2 / m, then to the ulp.
  double b = std::sqrt(threshold(0.0) / (1.0 - 2.0 * z2 / m));
  while (b * b > threshold(b * b)) b = std::nextafter(b, 0.0);
  while (!(b * b > threshold(b * b))) b = std::nextafter(b, 10.0);
  const double kept = std::nextafter(b, 0.0);
  ASSERT_FALSE(kept * kept > threshold(kept * kept));
  ASSERT_GT(a2, 0.8 * threshold(b * b));
  ExpectLastPairDecided(records, kept, "kept", m + 2.0);
  ExpectLastPairDecided(records, b, "dropped", m);
}

// Records written in place range by range, with gaps, and taken in order
// as they come (their first sums taken then) fit as the same records
// appended one by one; records added another way after that are summed by
// the fit itself.
TEST(PolynomialFitRobust, RecordsTakenInPlaceFitAsAppendedRecords) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const LineRecords r = RandomRecords(30000, 31, weighted);
    constexpr size_t kRange = 4096;
    qe_ns::CrossValidationLineRecords appended;
    qe_ns::CrossValidationLineRecords taken;
    taken.Reserve(r.x.size(), weighted);
    for (size_t first = 0; first < r.x.size(); first += kRange) {
      const size_t end = std::min(r.x.size(), first + kRange);
      size_t at = first;
      for (size_t i = first; i < end; ++i) {
        if (i % 7 == 3 || (i >= 8192 && i < 8192 + kRange)) continue;  // gaps, and one empty range
        const double heavy = i % 11 == 0 ? 25.0 : 1.0;
        const double w = weighted ? r.w[i] : 1.0;
        appended.Append(r.x[i], r.y[i] * heavy, w, weighted);
        taken.Put(at++, r.x[i], r.y[i] * heavy, w, weighted);
      }
      taken.TakeInPlace(first, at - first);
    }
    ASSERT_EQ(taken.GetnRecords(), appended.GetnRecords());
    ASSERT_NE(taken.LeadingSums(), nullptr);
    const auto fit = [weighted](qe_ns::CrossValidationLineRecords& records) {
      auto line = std::make_unique<qe_ns::CrossValidationLineFit>();
      line->SetData(&records, &records, weighted);
      line->SetPowerAndTerms(1, 2);
      EXPECT_EQ(line->InitGPI2Robust(kDown), qe_ns::kSuccess);
      return line;
    };
    const auto expect_same = [](const qe_ns::CrossValidationLineFit& a, const qe_ns::CrossValidationLineFit& b) {
      EXPECT_EQ(std::bit_cast<uint64_t>(a.GetFitState().w), std::bit_cast<uint64_t>(b.GetFitState().w));
      EXPECT_EQ(std::bit_cast<uint64_t>(a.GetValueMean()), std::bit_cast<uint64_t>(b.GetValueMean()));
      EXPECT_EQ(std::bit_cast<uint64_t>(a.QueryCenter()[0]), std::bit_cast<uint64_t>(b.QueryCenter()[0]));
      EXPECT_EQ(std::bit_cast<uint64_t>(a.GetRadiusMult()), std::bit_cast<uint64_t>(b.GetRadiusMult()));
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(std::bit_cast<uint64_t>(a.QueryCoefficients()[k]), std::bit_cast<uint64_t>(b.QueryCoefficients()[k]));
      }
    };
    expect_same(*fit(appended), *fit(taken));
    // One more record appended: the sums taken no longer cover the records.
    appended.Append(1e3, -5.0, 1.0, weighted);
    taken.Append(1e3, -5.0, 1.0, weighted);
    EXPECT_EQ(taken.LeadingSums(), nullptr);
    expect_same(*fit(appended), *fit(taken));
  }
}

TEST(PolynomialFitRobust, FitsWithHelpersAreTheFitsAlone) {
  // Three fits of 100000 records side by side, their passes shared with
  // four helper threads, against each fit alone; the helpers leave once the
  // last fit has ended.
  std::vector<qe_ns::CrossValidationLineRecords> records(3);
  for (size_t f = 0; f < records.size(); ++f) {
    const LineRecords r = RandomRecords(100000, 20 + static_cast<uint32_t>(f), f == 1);
    for (size_t i = 0; i < r.x.size(); ++i) {
      const double heavy = i % 13 == 0 ? 30.0 : 1.0;
      records[f].Append(r.x[i], r.y[i] * heavy, f == 1 ? r.w[i] : 1.0, f == 1);
    }
  }
  std::vector<std::unique_ptr<qe_ns::CrossValidationLineFit>> alone;
  std::vector<std::unique_ptr<qe_ns::CrossValidationLineFit>> shared;
  for (size_t f = 0; f < records.size(); ++f) {
    for (auto* fits : {&alone, &shared}) {
      fits->push_back(std::make_unique<qe_ns::CrossValidationLineFit>());
      fits->back()->SetData(&records[f], &records[f], f == 1);
      fits->back()->SetPowerAndTerms(1, 2);
    }
    ASSERT_EQ(alone[f]->InitGPI2Robust(kDown), qe_ns::kSuccess);
  }
  qe_ns::FitPassShare share(3);
  std::vector<std::thread> threads;
  for (int h = 0; h < 4; ++h) threads.emplace_back([&share] { share.Help(); });
  std::vector<int> codes(3, -1);
  for (size_t f = 0; f < 3; ++f) {
    threads.emplace_back([&, f] {
      shared[f]->SetPassShare(&share);
      codes[f] = shared[f]->InitGPI2Robust(kDown);
      share.EndFit();
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(codes[f], qe_ns::kSuccess);
    const qe_ns::PolynomialFitState& a = alone[f]->GetFitState();
    const qe_ns::PolynomialFitState& b = shared[f]->GetFitState();
    EXPECT_EQ(std::bit_cast<uint64_t>(a.w), std::bit_cast<uint64_t>(b.w));
    if (f != 1) {
      EXPECT_LT(a.w, 100000.0);  // outliers went
    }
    for (int k = 0; k < 2; ++k) EXPECT_EQ(std::bit_cast<uint64_t>(a.c[k]), std::bit_cast<uint64_t>(b.c[k]));
  }
}

TEST(PolynomialFitRobust, HelpersLeaveWhenClosed) {
  qe_ns::FitPassShare share(1);
  std::thread helper([&share] { share.Help(); });
  share.Close();
  helper.join();
  // A pass after the close runs on the fit's thread alone.
  std::vector<int> ran(5, 0);
  const std::function<void(int64_t)> body = [&ran](int64_t k) { ++ran[static_cast<size_t>(k)]; };
  share.Run(5, body);
  EXPECT_EQ(ran, std::vector<int>(5, 1));
}

TEST(PolynomialFitStatus, PreparesOncePerPair) {
  qe_ns::GPI2Status status;
  ASSERT_TRUE(status.Prepare(1, 2));
  double* const r = status.r;
  ASSERT_TRUE(status.Prepare(1, 2));
  EXPECT_EQ(status.r, r);
  ASSERT_TRUE(status.Prepare(3, 10));
  EXPECT_EQ(status.prepared_power, 3);
  EXPECT_EQ(status.work.n, 10);
  EXPECT_FALSE(status.Prepare(-1, 2));
  EXPECT_FALSE(status.Prepare(1, 0));
  EXPECT_EQ(status.prepared_terms, -1);
}

}  // namespace
