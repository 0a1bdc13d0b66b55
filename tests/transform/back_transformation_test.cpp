// The mean and standard deviation of a data value whose normal score is
// Gaussian: the exact table integration, the delta method, the log-normal
// closed forms and the inverse search.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/asin.h"
#include "qeengine/box_cox.h"
#include "qeengine/normalizer_log_normal.h"
#include "qeengine/transformation.h"
#include "support/transformation_tables.h"

namespace {

using qe_test::HandTable;
using qe_test::IntegrateTableMoments;

// Differential: the closed-form integration of the piecewise-linear table
// (end lines extended over the tails) against brute-force quadrature.
TEST(TableBackTransformation, AsinAndBoxCoxTablesMatchNumericalIntegral) {
  ASin asin;
  ASSERT_EQ(asin.ASinInit(), 0);
  BoxCox boxCox;
  ASSERT_EQ(boxCox.BoxCoxInit(0.5, 1.0, 100.0), 0);
  const struct {
    const char* name;
    const Transformation* table;
    double m;
    double s;
  } cases[] = {
      {"asin centre", &asin, 0.6, 0.2},   {"asin upper tail", &asin, 1.5, 0.3}, {"asin lower tail", &asin, -0.2, 0.1},
      {"asin narrow", &asin, 0.3, 0.004}, {"asin wide", &asin, 0.7, 1.5},       {"box-cox centre", &boxCox, 8.0, 2.0},
      {"box-cox low", &boxCox, 1.0, 0.7}, {"box-cox high", &boxCox, 17.0, 3.0}, {"box-cox narrow", &boxCox, 5.0, 0.01},
  };
  for (const auto& c : cases) {
    double mean = 0, sd = 0;
    c.table->CalculateMeanOrVariation(&mean, &sd, c.m, c.s);
    double expectedMean = 0, expectedSd = 0;
    IntegrateTableMoments(c.table->massiveY, c.table->coefYtoZ, c.m, c.s, expectedMean, expectedSd);
    EXPECT_NEAR(mean, expectedMean, 1e-8 * std::fmax(1.0, std::fabs(expectedMean))) << c.name;
    EXPECT_NEAR(sd, expectedSd, 1e-8 * std::fmax(1.0, expectedSd)) << c.name;
  }
}

// A table with a jump at the score 0: line 0 gives 1 below, line 1 gives 3
// on [0, 1], line 2 the ramp 3 + (y - 1) above.
HandTable StepTable() {
  HandTable t(false);
  t.massiveZ = {0, 1, 2, 3};
  t.coefZtoY = {{1, 0}, {1, 0}, {1, 0}};
  t.massiveY = {-1.0f, 0.0f, 1.0f, 2.0f};
  t.coefYtoZ = {{0, 1}, {0, 3}, {1, 2}};
  EXPECT_EQ(t.FillClassifies(), 0);
  return t;
}

TEST(TableBackTransformation, ZeroDeviationIsTheTableValue) {
  HandTable t = StepTable();
  const struct {
    double m;
    double mean;
  } cases[] = {{-5, 1}, {-0.5, 1}, {0, 2} /* half from each side of the jump */, {0.5, 3}, {1, 3}, {4, 6}};
  for (const auto& c : cases) {
    double mean = -1, sd = -1;
    t.CalculateMeanOrVariation(&mean, &sd, c.m, 0.0);
    EXPECT_DOUBLE_EQ(mean, c.mean) << "m = " << c.m;
    EXPECT_EQ(sd, 0.0) << "m = " << c.m;
  }
  // A negative deviation integrates like 0, but only s = 0 exactly forces
  // the deviation to 0: at the jump the two halves differ by 2.
  double mean = 0, sd = 0;
  t.CalculateMeanOrVariation(&mean, &sd, 0.0, -1.0);
  EXPECT_DOUBLE_EQ(mean, 2.0);
  EXPECT_DOUBLE_EQ(sd, 1.0);
  // Either output may be left out.
  t.CalculateMeanOrVariation(nullptr, &sd, 0.5, 0.0);
  EXPECT_EQ(sd, 0.0);
  t.CalculateMeanOrVariation(&mean, nullptr, 0.5, 0.0);
  EXPECT_DOUBLE_EQ(mean, 3.0);
}

TEST(TableBackTransformation, PositiveDataDropsTheLowerTailFromTheMean) {
  HandTable t(false);
  t.massiveZ = {0, 1, 2};
  t.coefZtoY = {{1, 0}, {1, 0}};
  t.massiveY = {-1.0f, 0.0f, 1.0f};
  t.coefYtoZ = {{10, -5}, {1, 0}};  // strongly negative below the score 0
  ASSERT_EQ(t.FillClassifies(), 0);
  double free = 0, kept = 0, sdFree = 0, sdKept = 0;
  t.CalculateMeanOrVariation(&free, &sdFree, -2.0, 1.0);
  EXPECT_LT(free, 0.0);
  t.positiveData = true;
  t.CalculateMeanOrVariation(&kept, &sdKept, -2.0, 1.0);
  EXPECT_GE(kept, 0.0);
  EXPECT_GT(sdKept, 0.0);
}

// Without an interior breakpoint on each side the integration has nothing
// to stand on: NaN, never a read beyond the table.
TEST(TableBackTransformation, TablesWithFewerThanThreeBreakpointsGiveNaN) {
  HandTable two(false);
  ASSERT_EQ(two.Fill({0.0, 1.0}, {-1.0f, 1.0f}), 0);
  Transformation empty(false);
  for (const Transformation* t : {static_cast<const Transformation*>(&two), static_cast<const Transformation*>(&empty)}) {
    double mean = 0, sd = 0;
    t->CalculateMeanOrVariation(&mean, &sd, 0.0, 1.0);
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_TRUE(std::isnan(sd));
  }
}

// Far beyond the table, or with a zero or enormous deviation, the mean
// stays finite (the interval terms are scaled and limited); so does the
// deviation while its square is representable.
TEST(TableBackTransformation, ExtremeInputsStayFinite) {
  ASin asin;
  ASSERT_EQ(asin.ASinInit(), 0);
  for (double m : {-1e300, -1e10, 0.5, 1e10, 1e300}) {
    for (double s : {0.0, 1e-300, 1.0, 1e10, 1e300}) {
      double mean = 0, sd = 0;
      asin.CalculateMeanOrVariation(&mean, &sd, m, s);
      EXPECT_TRUE(std::isfinite(mean)) << m << " " << s;
      if (std::fabs(m) <= 1e10 && s <= 1e10) {
        EXPECT_TRUE(std::isfinite(sd)) << m << " " << s;
      }
    }
  }
}

TEST(LogNormalBackTransformation, ClosedForms) {
  NormalizerLogNormal n;
  double mean = 0, sd = 0;
  n.CalculateMeanOrVariation(&mean, &sd, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(mean, std::exp(0.5));
  EXPECT_DOUBLE_EQ(sd, std::exp(0.5) * std::sqrt(std::exp(1.0) - 1));
  n.CalculateMeanOrVariation(&mean, &sd, 2.0, 0.0);
  EXPECT_DOUBLE_EQ(mean, std::exp(2.0));
  EXPECT_EQ(sd, 0.0);
  // Six-term form: ya = 1, yb = 0.5, t = (0.3, 0.1, 0.05, 0.02).
  n.CalculateMeanOrVariation(&mean, &sd, 1.0, 0.5, 0.3, 0.1, 0.05, 0.02);
  EXPECT_DOUBLE_EQ(mean, std::exp(1.0 + 0.5 * (0.3 - 0.1 + 0.05 + 0.02)));
  const double q = std::exp(2 * 0.5 + 0.3) * (std::exp(0.1 - 0.05 - 0.02) + std::exp(0.3) - 2 * std::exp(0.1));
  EXPECT_DOUBLE_EQ(sd, std::sqrt(q));
  // A negative q gives 0.
  n.CalculateMeanOrVariation(nullptr, &sd, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(sd, 0.0);
}

// The delta method goes through the kind's own derivatives and inverse.
TEST(DeltaMethod, UsesTheKindsDerivatives) {
  ASin asin;
  double mean = 0, sd = 0;
  asin.CalculateMeanOrVariation(&mean, &sd, 0.4, 0.3, 0.2, 0.05, 0.01, 0.02);
  EXPECT_DOUBLE_EQ(mean, std::sin(0.4) + 0.5 * -std::sin(0.3) * (0.2 - 0.05 + 0.01 + 0.02));
  EXPECT_DOUBLE_EQ(sd, std::sqrt(0.2 - 0.05 - 0.01 - 0.02) * std::fabs(std::cos(0.3)));
  asin.CalculateMeanOrVariation(nullptr, &sd, 0.4, 0.3, 0.0, 1.0, 0.0, 0.0);
  EXPECT_EQ(sd, 0.0) << "negative variance";
  // A table kind without derivatives of its own: 0 derivatives.
  HandTable plain(false);
  ASSERT_EQ(plain.Fill({0.0, 1.0, 2.0}, {0.0f, 1.0f, 2.0f}), 0);
  plain.CalculateMeanOrVariation(&mean, &sd, 1.5, 1.5, 1.0, 0.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(mean, 1.5);
  EXPECT_EQ(sd, 0.0);
  // Box-Cox with lambda 2 has no derivative below -1 / lambda: NaN.
  BoxCox boxCox;
  ASSERT_EQ(boxCox.BoxCoxInit(2.0, 1.0, 10.0), 0);
  boxCox.CalculateMeanOrVariation(&mean, &sd, 1.0, -10.0, 1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(sd));
}

TEST(DirectSearch, FindsTheScoresOfAGivenMeanAndDeviation) {
  BoxCox boxCox;
  ASSERT_EQ(boxCox.BoxCoxInit(0.5, 1.0, 100.0), 0);
  for (const auto& [mu, sigma] : {std::pair{5.0, 1.0}, std::pair{10.0, 2.5}, std::pair{2.0, 0.3}}) {
    double M = 0, S = 0;
    boxCox.CalculateMeanOrVariation(&M, &S, mu, sigma);
    double foundMu = 0, foundSigma = 0;
    ASSERT_TRUE(boxCox.CalculateMeanOrVariationDirect(&foundMu, &foundSigma, M, S)) << mu << " " << sigma;
    double M2 = 0, S2 = 0;
    boxCox.CalculateMeanOrVariation(&M2, &S2, foundMu, foundSigma);
    EXPECT_LT(std::fabs(S2 / S - 1), 1e-5);
    EXPECT_LT(std::fabs(M2 - M) / S, 1e-5);
  }
}

TEST(DirectSearch, EdgeCases) {
  ASin asin;
  ASSERT_EQ(asin.ASinInit(), 0);
  double mean = 7, sd = 7;
  // A deviation below the smallest normal float: the score of m, deviation 0.
  EXPECT_TRUE(asin.CalculateMeanOrVariationDirect(&mean, &sd, 0.25, 1e-39));
  EXPECT_DOUBLE_EQ(mean, std::asin(0.25));
  EXPECT_EQ(sd, 0.0);
  // m outside the domain: false, outputs untouched.
  mean = 7, sd = 7;
  EXPECT_FALSE(asin.CalculateMeanOrVariationDirect(&mean, &sd, 1.5, 0.1));
  EXPECT_EQ(mean, 7.0);
  EXPECT_EQ(sd, 7.0);
  // A flat table back-transforms every Gaussian to deviation 0: false.
  HandTable flat(false);
  flat.massiveZ = {0, 1, 2};
  flat.coefZtoY = {{1, 0}, {1, 0}};
  flat.massiveY = {0.0f, 1.0f, 2.0f};
  flat.coefYtoZ = {{0, 1}, {0, 1}};
  ASSERT_EQ(flat.FillClassifies(), 0);
  EXPECT_FALSE(flat.CalculateMeanOrVariationDirect(&mean, &sd, 1.0, 0.5));
  EXPECT_EQ(mean, 7.0);
}

}  // namespace
