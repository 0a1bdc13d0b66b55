// The CSV reader's number reading: for every text the same double, the same
// end and the same error as std::from_chars, bit for bit.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decimal_number.h"

namespace {

// An empty string when both readings agree, else what differs.
std::string Compare(const std::string& text) {
  // Untouched on an error: both start from the same signalling pattern.
  const uint64_t sentinel = 0x7FF4DEAD0000BEEFull;
  double ours, theirs;
  std::memcpy(&ours, &sentinel, sizeof ours);
  std::memcpy(&theirs, &sentinel, sizeof theirs);
  const char* first = text.data();
  const char* last = first + text.size();
  const auto a = host::ReadDecimal(first, last, ours);
  const auto b = std::from_chars(first, last, theirs);
  if (a.ptr == b.ptr && a.ec == b.ec && std::memcmp(&ours, &theirs, sizeof ours) == 0) return {};
  char detail[160];
  std::snprintf(detail, sizeof detail, "'%s': %.17g ends %td (%d), from_chars %.17g ends %td (%d)", text.c_str(), ours,
                a.ptr - first, static_cast<int>(a.ec), theirs, b.ptr - first, static_cast<int>(b.ec));
  return detail;
}

TEST(DecimalNumber, FormsReadAsFromChars) {
  const char* forms[] = {
      // signs, points and exponents
      "0", "-0", "1", "-1", "+1", "--1", "-", ".", "-.", "0.5", ".5", "5.", "-.5", "-5.", "1e5", "1E+05", "1e-5",
      "-1.25e-3", "1.e5", ".5e1", "1e", "1e+", "1e-", "1E-x", "1ex", "e5", "-e5", ".e5",
      // what ends a number
      "1,2", "1 ", "1.5.3", "12x", "0x10", "1_000", "7\r", "3#", "1e5e5", "1.5e+3.2",
      // leading zeros, long digit strings (19 digits fit, 20 go to from_chars)
      "00000000000000000001", "0000000000000000000.1", "0.0000000000000000001", "1234567890123456789",
      "12345678901234567890", "9999999999999999999", "18446744073709551615", "18446744073709551616",
      "123.45678901234567", "0.12345678901234567", "1234567890123456789e-10", "0.000000000000000000000000000001",
      "3.14159265358979323846264338327950288",
      // exact ties and their neighbours: 2^53 + 1 and 2^53 + 3 lie halfway
      "9007199254740992", "9007199254740993", "9007199254740994", "9007199254740995", "90071992547409935e-1",
      "4503599627370496.5", "4503599627370497.5",
      // the ends of the range kept here, and past it
      "1e128", "1e-128", "1e129", "1e-129", "9.999999999999999999e128", "1e300", "1e308", "1.7976931348623157e308",
      "1.7976931348623159e308", "1e309", "1e400", "-1e400", "2.2250738585072014e-308", "2.2250738585072011e-308",
      "4.9e-324", "2.4e-324", "1e-400", "0e999", "-0e-999", "0e99999999999999999999", "1e99999999999999999999",
      "1e-99999999999999999999",
      // not numbers (the reader refuses the non-finite ones itself)
      "inf", "-inf", "infinity", "INF", "nan", "-nan", "nan(123)", "NaN", "i", "n", "", " 1", "\t1", "+",
      // digits around every word boundary, with and without an end byte
      "12345678", "123456789", "1234567.8", "12345678.9", "1234567890123456.", "1.234567890123456", "12345678,",
      "1234567,8", "0.00000001", "100000000000000000", "1000000000000000000e-18"};
  for (const char* form : forms) EXPECT_EQ(Compare(form), "") << form;
}

// Random texts of every shape: printed doubles of all precisions and
// magnitudes, the host's own "%.17g" rows, digit strings with points,
// exponents and trailing bytes, and decimals right beside the middle between
// two doubles (the rounding's hard cases).
TEST(DecimalNumber, RandomTextsReadAsFromChars) {
  std::mt19937_64 random(27);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char endings[] = ",x9.e- \r";
  size_t mismatches = 0;
  std::string first_mismatch;
  char buffer[96];
  std::string text;
  for (int i = 0; i < 4000000; ++i) {
    text.clear();
    switch (i % 5) {
      case 0: {  // any bit pattern, any precision
        const uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        std::snprintf(buffer, sizeof buffer, "%.*g", static_cast<int>(random() % 21) + 1, v);
        text = buffer;
        break;
      }
      case 1: {  // data-like values, as the host writes them
        const double v = (unit(random) - 0.3) * std::pow(10.0, static_cast<int>(random() % 25) - 12);
        std::snprintf(buffer, sizeof buffer, i % 2 == 0 ? "%.17g" : "%.6f", v);
        text = buffer;
        break;
      }
      case 2: {  // digit strings of random shape
        if (random() % 3 == 0) text += '-';
        for (int k = static_cast<int>(random() % 14); k > 0; --k) text += static_cast<char>('0' + random() % 10);
        if (random() % 2 == 0) {
          text += '.';
          for (int k = static_cast<int>(random() % 18); k > 0; --k) text += static_cast<char>('0' + random() % 10);
        }
        if (random() % 3 == 0) {
          text += random() % 2 == 0 ? 'e' : 'E';
          const int sign = static_cast<int>(random() % 3);
          if (sign > 0) text += sign == 1 ? '-' : '+';
          for (int k = static_cast<int>(random() % 4); k > 0; --k) text += static_cast<char>('0' + random() % 10);
        }
        if (random() % 3 == 0) text += endings[random() % (sizeof endings - 1)];
        break;
      }
      case 3: {  // beside the middle of two neighbouring doubles
        const uint64_t bits = random() >> 2;  // positive, finite
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (v == 0) continue;
        const long double middle = (static_cast<long double>(v) + std::nextafter(v, INFINITY)) / 2;
        std::snprintf(buffer, sizeof buffer, "%.*Le", static_cast<int>(random() % 4) + 16, middle);
        text = buffer;
        // One unit up or down in the last digit, or the printed digits as they are.
        const size_t e = text.find('e');
        const int nudge = static_cast<int>(random() % 3);
        if (nudge > 0 && e != std::string::npos && text[e - 1] != (nudge == 1 ? '9' : '0')) {
          text[e - 1] = static_cast<char>(text[e - 1] + (nudge == 1 ? 1 : -1));
        }
        break;
      }
      default: {  // short integers and decimals with small exponents
        std::snprintf(buffer, sizeof buffer, "%llu%s%llue%d", static_cast<unsigned long long>(random() % 100000),
                      random() % 2 == 0 ? "." : "", static_cast<unsigned long long>(random() % 1000),
                      static_cast<int>(random() % 61) - 30);
        text = buffer;
        break;
      }
    }
    const std::string difference = Compare(text);
    if (!difference.empty() && mismatches++ == 0) first_mismatch = difference;
  }
  EXPECT_EQ(mismatches, 0u) << first_mismatch;
}

}  // namespace
