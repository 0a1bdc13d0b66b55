// The host's points CSV reader: the forms it accepts, the values it reads
// (bit for bit those of strtod), and its refusals with the file and line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "point_csv.h"
#include "support/scratch_folder.h"

namespace {

// Binary mode writes the bytes as given, so "\r\n", NUL and byte order marks reach the reader
// unchanged on every platform. The stream closes when the function returns, which completes the
// file before the caller reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Compares the stored bytes, because == takes -0.0 for 0.0 and would miss a sign lost in the "-0"
// case.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PointCsv, AcceptedFormsAndRefusals) {
  qe_test::ScratchFolder folder("point-csv");
  const std::string path = folder.File("points.csv");
  struct Case {
    const char* name;
    std::string text;
    // When set, refusals name the columns longitude and latitude, and values such as a latitude of
    // 91 are refused.
    bool sphere;
    std::vector<host::MeasuredPoint> points;  // when accepted
    const char* message;                      // a part of the refusal, or null
  };
  const std::vector<Case> cases = {
      {"header and rows", "x,y,value\n1,2,3\n4.5,-6e2,0.25\n", false, {{1, 2, 3}, {4.5, -600, 0.25}}, nullptr},
      {"no header", "1,2,3\n", false, {{1, 2, 3}}, nullptr},
      {"Windows line ends", "x,y,value\r\n1,2,3\r\n4,5,6\r\n", false, {{1, 2, 3}, {4, 5, 6}}, nullptr},
      {"comments and blank lines", "# made by hand\n\n  \nx,y,value\n# a note\n1,2,3\n\t\n", false, {{1, 2, 3}},
       nullptr},
      {"spaces and tabs around numbers", " 1 ,\t2\t, 3 \n", false, {{1, 2, 3}}, nullptr},
      {"blanks after the header", "x,y,value\n 1 ,\t2\t, 3 \n4,5,6\r\n", false, {{1, 2, 3}, {4, 5, 6}}, nullptr},
      {"forms of numbers", "1,2,3\n.5,-0,1e-5\n7.,1E+2,-.25e1\n", false,
       {{1, 2, 3}, {0.5, -0.0, 1e-5}, {7, 100, -2.5}}, nullptr},
      {"a comment after a row", "1,2,3\n#4,5,6\n", false, {{1, 2, 3}}, nullptr},
      {"a byte order mark", "\xEF\xBB\xBFx,y,value\n1,2,3\n", false, {{1, 2, 3}}, nullptr},
      {"no end on the last line", "1,2,3\n4,5,6", false, {{1, 2, 3}, {4, 5, 6}}, nullptr},
      {"plus signs", "+1,+2.5,+3e1\n", false, {{1, 2.5, 30}}, nullptr},
      {"an empty file", "", false, {}, nullptr},
      {"a header alone", "x,y,value\n", false, {}, nullptr},
      {"a longitude a turn away", "-360,90,1\n360,-90,2\n", true, {{-360, 90, 1}, {360, -90, 2}}, nullptr},
      {"a second header", "x,y,value\na,b,c\n", false, {}, "points.csv:2: the x 'a' is not a number"},
      {"a header with a number", "x,2,value\n", false, {}, "points.csv:1: the x 'x' is not a number"},
      {"two values", "1,2,3\n\n4,5\n", false, {}, "points.csv:3: expected 3 values (x,y,value), found 2 in '4,5'"},
      {"four values, trimmed", "1,2,3\n 4,5,6,7 \r\n", false, {},
       "points.csv:2: expected 3 values (x,y,value), found 4 in '4,5,6,7'"},
      {"names on the sphere", "1,2\n", true, {}, "expected 3 values (longitude,latitude,value), found 2"},
      {"a trailing comma", "1,2,3\n1,2,3,\n", false, {}, "points.csv:2: expected 3 values (x,y,value), found 4 in '1,2,3,'"},
      {"an exponent without digits", "1,2,3\n1e,2,3\n", false, {}, "points.csv:2: the x '1e' is not a number"},
      {"a note after a number", "1,2,3\n1,2,3 # m\n", false, {}, "points.csv:2: the value '3 # m' is not a number"},
      {"trailing text", "1,2,3\n4,5,6kg\n", false, {}, "points.csv:2: the value '6kg' is not a number"},
      {"two line ends of Windows", "1,2,3\r\r\n", false, {}, "points.csv:1: the value '3\r' is not a number"},
      {"a space inside a number", "1,2 5,3\n", false, {}, "points.csv:1: the y '2 5' is not a number"},
      {"an empty field", "1,,3\n", false, {}, "points.csv:1: the y '' is not a number"},
      {"a sign alone", "1,+,3\n", false, {}, "points.csv:1: the y '+' is not a number"},
      {"infinity", "1,2,3\n1,inf,3\n", false, {}, "points.csv:2: the y 'inf' is not a finite number"},
      {"not a number", "nan,2,3\n", false, {}, "points.csv:1: the x 'nan' is not a finite number"},
      {"overflow", "1,2,1e400\n", false, {}, "points.csv:1: the value '1e400' is not a number"},
      {"beyond the pole", "10,20,3\n10,91,3\n", true, {}, "points.csv:2: the latitude 91 lies beyond a pole"},
      {"beyond a turn", "-360.5,0,3\n", true, {},
       "points.csv:1: the longitude -360.5 lies outside -360 to 360 degrees"},
      {"a byte order mark of UTF-16", std::string("\xFF\xFEx\0,\0", 6), false, {},
       "points.csv is UTF-16 text (little-endian); save it as UTF-8 or ASCII text"},
      {"UTF-16 big-endian without a mark", std::string("\0" "1\0,\0" "2\0,\0" "3\0\n", 12), false, {},
       "is UTF-16 text (big-endian)"},
  };
  for (const Case& c : cases) {
    WriteText(path, c.text);
    // Starts with a stale row, so the two cases that accept no rows also check that the reader
    // replaces the old content and doesn't append to it.
    std::vector<host::MeasuredPoint> points = {{9, 9, 9}};
    std::string error;
    const bool ok = host::ReadPointsCsv(path, c.sphere, points, error);
    if (c.message != nullptr) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
      // The full path must open the message. The expected parts start at "points.csv" at the
      // earliest, because the scratch folder before it varies.
      EXPECT_EQ(error.find(path), 0u) << c.name << ": " << error;
      continue;
    }
    // Both checks are fatal because the loop below indexes the two lists together and would run
    // past the end of the shorter one.
    ASSERT_TRUE(ok) << c.name << ": " << error;
    ASSERT_EQ(points.size(), c.points.size()) << c.name;
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_TRUE(SameBits(points[i].x, c.points[i].x) && SameBits(points[i].y, c.points[i].y) &&
                  SameBits(points[i].value, c.points[i].value))
          << c.name << " row " << i;
    }
  }
  std::string error;
  std::vector<host::MeasuredPoint> points;
  // Only the beginning is compared, since the reason after the last colon depends on the system.
  EXPECT_FALSE(host::ReadPointsCsv(folder.File("absent.csv"), false, points, error));
  EXPECT_EQ(error.find("cannot open the points file " + folder.File("absent.csv") + ": "), 0u) << error;
}

