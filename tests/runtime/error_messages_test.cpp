/*
 * Tests the texts shown to users: messages for result codes, the string table behind them, and
 * numbers formatted as text. The message functions cut a text to fit and return the length
 * written, while the number formatter returns the length needed even when the buffer is too short.
 * Buffers are filled with '#' beforehand, so a missing terminator or a write past the end becomes
 * visible. The locale test runs in a child process, because the decimal point is a setting of the
 * whole process.
 */
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qeengine/error_messages.h"
#include "resources/string_table.h"
#include "runtime/error_messages.h"
#include "support/child_process.h"

namespace {

// The text is compared whole, so line breaks and a missing or final full stop count as well.
struct CodeText {
  int code;
  const wchar_t* text;
};

// Every code with a message of its own and the exact text the host shows.
const CodeText kCodeTexts[] = {
      {0, L"Internal message"},
      {1, L"Unspecified error."},
      {2, L"Not enough memory."},
      {3, L"Result of an internal calculation is out of range."},
      {4, L"Covariance matrix is not positive definite\nand consequently the semivariogram model is unstable."},
      {5, L"Not enough memory (neighbors)."},
      {6, L"Not enough neighbors. The distance or number of features is too small to compute results."},
      {7, L"Weight parameter is too small."},
      {8, L"Input value is out of range."},
      {10, L"Source datasets have problems."},
      {21, L"Wrong number of datasets."},
      {22, L"A valid semivariogram model could not be calculated."},
      {23, L"Incorrect parameters."},
      {24, L"A valid semivariogram model could not be calculated.\nDataset has data in coincident locations and the semivariogram model has a nugget of zero."},
      {25, L"Calculations cancelled by user."},
      {26, L"Lag size or number of lags is incorrect."},
      {33, L"At least one data value is less than or equal to 0."},
      {34, L"Specified Sill matrix is not positive definite in the semivariogram model."},
      {35, L"Nugget must be greater than measurement error."},
      {36, L"Problem with data transformation."},
      {37, L"Inside barrier."},
      {39, L"Not enough data to compute method."},
      {40, L"Data are distributed along a straight line and cannot be processed."},
      {41, L"At least one data value is less than 0 or greater than 1."},
      {42, L"Problem with Normal Score transformation. Some data have declustering weights equal to zero.\nPossible solutions: a) use Gaussian Kernels. \nb) change the clipping outline, or use Cell Declustering."},
      {43, L"Measurement error for data with coincident samples should not be equal to zero."},
      {44, L"Valid semivariogram model could not be calculated\nVariance of data is close to zero."},
      {45, L"Variance of data is zero."},
      {46, L"Large condition number."},
      {47, L"No optimum parameters can be found for this dataset."},
      {48, L"RBF does not support the INCLUDE_ALL method of handling of coincident samples."},
      {50, L"Zero Semivariogram/Covariance model cannot be used."},
      {51, L"Specified conditioning measurement error is negative."},
      {53, L"Spatial extents of two or more input datasets do not overlap."},
      {54, L"Cross-Validation was not possible for more than 10% of the data used for semi-variogram/covariance modeling."},
      {55, L"Model requires trend estimation at all measurement locations."},
      {56, L"Problem with trend removal."},
      {57, L"Additive barrier cannot have values less than 1."},
      {59, L"Prediction Standard Error surface is not supported for polynomial of order zero."},
      {60, L"Rate (binomial) data are not specified correctly. Values in the population field must be positive, and values in the count field must be between zero and the population value."},
      {61, L"Event (Overdispersed Poisson) data are not specified correctly. Values in the time field must be positive, and values in the count field must be either positive or zero."},
      {63, L"Dasymetric raster cannot have values less than 0."},
      {64, L"One of the polygons does not contain a non-zero cell of the dasymetric raster."},
      {65, L"Grid cell size is too small."},
      {66, L"The software cannot differentiate at least two of the polygons."},
      {68, L"The weight field cannot contain negative values."},
      {69, L"The variance of the input data is too small to be calculated."},
      {70, L"Cokriging fields cannot be the same."},
      {72, L"Lognormal, Gamma, and Log Empirical base distributions require that all data values be greater than zero."},
      {73, L"The semivariogram cannot be calculated for one or more subsets."},
      {201, L"Problem detected in internal math function."},
      {202, L"Source dataset has improper geographic coordinates."},
      {205, L"At least one subset extends further than %s. Reliable predictions cannot be calculated."},
      {206, L"At least one subset is composed of data on a line or very close to a line."},
      {208, L"Neighborhood radius is out of range %s."},
      {209, L"Empirical Bayesian Kriging does not support the input of rasters that are in geographic coordinates."},
      {10001, L"Spatial Condition Number map is not supported for global polynomial method"},
      {10002, L"Spatial Condition Number Threshold is not supported for order of polynomial equal zero or larger than three"},
      {10003, L"Spatial Condition Number map and Prediction Standard Error map are not supported without Use Spatial Condition Number Threshold"},
      {10004, L"Spatial Condition Number map and Prediction Standard Error map are not supported for order of polynomial equal zero or larger than three"},
      {10006, L"Prediction Standard Error map cannot be calculated for Inverse Distance Weighting kernel"},
};

std::wstring Message(int code, int length = 512) {
  std::wstring buffer(static_cast<size_t>(length), L'#');
  // The returned length excludes the terminator, so it is also the index where the terminator must
  // stand. The helper needs a length of at least 2: below that the buffer is left alone and the
  // check on the next line fails.
  const int n = FillGSErrorString(code, buffer.data(), length);
  EXPECT_EQ(buffer[static_cast<size_t>(n)], L'\0') << code;
  return buffer.substr(0, static_cast<size_t>(n));
}

TEST(FillGSErrorString, EveryCodeOfTheTableGivesItsExactMessage) {
  // The count appears here and again for the library's table, so a new message needs a new row
  // above and both numbers raised.
  ASSERT_EQ(std::size(kCodeTexts), 61u);
  size_t count = 0;
  const qe_ns::ResultCodeMessage* table = qe_ns::ResultCodeMessages(&count);
  ASSERT_EQ(count, 61u);
  for (size_t i = 0; i < count; ++i) {
    // The rows are compared by position, so the list above must follow the table's order.
    EXPECT_EQ(table[i].code, kCodeTexts[i].code) << "table order at " << i;
  }
  for (const CodeText& c : kCodeTexts) {
    const std::wstring text = Message(c.code);
    // Codes 205 and 208 contain %s, and it is expected back unchanged: this function does not fill
    // in the placeholder.
    EXPECT_EQ(text, c.text) << "code " << c.code;
    // The temporary string lives until the end of the full expression, so its buffer is valid
    // during the call. Blanks instead of '#' also show that the result doesn't depend on what the
    // buffer held.
    EXPECT_EQ(FillGSErrorString(c.code, std::wstring(512, L' ').data(), 512),
              static_cast<int>(std::wcslen(c.text)));
  }
}

TEST(FillGSErrorString, CodesWithoutMessageUseTheUnknownErrorFormat) {
  struct Case {
    int code;
    int length;
    const wchar_t* text;
    int result;
  };
  // The length counts the terminator: with 10, nine characters of the text fit and 9 is returned,
  // not the full 17. Codes 9, 29 and 207 are gaps inside the numbered range and must be handled
  // like any unknown code.
  const Case cases[] = {
      {25, 256, L"Calculations cancelled by user.", 31},
      {109, 256, L"109 Unknown Error", 17},
      {109, 10, L"109 Unkno", 9},
      {109, 2, L"1", 1},
      {10005, 256, L"10005 Unknown Error", 19},
      {9, 256, L"9 Unknown Error", 15},
      {29, 256, L"29 Unknown Error", 16},
      {-3, 256, L"-3 Unknown Error", 16},
      {207, 256, L"207 Unknown Error", 17},
      {25, 6, L"Calcu", 5},
  };
  for (const Case& c : cases) {
    // Four extra characters lie past the length given to the function and act as a guard.
    std::wstring buffer(static_cast<size_t>(c.length) + 4, L'#');
    EXPECT_EQ(FillGSErrorString(c.code, buffer.data(), c.length), c.result) << c.code << "/" << c.length;
    // Building the string from c_str() stops at the first terminator, so the '#' filling after it
    // is not compared.
    EXPECT_EQ(std::wstring(buffer.c_str()), c.text) << c.code << "/" << c.length;
    // Nothing beyond the given length is touched.
    EXPECT_EQ(buffer[static_cast<size_t>(c.length)], L'#');
  }
}

TEST(FillGSErrorString, BufferShorterThanTwoIsLeftAlone) {
  wchar_t buffer[2] = {L'#', L'#'};
  // A length of 1 has room for a terminator only, and even that is not written.
  EXPECT_EQ(FillGSErrorString(109, buffer, 1), 0);
  EXPECT_EQ(FillGSErrorString(25, buffer, 0), 0);
  EXPECT_EQ(FillGSErrorString(25, buffer, -5), 0);
  EXPECT_EQ(FillGSErrorString(25, nullptr, 100), 0);
  EXPECT_EQ(buffer[0], L'#');
}

TEST(StringTable, IsSortedAndHoldsEveryMessageAndCaption) {
  size_t count = 0;
  const qe_resources::StringResource* table = qe_resources::StringTable(&count);
  // The strict comparison rules out duplicate identifiers as well as wrong order.
  for (size_t i = 1; i < count; ++i) EXPECT_LT(table[i - 1].id, table[i].id);
  for (size_t i = 0; i < count; ++i) EXPECT_FALSE(table[i].text.empty()) << table[i].id;
  // Captions and cell texts of the cross-validation table: 1201 to 1307 are
  // all in use.
  for (uint32_t id = 1201; id <= 1307; ++id) EXPECT_FALSE(qe_resources::FindString(id).empty()) << id;
  // This is the format behind the unknown-code texts; %i takes the code, minus sign included.
  EXPECT_EQ(qe_resources::FindString(1283), L"%i Unknown Error");
  EXPECT_EQ(qe_resources::FindString(1282), L"Source ID");
  EXPECT_EQ(qe_resources::FindString(1279), L"Std. Residual");
  EXPECT_EQ(qe_resources::FindString(1248), L"Global Geary's C Index P-Value");
  EXPECT_EQ(qe_resources::FindString(1303), L"Neighborhood too large");
  // An identifier that is not in the table gives an empty text, not an error, so callers have to
  // test for it.
  EXPECT_TRUE(qe_resources::FindString(2202).empty());
  EXPECT_TRUE(qe_resources::FindString(0).empty());
}

TEST(GetNANString, CopiesTheTextCutToTheBuffer) {
  wchar_t buffer[32];
  EXPECT_EQ(GetNANString(buffer, 32), 12);
  EXPECT_STREQ(buffer, L"Not a Number");
  // Four elements hold three characters and the terminator, and the result is the shortened
  // length.
  EXPECT_EQ(GetNANString(buffer, 4), 3);
  EXPECT_STREQ(buffer, L"Not");
  // With no room at all nothing can be written, not even a terminator.
  EXPECT_EQ(GetNANString(buffer, 0), 0);
}

std::wstring Format(double value, int digits, int threshold) {
  wchar_t buffer[64];
  std::wmemset(buffer, L'#', 64);
  const unsigned n = _dtoa_s(buffer, 64, value, digits, threshold);
  EXPECT_EQ(n, std::wcslen(buffer));
  // A null buffer of size zero is the way to measure: it must return the same length as the real
  // call, so a caller can ask first and allocate one more for the terminator.
  EXPECT_EQ(_dtoa_s(nullptr, 0, value, digits, threshold), n);
  return buffer;
}

TEST(Dtoa, FormatsWithSignificantDigitsAndExponentThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int digits;
    int threshold;
    // The threshold is compared with the decimal exponent. 99999 has exponent 4 and stays plain at
    // threshold 5, while 123456 has exponent 5 and is written with an exponent.
    const wchar_t* text;
  };
  // Rounding comes before the choice of form: 99999.5 at five digits becomes 100000, whose
  // exponent 5 reaches the threshold, hence 1e5. An exponent of zero is not written even at
  // threshold 0, so 3 stays 3 while 30 becomes 3e1. Zero digits give 0, a negative number of
  // digits gives the not-a-number text, and negative zero loses its sign.
  const Case cases[] = {
      {-0.5, 6, 5, L"-0.5"},
      {0.0, 6, 5, L"0"},
      {-0.0, 6, 5, L"0"},
      {2.0, 6, 5, L"2"},
      {1.5e-7, 6, 5, L"1.5e-7"},
      {123456.0, 6, 5, L"1.23456e5"},
      {123456.0, 3, 5, L"1.23e5"},
      {0.00123, 6, 5, L"0.00123"},
      {1230.0, 6, 5, L"1230"},
      {12.5, 6, 5, L"12.5"},
      {100.0, 6, 5, L"100"},
      {99999.0, 6, 5, L"99999"},
      {99999.5, 5, 5, L"1e5"},
      {2.0 / 3.0, 4, 5, L"0.6667"},
      {-1234.5678, 20, 10, L"-1234.5678"},  // digits capped at 15
      {0.1, 17, 5, L"0.1"},
      {5.0, 0, 5, L"0"},
      {3.0, 1, 0, L"3"},
      {30.0, 1, 0, L"3e1"},
      {-2.5e-300, 6, 5, L"-2.5e-300"},
      {1.7976931348623157e308, 15, 5, L"1.79769313486232e308"},
      {nan, 6, 5, L"Not a Number"},
      {inf, 6, 5, L"Not a Number"},
      {-inf, 6, 5, L"Not a Number"},
      {1.0, -1, 5, L"Not a Number"},
  };
  for (const Case& c : cases) {
    // Format also checks the returned length and the measuring call, so each row tests those too.
    EXPECT_EQ(Format(c.value, c.digits, c.threshold), c.text)
        << c.value << " digits " << c.digits << " threshold " << c.threshold;
  }
}

