/*
 * Checks the stored float tables of log scale factors, and the two routines that read them,
 * against roots worked out in long double by the reference helper. The tables come first, entry by
 * entry and then at selected rows. QuadraticTableLookup (the ratio of the two factors) and
 * MaternScaleFactor (one factor) are then tested at knots, between them and beyond the ends.
 * Expected values at knots are rebuilt from the same table entries through ExpF, so they can be
 * compared exactly.
 */
#include "runtime/matern_tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/numeric_routines.h"
#include "support/matern_reference.h"

namespace {

using qe_ns::kMaternTableSize;
using qe_ns::MaternMedianRangeLog;
using qe_ns::MaternPracticalRangeLog;

// Prints both tables as source text (used to regenerate the stored ones).
void PrintTables() {
  const char* names[2] = {"MaternPracticalRangeLog", "MaternMedianRangeLog"};
  const long double levels[2] = {0.05L, 0.5L};
  for (int t = 0; t < 2; ++t) {
    std::printf("const float %s[kMaternTableSize] = {\n", names[t]);
    for (int j = 0; j < kMaternTableSize; ++j) {
      if (j % 6 == 0) std::printf("   ");
      // Nine significant digits are enough for a float to read back as the identical value, which
      // the exact comparison below depends on.
      std::printf(" %.9gf,", qe_test::MaternTableEntry(j, levels[t]));
      if (j % 6 == 5 || j == kMaternTableSize - 1) std::printf("\n");
    }
    std::printf("};\n\n");
  }
}

TEST(MaternTables, EveryEntryFollowsFromTheDefinition) {
  // Printing runs before the comparisons, so the new text appears even when the stored entries no
  // longer match.
  if (std::getenv("QE_PRINT_MATERN_TABLES") != nullptr) PrintTables();
  for (int j = 0; j < kMaternTableSize; ++j) {
    EXPECT_EQ(MaternPracticalRangeLog[j], qe_test::MaternTableEntry(j, 0.05L)) << j;
    EXPECT_EQ(MaternMedianRangeLog[j], qe_test::MaternTableEntry(j, 0.5L)) << j;
  }
}

TEST(MaternTables, TellingRowsAsPublished) {
  // Each printed value with half a unit of its last printed digit.
  struct Row {
    int k;
    double practical, practical_tolerance;
    double median, median_tolerance;
  };
  const Row rows[] = {
      {-80, -3.689617, 5e-7, -51.32017, 5e-6},  {-48, -0.1396425, 5e-8, -6.846176, 5e-7},
      {-16, 0.9670978, 5e-8, -0.6982674, 5e-8}, {0, 1.385925, 5e-7, 0.2288484, 5e-8},
      {16, 1.815108, 5e-7, 0.8969612, 5e-8},    {48, 2.753896, 5e-7, 1.993707, 5e-7},
      {80, 3.743416, 5e-7, 3.007691, 5e-7},
  };
  for (const Row& row : rows) {
    // Rows are two entries apart per step of k: with entry 160 at k = 0, k = -80 is entry 0 and k
    // = 80 is entry 320.
    const int j = qe_ns::kMaternTableCentre + 2 * row.k;
    EXPECT_NEAR(MaternPracticalRangeLog[j], row.practical, row.practical_tolerance) << row.k;
    EXPECT_NEAR(MaternMedianRangeLog[j], row.median, row.median_tolerance) << row.k;
  }
  EXPECT_FLOAT_EQ(MaternMedianRangeLog[160], 0.22884835f);
  EXPECT_FLOAT_EQ(MaternMedianRangeLog[0], -51.320168f);
  EXPECT_FLOAT_EQ(MaternMedianRangeLog[321], 3.0233831f);
  EXPECT_FLOAT_EQ(MaternPracticalRangeLog[160], 1.3859248f);
  EXPECT_FLOAT_EQ(MaternPracticalRangeLog[0], -3.6896172f);
  EXPECT_FLOAT_EQ(MaternPracticalRangeLog[321], 3.7589893f);
  // The tables name the same root as the engine's own names.
  EXPECT_EQ(qe_ns::MaternScaleTables::HalfValue(), MaternMedianRangeLog);
  // Arrays decay to pointers here, so this compares addresses: the accessor must hand out the same
  // table, not an equal copy.
  EXPECT_EQ(qe_ns::MaternScaleTables::PracticalRange(), MaternPracticalRangeLog);
}

TEST(QuadraticTableLookup, KnownRatios) {
  // At a knot only that entry is read.
  EXPECT_EQ(qe_ns::QuadraticTableLookup(1.0f),
            qe_ns::ExpF(MaternPracticalRangeLog[160]) / qe_ns::ExpF(MaternMedianRangeLog[160]));
  // From the logs at entry 160: exp(1.3859248 - 0.2288484) = exp(1.1570764), about 3.1806.
  EXPECT_NEAR(qe_ns::QuadraticTableLookup(1.0f), 3.1806, 5e-5);
  // At 0.5 the model is exp(-s * x), so the factors are ln 20 and ln 2 and their ratio is about
  // 4.3219.
  EXPECT_NEAR(qe_ns::QuadraticTableLookup(0.5f), std::log(20.0) / std::log(2.0), 5e-4);
  EXPECT_NEAR(qe_ns::QuadraticTableLookup(2.0f), 2.6484, 5e-5);
  // For large nu the model nears a Gaussian in distance, so the ratio nears the square root, about
  // 2.079; the wide tolerance covers the remaining gap at 140.
  EXPECT_NEAR(qe_ns::QuadraticTableLookup(140.0f), std::sqrt(std::log(20.0) / std::log(2.0)),
              2e-2);
}

// Between the knots the quadratic follows the true ratio of the two roots.
TEST(QuadraticTableLookup, InterpolatesTheRatioOfTheRoots) {
  for (float nu : {0.01f, 0.07f, 0.3f, 0.77f, 1.3f, 3.3f, 9.0f, 60.0f}) {
    const long double truth = std::exp(qe_test::MaternLogRoot(nu, 0.05L) -
                                       qe_test::MaternLogRoot(nu, 0.5L));
    // Steepest at small nu, where the ratio is about 1e14.
    const double tolerance = nu < 0.05f ? 1e-4 : 1e-5;
    // The tolerance is multiplied by the true ratio and so is relative; an absolute one would mean
    // nothing across ratios from about 2 to 1e14.
    EXPECT_NEAR(qe_ns::QuadraticTableLookup(nu), static_cast<double>(truth), tolerance * truth)
        << nu;
  }
}

TEST(QuadraticTableLookup, ArgumentsOutsideTheTableAreClamped) {
  const float low = qe_ns::ExpF(MaternPracticalRangeLog[0]) / qe_ns::ExpF(MaternMedianRangeLog[0]);
  // The upper clamp lands on the entry before the last, not on the last one.
  const float high = qe_ns::ExpF(MaternPracticalRangeLog[kMaternTableSize - 2]) /
                     qe_ns::ExpF(MaternMedianRangeLog[kMaternTableSize - 2]);
  EXPECT_EQ(qe_ns::QuadraticTableLookup(1e-6f), low);
  // Zero still clamps to the low end, while a negative argument gives NaN.
  EXPECT_EQ(qe_ns::QuadraticTableLookup(0.0f), low);
  EXPECT_EQ(qe_ns::QuadraticTableLookup(std::exp(5.0f)), high);
  EXPECT_EQ(qe_ns::QuadraticTableLookup(1e30f), high);
  EXPECT_EQ(qe_ns::QuadraticTableLookup(std::numeric_limits<float>::infinity()), high);
  EXPECT_TRUE(std::isnan(qe_ns::QuadraticTableLookup(std::nanf(""))));
  EXPECT_TRUE(std::isnan(qe_ns::QuadraticTableLookup(-1.0f)));
}

TEST(MaternScaleFactor, KnownFactorsAndClamping) {
  // Close to ln 2 = 0.69314718, but pinned to the value that float interpolation gives.
  EXPECT_FLOAT_EQ(qe_ns::MaternScaleFactor(MaternMedianRangeLog, 0.5f), 0.69314778f);
  EXPECT_FLOAT_EQ(qe_ns::MaternScaleFactor(MaternPracticalRangeLog, 0.5f), 2.9957325f);
  EXPECT_EQ(qe_ns::MaternScaleFactor(MaternMedianRangeLog, 1.0f),
            qe_ns::ExpF(MaternMedianRangeLog[160]));
  EXPECT_EQ(qe_ns::MaternScaleFactor(MaternMedianRangeLog, 1e9f),
            qe_ns::ExpF(MaternMedianRangeLog[kMaternTableSize - 2]));
  EXPECT_EQ(qe_ns::MaternScaleFactor(MaternMedianRangeLog, 1e-9f),
            qe_ns::ExpF(MaternMedianRangeLog[0]));
  EXPECT_TRUE(std::isnan(qe_ns::MaternScaleFactor(MaternMedianRangeLog, std::nanf(""))));
}

}  // namespace