// Rows of every length across the reader's buffer boundaries, and a comment
// longer than its buffer: every value equals strtod's, bit for bit, and the
// refusal after them names the right line.
TEST(PointCsv, LongFilesReadAsStrtodReadsThem) {
  qe_test::ScratchFolder folder("point-csv-long");
  const std::string path = folder.File("points.csv");
  // The fixed seed gives a repeatable sequence of random bits on every run.
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::string text = "x,y,value\r\n# " + std::string(3 << 20, 'c') + "\n";
  std::vector<std::string> written;
  const char* formats[] = {"%.17g", "%.3f", "%.9e"};
  for (int row = 0; row < 120000; ++row) {
    std::string line;
    for (int i = 0; i < 3; ++i) {
      char number[64];
      // The remainder is cast before the subtraction because random() is unsigned: a remainder of
      // 5 must give -15, not a huge wrapped value. The exponents run from -20 to 19.
      const double v = unit(random) * std::pow(10.0, static_cast<int>(random() % 40) - 20);
      // "%.3f" and "%.9e" round v, so v itself is no valid expectation. The printed text is kept
      // and converted again later.
      std::snprintf(number, sizeof number, formats[random() % 3], v);
      written.push_back(number);
      // Zero to two blanks before each number vary the line lengths further, so the places where a
      // buffer may cut a row keep shifting.
      line += std::string(random() % 3, ' ') + number + (i < 2 ? "," : "");
    }
    text += line + (row % 7 == 0 ? "\r\n" : "\n");
  }
  WriteText(path, text);
  std::vector<host::MeasuredPoint> points;
  std::string error;
  ASSERT_TRUE(host::ReadPointsCsv(path, false, points, error)) << error;
  // written is flat, three texts to a row, so value k of row i is at 3 * i + k. The sizes must
  // agree before that index is used.
  ASSERT_EQ(points.size() * 3, written.size());
  // Counts the differences and checks once, so a systematic error gives one failure instead of up
  // to 360000.
  size_t mismatches = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const double read[3] = {points[i].x, points[i].y, points[i].value};
    for (size_t k = 0; k < 3; ++k) mismatches += !SameBits(read[k], std::strtod(written[3 * i + k].c_str(), nullptr));
  }
  EXPECT_EQ(mismatches, 0u);

  WriteText(path, text + "1,2\n");
  EXPECT_FALSE(host::ReadPointsCsv(path, false, points, error));
  EXPECT_NE(error.find("points.csv:120003: expected 3 values"), std::string::npos) << error;
}

}  // namespace