TEST(Dtoa, ShortBuffersAreTerminatedAndMeasured) {
  wchar_t buffer[8];
  std::wmemset(buffer, L'#', 8);
  // "1.23456e5" needs 10 characters with its terminator.
  EXPECT_EQ(_dtoa_s(buffer, 8, 123456.0, 6, 5), 9u);
  EXPECT_EQ(buffer[0], L'\0');
  // The not-a-number text is cut and terminated.
  EXPECT_EQ(_dtoa_s(buffer, 4, std::numeric_limits<double>::quiet_NaN(), 6, 5), 12u);
  EXPECT_STREQ(buffer, L"Not");
}

TEST(Dtoa, TextOf32CharactersOrMoreLeavesTheBufferUntouched) {
  wchar_t buffer[32];
  std::wmemset(buffer, L'#', 32);
  // 15 digits, a sign, a point, 0. and 14 zeros: "-0.00000000000000123456789012345" is 32 long.
  const double tiny = -1.23456789012345e-15;
  // The threshold of 17 keeps the exponent of -15 in plain notation, which makes the text this
  // long: 1 + 2 + 14 + 15 = 32 characters, leaving no room for a terminator in 32 elements.
  ASSERT_EQ(_dtoa_s(nullptr, 0, tiny, 15, 17), 32u);
  // This form takes no buffer size, so a text that can't fit 32 elements with its terminator is
  // dropped whole. A caller that doesn't set the buffer first would then read its old contents.
  dtoa(buffer, tiny, 15, 17);
  for (wchar_t c : buffer) EXPECT_EQ(c, L'#');
  // A shorter text fits.
  dtoa(buffer, tiny, 15, 5);
  EXPECT_STREQ(buffer, L"-1.23456789012345e-15");
}

