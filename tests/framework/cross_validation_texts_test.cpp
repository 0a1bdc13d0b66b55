/*
 * Checks the display texts, number formatting and row ordering behind cross-validation output.
 * Tables pin ids to their wording, the formatter is held against known values and a printf and
 * strtod search, then run again under a comma-decimal locale, and the row order is sorted over
 * several blocks, copied and cleared. The tests share no mutable state, so their order does not
 * matter.
 */
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/comma_locale.h"
#include "framework/cross_validation_row_order.h"
#include "framework/cross_validation_vocabulary.h"
#include "framework/shortest_double_text.h"
#include "platform/user_services.h"
#include "runtime/resource_instance.h"

namespace {

std::wstring Caption(uint32_t id) {
  return std::wstring(qe_platform::LoadStringView(qe_ns::ResourceInstance(), id));
}

TEST(CrossValidationVocabulary, ColumnsNumbersAndStatusesHaveTheirTexts) {
  struct Column {
    int id;
    const wchar_t* short_name;
    const wchar_t* caption;
  };
  // Empty texts assert that a lookup yields nothing: 20 has a short name but no caption, while 1,
  // 66, 74, -1 and 75 have neither.
  const Column columns[] = {
      {0, L"Source_ID", L"Source ID"}, {20, L"Longitude", L""}, {26, L"Included", L"Included"},
      {29, L"Z", L"Z"}, {36, L"Expl", L"Explanatory variables"}, {43, L"Predicted", L"Predicted"},
      {45, L"Prediction", L"Indicator Prediction"}, {48, L"Quantile", L"Quantile Estimate"},
      {55, L"Stdd_Error", L"Standardized Error"}, {59, L"_", L"DimLesError"}, {62, L"NormValue", L"Normal Value"},
      {65, L"P_Value", L"P-Value"}, {1, L"", L""}, {66, L"", L""}, {74, L"", L""}, {-1, L"", L""}, {75, L"", L""},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(qe_ns::ColumnShortName(c.id), c.short_name);
    const uint32_t caption = qe_ns::ColumnCaptionId(c.id);
    // Caption id 0 means no caption, so it becomes an empty string without a resource lookup.
    EXPECT_EQ(caption == 0 ? std::wstring() : Caption(caption), c.caption);
  }
  EXPECT_STREQ(qe_ns::NumberShortName(6), L"RootMeanSquareStandardized");
  EXPECT_EQ(Caption(qe_ns::NumberCaptionId(6)), L"Root-Mean-Square Standardized");
  EXPECT_EQ(Caption(qe_ns::NumberCaptionId(14)), L"Global Geary's C Index P-Value");
  EXPECT_STREQ(qe_ns::NumberShortName(15), L"");
  EXPECT_EQ(qe_ns::NumberCaptionId(31), 0u);

  const std::pair<uint32_t, const wchar_t*> statuses[] = {
      {0, L"Yes"}, {3, L"Overfilling"}, {6, L"Not enough neighbors"}, {7, L"Unstable estimation"},
      {10, L"Unstable estimation"}, {36, L"Problem with data transformation"}, {37, L"Barrier too complex"},
      {39, L"Not enough data"}, {46, L"Large condition number"}, {202, L"Invalid coordinates"},
      {207, L"Neighborhood too large"},
  };
  for (const auto& [code, text] : statuses) EXPECT_EQ(Caption(qe_ns::StatusCaptionId(code)), text) << code;
  for (uint32_t code : {1u, 2u, 25u, 255u}) EXPECT_EQ(qe_ns::StatusCaptionId(code), 0u);
}

TEST(ShortestRoundTripText, KnownValues) {
  // The layout follows %g: 123456789 needs nine digits and its exponent 8 is smaller, so it stays
  // fixed, while 1e22 needs one digit and gets an exponent. Infinity shares the NaN text.
  const std::pair<double, const wchar_t*> cases[] = {
      {0.1, L"0.1"},
      {1.0 / 3.0, L"0.3333333333333333"},
      {1e22, L"1e+22"},
      {std::numeric_limits<double>::quiet_NaN(), L"NaN"},
      {std::numeric_limits<double>::infinity(), L"NaN"},
      {0.0, L"0"},
      {-2.5, L"-2.5"},
      {123456789.0, L"123456789"},
      {1e-5, L"1e-05"},
      {0.30000000000000004, L"0.30000000000000004"},
      {5e-324, L"5e-324"},
      {1.7976931348623157e308, L"1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(qe_ns::ShortestRoundTripText(value), text) << value;
}

TEST(ShortestRoundTripText, IsTheShortestPrintfTextThatReadsBack) {
  std::mt19937_64 gen(20240611);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 4000; ++i) {
    double value;
    const uint64_t b = bits(gen);
    std::memcpy(&value, &b, sizeof(value));
    if (!std::isfinite(value)) continue;
    // Even rounds use a short binary fraction instead of raw bits. As 40 divides 100000, both
    // remainders are linked: b % 100000 = 5 gives 5 / 32 = 0.15625.
    if (i % 2 == 0) value = std::ldexp(static_cast<double>(b % 100000), -static_cast<int>(b % 40));
    // The oracle: printf in the "C" locale of this process.
    char text[64];
    int precision = 1;
    // Rising precision makes the first text that reads back the shortest. Seventeen significant
    // digits suffice for a finite double, so the loop ends through the break.
    for (; precision <= 17; ++precision) {
      std::snprintf(text, sizeof(text), "%.*g", precision, value);
      if (std::strtod(text, nullptr) == value) break;
    }
    const std::string want(text);
    ASSERT_EQ(qe_ns::ShortestRoundTripText(value), std::wstring(want.begin(), want.end())) << want;
  }
}

TEST(ShortestRoundTripText, IgnoresACommaDecimalLocale) {
  std::string why;
  const int code = qe_test::RunUnderCommaLocale(
      [] {
        char probe[16];
        std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
        // Without this probe the later checks could pass under a point-decimal locale and prove
        // nothing. The distinct return codes tell which step failed.
        if (std::string(probe) != "0,5") return 1;  // the locale is really active
        if (qe_ns::ShortestRoundTripText(0.1) != L"0.1") return 2;
        if (qe_ns::ShortestRoundTripText(1.0 / 3.0) != L"0.3333333333333333") return 3;
        if (qe_ns::ShortestRoundTripText(1e22) != L"1e+22") return 4;
        if (qe_ns::ShortestRoundTripText(-12.25) != L"-12.25") return 5;
        return 0;
      },
      &why);
  if (code == qe_test::kCommaLocaleUnavailable) GTEST_SKIP() << why;
  EXPECT_EQ(code, 0);
}

TEST(CrossValidationRowOrder, SortsAcrossBlocksAndCopiesDeeply) {
  const uint32_t count = 3 * qe_ns::CrossValidationRowOrder::kBlockEntries + 17;
  // Descending by row / 3, ties by row.
  auto before = [](uint32_t a, uint32_t b) { return a / 3 != b / 3 ? a / 3 > b / 3 : a < b; };
  qe_ns::CrossValidationRowOrder order;
  EXPECT_TRUE(order.Empty());
  ASSERT_TRUE(order.BuildSorted(count, before));
  ASSERT_EQ(order.Length(), count);
  for (uint32_t p = 1; p < count; ++p) ASSERT_TRUE(before(order[p - 1], order[p])) << p;
  // The 17 makes count 3m + 2, so the top group holds just rows 3m and 3m + 1, and the smaller
  // one, count - 2, comes first.
  EXPECT_EQ(order[0], count - 2);
  qe_ns::CrossValidationRowOrder copy(order);
  // The source is cleared before the copy is read, which would expose blocks shared between them.
  order.Clear();
  EXPECT_TRUE(order.Empty());
  ASSERT_EQ(copy.Length(), count);
  EXPECT_EQ(copy[count - 1], 2u);
  for (uint32_t p = 1; p < count; ++p) ASSERT_TRUE(before(copy[p - 1], copy[p])) << p;
}

}  // namespace