// A minimal locale whose only difference from "C" is a comma decimal point,
// compiled into a scratch folder with localedef.
TEST(Dtoa, UsesTheDecimalPointOfTheCurrentLocale) {
  const char* localedef = "/usr/bin/localedef";
  if (::access(localedef, X_OK) != 0) GTEST_SKIP() << "localedef is not installed";
  // The process number in the name keeps test runs at the same time from sharing a folder.
  const std::string folder =
      std::string(QE_TEST_BINARY_DIR) + "/scratch-locale-" + std::to_string(::getpid());
  // The folder is removed first because process numbers are reused and an old one could still hold
  // files.
  ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()), 0);
  // The unnamed stream is destroyed at the end of this statement, which closes the file before
  // localedef reads it.
  std::ofstream(folder + "/comma.src")
      << "comment_char %\nescape_char /\nLC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
         "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  const auto made = qe_test::RunCommand(
      localedef, {"-c", "-i", folder + "/comma.src", "-f", "ANSI_X3.4-1968", folder + "/qe_comma"});
  // An exit code of 1 is accepted because localedef uses it when it gave warnings but still wrote
  // the locale.
  if (made.exit_code != 0 && made.exit_code != 1) GTEST_SKIP() << "localedef failed: " << made.output;
  // The environment variable and the locale are changed in the child only, so the other tests keep
  // their decimal point. Each step returns its own code, as the exit code is all the parent
  // compares.
  const int code = qe_test::RunInChildProcess([&] {
    ::setenv("LOCPATH", folder.c_str(), 1);
    // LOCPATH must be set before this call, which is when the C library looks for the locale. The
    // value 50 is kept apart from the failure codes 1 and 2, so that an unusable locale skips the
    // test instead of failing it.
    if (std::setlocale(LC_NUMERIC, "qe_comma") == nullptr) return 50;
    wchar_t buffer[32];
    _dtoa_s(buffer, 32, 12.5, 6, 5);
    if (std::wstring(buffer) != L"12,5") return 1;
    _dtoa_s(buffer, 32, 1.5e-7, 6, 5);
    // The exponent form is checked separately, so that the comma is confirmed in both notations.
    if (std::wstring(buffer) != L"1,5e-7") return 2;
    return 0;
  });
  if (code == 50) GTEST_SKIP() << "the compiled locale could not be selected";
  EXPECT_EQ(code, 0);
}

}  // namespace
