// The example host as a user runs it: its refusals of bad input (exit code
// and message), and whole runs whose printed cross-validation summary and
// written grid are checked against independent computations over the points
// of the file: brute-force inverse distance weighting, and the textbook
// ordinary kriging system solved in long double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/data_storage_3d.h"
#include "support/child_process.h"
#include "support/idw_reference.h"
#include "support/kriging_oracle.h"
#include "support/reference_covariance_components.h"
#include "support/scratch_folder.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

qe_test::CommandResult Host(const std::vector<std::string>& arguments) {
  return qe_test::RunCommand(kHost, arguments);
}

// Binary mode keeps the bytes as given: the line ends of PointsText are not changed on Windows,
// and the zero bytes of the UTF-16 cases get through because the string carries its length.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Seventeen significant digits bring a double back unchanged, subnormal ones included, so the host
// and the references work on the same numbers. The longest text, made of a sign, 17 digits, a
// point and an exponent such as e-308, takes 24 characters.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Points as the file holds them: (x, y) or (longitude, latitude), value.
struct FilePoint {
  double x, y, value;
};

// Planar points fill 500 by 300; points for the sphere fill longitudes -20 to 20 and latitudes -40
// to 30. Values stay between 40 and 61, so the tests can divide by weighted means of them. u and v
// are drawn in separate declarators, which fixes the order of the draws.
std::vector<FilePoint> RandomPoints(size_t n, bool sphere, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<FilePoint> out(n);
  for (FilePoint& p : out) {
    const double u = unit(rng), v = unit(rng);
    p.x = sphere ? -20.0 + 40.0 * u : 500.0 * u;
    p.y = sphere ? -40.0 + 70.0 * v : 300.0 * v;
    p.value = 50.0 + 10.0 * std::sin(5.0 * u) * std::cos(3.0 * v) + unit(rng);
  }
  return out;
}

// With a header and Windows line ends, a blank line and a comment, which the
// host must all pass over.
std::string PointsText(const std::vector<FilePoint>& points) {
  std::string text = "x,y,value\r\n\r\n# measured\r\n";
  // A row comes out as "1, 2,3": the blank after the first comma is part of what the host has to
  // accept.
  for (const FilePoint& p : points) text += Number(p.x) + ", " + Number(p.y) + "," + Number(p.value) + "\r\n";
  return text;
}

struct GridNode {
  double x, y, value;    // value NaN when the host wrote none
  double standardError;  // NaN when written empty or not at all
};

// The nodes of a grid file; header: its first line.
std::vector<GridNode> ReadGrid(const std::string& path, std::string* header = nullptr) {
  // The first line is taken off as the header in either case, and copied out when the caller
  // passes a pointer. The nodes keep the order of the file, which tests rely on when they look at
  // front() or compare two grids node by node.
  std::ifstream in(path);
  std::string line;
  std::vector<GridNode> nodes;
  std::getline(in, line);
  if (header != nullptr) *header = line;
  // strtod would read an empty text as 0, so the empty fields the host writes for nodes without a
  // value must be turned into NaN here.
  const auto number = [](const std::string& text) {
    return text.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(text.c_str(), nullptr);
  };
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    // Made anew for each row: where a row has three columns, the last getline fails and leaves se
    // empty, which becomes a standard error of NaN.
    std::string x, y, v, se;
    std::getline(fields, x, ',');
    std::getline(fields, y, ',');
    std::getline(fields, v, ',');
    std::getline(fields, se, ',');
    nodes.push_back({number(x), number(y), number(v), number(se)});
  }
  return nodes;
}

// The number printed after a caption of the summary ("  Mean   -0.01").
double Printed(const std::string& output, const std::string& caption) {
  // Two blanks in front keep Mean from matching inside Root-Mean-Square, but Mean still matches
  // the start of Mean Standardized, and Root-Mean-Square that of Root-Mean-Square Standardized.
  // The first match counts, so the shorter captions must be printed first. Skipping caption.size()
  // + 2 characters lands behind the caption, and strtod passes over the padding.
  const size_t at = output.find("  " + caption + " ");
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(output.c_str() + at + caption.size() + 2, nullptr);
}

// The third coordinate stays 0 for planar points; the callers ask the reference for two
// dimensions. Indices match those of points, so a leave-one-out call can name the point to skip.
std::vector<qe_test::IdwPoint> PlanarReference(const std::vector<FilePoint>& points) {
  std::vector<qe_test::IdwPoint> out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out[i].xyz = {points[i].x, points[i].y, 0.0};
    out[i].value = points[i].value;
  }
  return out;
}

TEST(ExampleHost, RefusesBadInputWithItsCodeAndMessage) {
  qe_test::ScratchFolder folder("host-input");
  const std::string good = folder.File("good.csv");
  WriteText(good, PointsText(RandomPoints(40, false, 1)));
  struct Case {
    const char* name;
    const char* text;  // the points file; null: no file
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  };
  // Line numbers in the messages count blank lines and the header as well: in a file of the row
  // 1,2,3, a blank line and the row 4,5 the short row is reported as :3:. Exit code 3 stands for a
  // points file that cannot be opened or used, 4 for a grid file that cannot be created and 1 for
  // a computation that fails; 2 goes with refused options and also with points or cells that allow
  // no grid.
  const Case cases[] = {
      {"missing file", nullptr, {}, 3, "cannot open the points file"},
      {"letters in a value", "x,y,value\n1,2,3\n4,5,6\n7,8,abc\n", {}, 3, ":4: the value 'abc' is not a number"},
      {"letters in a coordinate", "1,2,3\n4,y5,6\n", {}, 3, ":2: the y 'y5' is not a number"},
      {"a row of two", "1,2,3\n\n4,5\n", {}, 3, ":3: expected 3 values (x,y,value), found 2"},
      {"a row of four", "1,2,3\n4,5,6,7\n", {}, 3, ":2: expected 3 values (x,y,value), found 4"},
      {"a second header", "x,y,value\na,b,c\n", {}, 3, ":2: the x 'a' is not a number"},
      {"a number with trailing text", "1,2,3\n4,5,6kg\n", {}, 3, ":2: the value '6kg' is not a number"},
      {"not finite", "1,2,3\n4,5,nan\n", {}, 3, ":2: the value 'nan' is not a finite number"},
      {"beyond the pole", "10,20,3\n10,91,3\n", {"--sphere"}, 3, ":2: the latitude 91 lies beyond a pole"},
      {"header only", "x,y,value\n", {}, 3, "holds no points"},
      {"fewer points than neighbours", "1,2,3\n4,5,6\n7,8,9\n", {"--neighbours", "4"}, 3,
       "holds 3 points, fewer than the 4 neighbours asked for"},
      {"negative power", "", {"--power", "-1"}, 2, "--power must be a number of 0 or more"},
      {"sectors other than 1, 4, 8", "", {"--sectors", "3"}, 2, "--sectors must be 1, 4 or 8"},
      {"sectors on the sphere", "", {"--sphere", "--sectors", "4"}, 2, "--sectors is for planar points only"},
      {"zero radius", "", {"--radius", "0"}, 2, "--radius must be a positive number"},
      {"cell size and count", "", {"--cells", "10", "--cell-size", "2"}, 2, "not both"},
      {"unknown option", "", {"--smooth"}, 2, "unknown option --smooth"},
      {"a missing value", "", {"--neighbours"}, 2, "--neighbours needs a value"},
      {"no extent", "5,5,1\n5,5,2\n", {"--neighbours", "1"}, 2, "the points span no extent"},
      {"too large a grid", "", {"--cell-size", "0.01"}, 2, "nodes is too large"},
      {"unwritable grid", "", {"--output", "/nonexistent-folder/grid.csv"}, 4, "cannot create the grid file"},
      // The kriging model's texts: each refusal names the part at fault.
      {"unknown model", "", {"--model", "splines"}, 2,
       "--model must be idw, kriging, gpi, lpi, gwr, gwr2, rbf, areal, ebk or diffusion, not 'splines'"},
      {"kriging without a semivariogram", "", {"--model", "kriging"}, 2, "--model kriging needs --variogram"},
      {"semivariogram of three parts", "", {"--model", "kriging", "--variogram", "spherical:1:20"}, 2,
       "--variogram needs KIND:NUGGET:PARTIAL_SILL:RANGE (four parts), not 'spherical:1:20'"},
      {"semivariogram of five parts", "", {"--model", "kriging", "--variogram", "spherical:1:20:100:3"}, 2,
       "(four parts), not 'spherical:1:20:100:3'"},
      {"unknown kind", "", {"--model", "kriging", "--variogram", "cubic:1:20:100"}, 2,
       "--variogram: unknown kind 'cubic' (spherical, exponential or gaussian)"},
      {"negative nugget", "", {"--model", "kriging", "--variogram", "spherical:-1:20:100"}, 2,
       "--variogram: the nugget '-1' must be a number of 0 or more"},
      {"nugget with a unit", "", {"--model", "kriging", "--variogram", "exponential:1mg:20:100"}, 2,
       "the nugget '1mg'"},
      {"zero partial sill", "", {"--model", "kriging", "--variogram", "gaussian:1:0:100"}, 2,
       "--variogram: the partial sill '0' must be a positive number"},
      {"range not a number", "", {"--model", "kriging", "--variogram", "spherical:1:20:nan"}, 2,
       "--variogram: the range 'nan' must be a positive number"},
      {"range missing", "", {"--model", "kriging", "--variogram", "spherical:1:20:"}, 2, "the range ''"},
      {"anisotropy of one part", "", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--anisotropy", "50"},
       2, "--anisotropy needs MINOR_RANGE:AZIMUTH (two parts), not '50'"},
      {"minor range above the range", "",
       {"--model", "kriging", "--variogram", "spherical:1:20:100", "--anisotropy", "150:30"}, 2,
       "--anisotropy: the minor range '150' must be a positive number no larger than the range 100"},
      {"azimuth in words", "", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--anisotropy", "50:east"},
       2, "--anisotropy: the azimuth 'east' must be a number of degrees from -360 to 360"},
      {"azimuth beyond a turn", "",
       {"--model", "kriging", "--variogram", "spherical:1:20:100", "--anisotropy", "50:400"}, 2, "the azimuth '400'"},
      {"semivariogram for weighting", "", {"--variogram", "spherical:1:20:100"}, 2,
       "--variogram is for --model kriging"},
      {"anisotropy for weighting", "", {"--anisotropy", "50:30"}, 2, "--anisotropy is for --model kriging"},
      {"power for kriging", "", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--power", "3"}, 2,
       "--power is for --model idw or gpi"},
      {"points at one location for kriging", "0,0,1\n0,0,2\n10,0,3\n0,10,4\n10,10,5\n",
       {"--model", "kriging", "--variogram", "spherical:0.1:1:20", "--neighbours", "4"}, 1,
       "(code 4): Covariance matrix is not positive definite"},
      {"kriging on the sphere", "", {"--sphere", "--model", "kriging", "--variogram", "spherical:1:20:100"}, 2,
       "--model kriging is for planar points only"},
  };
  for (const Case& c : cases) {
    // The text picks the file: null names one that nothing writes, an empty text keeps the good
    // file of 40 points so that the options alone can be at fault, and other text goes into
    // case.csv, written over by the next such case.
    std::string path = good;
    if (c.text == nullptr) {
      path = folder.File("absent.csv");
    } else if (c.text[0] != '\0') {
      path = folder.File("case.csv");
      WriteText(path, c.text);
    }
    std::vector<std::string> arguments = {path};
    // The case with code 4 brings its own --output, and no other is put in front of it. The
    // remaining cases write into the scratch folder.
    if (c.exitCode != 4) arguments.insert(arguments.end(), {"--output", folder.File("grid.csv")});
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(arguments);
    EXPECT_EQ(run.exit_code, c.exitCode) << c.name << "\n" << run.output;
    // The exit code alone would not tell one refusal from another, so the message is looked for
    // too; it may be part of a longer line.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
  // Without any argument the host says what it needs.
  const qe_test::CommandResult bare = Host({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.output.find("no points file given"), std::string::npos) << bare.output;
}

// The ASCII text as UTF-16, with or without its byte order mark.
std::string Utf16(const std::string& ascii, bool bigEndian, bool mark) {
  std::string out;
  // The mark is the bytes FE FF for big-endian text and FF FE for little-endian.
  if (mark) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // An ASCII character takes two bytes, one of them zero: x is 00 78 in big-endian order and 78 00
  // in little-endian. The zero byte needs push_back, as appending the literal "\0" would add
  // nothing.
  for (char c : ascii) {
    if (bigEndian) out.push_back('\0');
    out.push_back(c);
    if (!bigEndian) out.push_back('\0');
  }
  return out;
}

// Runs whose result used to be silent or wrong: each now ends with a clear
// message and its exit code, or gives a result whose numbers all say what
// they are. Shown texts must appear in the output, absent ones must not.
TEST(ExampleHost, ResultsThatCannotBeGivenSayWhyAndFail) {
  qe_test::ScratchFolder folder("host-results");
  const std::string planar = PointsText(RandomPoints(40, false, 1));
  std::string sphere = "longitude,latitude,value\n";
  for (const FilePoint& p : RandomPoints(40, true, 2)) {
    sphere += Number(p.x) + "," + Number(p.y) + "," + Number(p.value) + "\n";
  }
  std::string subnormal;  // whole numbers times 1e-315: differences below the least normal double
  for (const FilePoint& p : RandomPoints(30, false, 3)) {
    // Rounded to whole numbers up to 500 and scaled, the coordinates reach at most about 5e-313,
    // far below the least normal double of about 2.2e-308. So the coordinates themselves lie in
    // the subnormal range, and not just their differences.
    subnormal +=
        Number(std::round(p.x) * 1e-315) + "," + Number(std::round(p.y) * 1e-315) + "," + Number(p.value) + "\n";
  }
  const std::string header = "x,y,value\n1,2,3\n4,5,6\n";
  const std::vector<std::string> kriging = {"--model", "kriging", "--variogram"};
  // Takes a by value and appends to the copy, so kriging stays as it is for the next case that
  // starts from it.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string text;  // the points file
    std::vector<std::string> options;
    int exitCode;
    std::vector<std::string> shown, absent;
  };
  // Grids on the sphere leave out the widest gap in longitude. Points at 179 and -179 are taken as
  // 179 and 181: 2 degrees over 3 nodes make cells of 1. Points at 350 and 10 become -10 and 10,
  // with cells of 10. For -170, 0 and 170 the gaps are 170, 170 and 20 degrees; leaving out one of
  // 170 keeps 190 degrees, from 0 by way of 170 to 190, and cells of 95.
  const Case cases[] = {
      // On the sphere a radius beyond half a turn would fold back.
      {"radius above half a turn", sphere, {"--sphere", "--radius", "359"}, 2,
       {"--radius with --sphere must be at most 180 degrees, not 359"}, {}},
      {"radius of half a turn", sphere, {"--sphere", "--radius", "180"}, 0, {"within 180 degrees"}, {}},
      {"longitude far beyond a turn", "1e300,10,1\n2,3,4\n", {"--sphere"}, 3,
       {":1: the longitude 1e300 lies outside -360 to 360 degrees"}, {}},
      {"longitude two turns west", "2,3,4\n-720,10,1\n", {"--sphere"}, 3, {":2: the longitude -720 lies outside"}, {}},
      {"longitude of a whole turn", "-360,10,1\n2,3,4\n5,6,7\n", {"--sphere", "--neighbours", "2"}, 0,
       {"Count                          3"}, {}},
      // The grid on the sphere takes the shorter way round.
      {"data across the dateline", "179,0,1\n-179,0,2\n", {"--sphere", "--neighbours", "1", "--cells", "3"}, 0,
       {"Predicted grid: 3 x 1 nodes, cell size 1, from (179, 0)"}, {}},
      {"data across the prime meridian, as 0 to 360", "350,0,1\n10,0,2\n",
       {"--sphere", "--neighbours", "1", "--cells", "3"}, 0, {"3 x 1 nodes, cell size 10, from (-10, 0)"}, {}},
      {"data round most of the world", "-170,0,1\n0,0,2\n170,0,3\n", {"--sphere", "--neighbours", "1", "--cells", "3"},
       0, {"3 x 1 nodes, cell size 95, from (0, 0)"}, {}},
      // Values near the double limit: their errors, sums and squares overflow.
      {"no record cross-validated", "0,0,1e308\n1,0,-1e308\n2,0,1e308\n3,0,-1e308\n4,1,1e308\n",
       {"--neighbours", "1"}, 1,
       {"cross-validation failed: 5 of 5 records could not be cross-validated: 5 with an error beyond the range of "
        "doubles (values as large as 1e+308 make weighted means, errors or their squares exceed the range of doubles)"},
       {"Count", "Predicted grid"}},
      {"some records cross-validated",
       "0,0,1.5e308\n1,0,1.5e308\n2,0,-1.5e308\n3,0,1.5e308\n4,0,1.5e308\n"
       "100,0,1\n101,0,2\n102,0,3\n103,0,4\n104,1,5\n",
       {"--neighbours", "3"}, 0,
       {"Count                          6",
        "Mean                           not computed: 1 record has an error beyond the range of doubles",
        "5 of 10 records could not be cross-validated: no prediction for 4 with code 7 (Weight parameter is too "
        "small.); 1 with an error beyond the range of doubles"},
       {"nan", "inf"}},
      {"squared errors beyond the range", "0,0,1e200\n1,0,3e200\n2,0,1e200\n3,0,3e200\n4,1,1e200\n",
       {"--neighbours", "2"}, 0,
       {"Root-Mean-Square               beyond the range of doubles (the errors or their squares overflow)"},
       {"nan", "inf", "could not be cross-validated"}},
      // Covariances of 1e308 overflow in the factorisation: the system is not
      // positive definite in doubles.
      {"kriging with a partial sill of 1e308", planar, with(kriging, {"spherical:0:1e308:100"}), 1,
       {"cross-validation failed (code 4): Covariance matrix is not positive definite"},
       {"Predicted grid"}},
      {"no node with a value", "0,5,1\n0.1,5,2\n5,0,3\n5,0.1,4\n",
       {"--neighbours", "2", "--radius", "0.5", "--cell-size", "2"}, 1,
       {"no node of the 3 x 3 grid has a value: 9 with code 6 (Not enough neighbors."}, {"Cross-validation ("}},
      // Two points at one location: no summary before the failure, and none
      // of its numbers NaN when the run succeeds.
      {"kriging two identical points, failing", "5,5,1\n5,5,2\n",
       with(kriging, {"spherical:0:1:50", "--neighbours", "2", "--cell-size", "1"}), 1,
       {"prediction failed (code 4)"}, {"Mean Standardized", "Average Standard Error", "nan"}},
      {"kriging two identical points, one neighbour", "5,5,1\n5,5,2\n",
       with(kriging, {"spherical:0:1:50", "--neighbours", "1", "--cell-size", "1"}), 0,
       {"Mean Standardized              not computed: 2 records have a standard error of 0",
        "Average Standard Error         0 (2 records have a standard error of 0)"},
       {"nan"}},
      // Text that is not 8-bit.
      {"UTF-16 with a byte order mark", Utf16(header, false, true), {}, 3,
       {"is UTF-16 text (little-endian); save it as UTF-8 or ASCII text"}, {":1:"}},
      {"UTF-16 big-endian with a byte order mark", Utf16(header, true, true), {}, 3,
       {"is UTF-16 text (big-endian)"}, {}},
      {"UTF-16 little-endian without a mark", Utf16(header, false, false), {}, 3,
       {"is UTF-16 text (little-endian)"}, {}},
      {"UTF-16 big-endian without a mark", Utf16(header, true, false), {}, 3, {"is UTF-16 text (big-endian)"}, {}},
      // Distances that cannot be measured in units of the search radius.
      {"points spaced by subnormal amounts", subnormal, {}, 1,
       {"cross-validation failed (code 23): Incorrect parameters.", "cannot be measured in units of the search radius"},
       {"Count"}},
      {"radius far beyond the points' spacing", planar, {"--radius", "1e160"}, 1, {"(code 23)"}, {}},
      {"radius far beyond the spread, still measured", planar, {"--radius", "1e150"}, 0,
       {"Count                          40"}, {}},
      // Grid sizes that no integer holds.
      {"extent beyond the largest double", "-1e308,0,1\n1e308,1,2\n", {"--neighbours", "1"}, 2,
       {"the points span an extent wider than the largest number"}, {}},
      {"more cells than an integer counts", planar, {"--cell-size", "1e-300"}, 2,
       {"e+302 x ", "e+302 nodes is too large (at most 33554432)"}, {}},
      {"cells of no size", "0,0,1\n5e-324,0,2\n", {"--neighbours", "1"}, 2,
       {"the points span too small an extent for 100 cells; give --cell-size"}, {}},
  };
  for (const Case& c : cases) {
    const std::string path = folder.File("case.csv");
    WriteText(path, c.text);
    std::vector<std::string> arguments = {path, "--output", folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(arguments);
    EXPECT_EQ(run.exit_code, c.exitCode) << c.name << "\n" << run.output;
    for (const std::string& text : c.shown) {
      EXPECT_NE(run.output.find(text), std::string::npos) << c.name << ": " << text << "\n" << run.output;
    }
    // Absent texts show that a failed run stops before it prints results. With five values of
    // 1e308 and -1e308 by turns and one neighbour, the errors are 2e308 in size, beyond the
    // largest double of about 1.8e308, so neither a Count nor a predicted grid may appear. In some
    // runs that succeed they keep nan and inf out of the output.
    for (const std::string& text : c.absent) {
      EXPECT_EQ(run.output.find(text), std::string::npos) << c.name << ": " << text << "\n" << run.output;
    }
  }
}

// Points spaced by the least normal double give the same summary and the
// same grid, bit for bit, as the same points spaced by 1: distances are
// measured in units of the points' extent.
TEST(ExampleHost, PlanarRunIsScaleInvariantDownToTheLeastNormalSpacing) {
  qe_test::ScratchFolder folder("host-scale");
  const std::vector<FilePoint> points = RandomPoints(200, false, 21);
  std::vector<std::vector<GridNode>> grids;
  std::vector<std::string> summaries;
  // 0x1p-1022 is the least normal double, 2 to the power -1022. As a power of two it changes just
  // the exponent of the normal numbers it yields.
  for (double scale : {1.0, 0x1p-1022}) {
    std::string text;
    for (const FilePoint& p : points) {
      // Rounding to whole numbers makes the scaled points exact, and the differences between their
      // coordinates as well: 137 times 2^-1022 needs no rounding. A fraction such as 0.3 would
      // land among the subnormal numbers and lose bits, and the two runs would no longer hold the
      // same points.
      text += Number(std::round(p.x) * scale) + "," + Number(std::round(p.y) * scale) + "," + Number(p.value) + "\n";
    }
    WriteText(folder.File("points.csv"), text);
    const qe_test::CommandResult run =
        Host({folder.File("points.csv"), "--neighbours", "9", "--cells", "21", "--output", folder.File("grid.csv")});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // The text between these two captions is the cross-validation summary. The line that starts
    // with Predicted grid names the cell size and the first node, which differ with the scale, so
    // it is left out of the comparison.
    const size_t from = run.output.find("Cross-validation"), to = run.output.find("Predicted grid");
    ASSERT_NE(from, std::string::npos);
    summaries.push_back(run.output.substr(from, to - from));
    grids.push_back(ReadGrid(folder.File("grid.csv")));
  }
  EXPECT_EQ(summaries[0], summaries[1]);
  ASSERT_EQ(grids[0].size(), grids[1].size());
  ASSERT_GT(grids[0].size(), 200u);
  for (size_t i = 0; i < grids[0].size(); ++i) {
    EXPECT_EQ(grids[1][i].x, grids[0][i].x * 0x1p-1022) << i;
    // Compares the bits, which is stricter than ==: 0 and -0 would differ, and a NaN matches an
    // identical NaN.
    EXPECT_EQ(std::memcmp(&grids[1][i].value, &grids[0][i].value, sizeof(double)), 0) << i;
  }
}

TEST(ExampleHost, PlanarRunPrintsTheLeaveOneOutSummaryAndWritesTheBruteForceGrid) {
  qe_test::ScratchFolder folder("host-planar");
  const std::vector<FilePoint> points = RandomPoints(600, false, 7);
  WriteText(folder.File("points.csv"), PointsText(points));
  const qe_test::CommandResult run = Host({folder.File("points.csv"), "--power", "2.5", "--neighbours", "10",
                                           "--cells", "26", "--threads", "3", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<qe_test::IdwPoint> reference = PlanarReference(points);

  // Leave one out: every point predicted from the 10 nearest of the others.
  long double sum = 0, squares = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const double at[2] = {points[i].x, points[i].y};
    // The arguments repeat the host's options, 10 neighbours and power 2.5, in two dimensions and
    // with point i left out. They have to change together with the command line.
    const long double error =
        qe_test::ReferenceIdw(reference, 2, at, 10, 2.5, false, static_cast<int64_t>(i)) - points[i].value;
    sum += error;
    squares += error * error;
  }
  const double n = static_cast<double>(points.size());
  EXPECT_EQ(Printed(run.output, "Count"), n) << run.output;
  EXPECT_NEAR(Printed(run.output, "Mean"), static_cast<double>(sum / n), 1e-8) << run.output;
  EXPECT_NEAR(Printed(run.output, "Root-Mean-Square"), static_cast<double>(std::sqrt(squares / n)), 1e-8)
      << run.output;

  // 26 nodes along the longer side (x: 0 .. 500), 16 along y; every node
  // against the reference.
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"));
  ASSERT_EQ(grid.size(), 26u * 16u);
  // The grid is expected to start exactly at the lower left corner of the points' extent, without
  // a margin, so the first node is compared for equality.
  double xmin = points[0].x, ymin = points[0].y;
  for (const FilePoint& p : points) xmin = std::min(xmin, p.x), ymin = std::min(ymin, p.y);
  EXPECT_EQ(grid.front().x, xmin);
  EXPECT_EQ(grid.front().y, ymin);
  for (const GridNode& node : grid) {
    const double at[2] = {node.x, node.y};
    const long double want = qe_test::ReferenceIdw(reference, 2, at, 10, 2.5, false);
    EXPECT_LE(std::fabs((node.value - want) / want), 1e-12) << node.x << "," << node.y;
  }
}

TEST(ExampleHost, RadiusLeavesFarNodesEmptyAndUsesOnlyThePointsWithin) {
  qe_test::ScratchFolder folder("host-radius");
  // Two clusters with empty land between them.
  std::vector<FilePoint> points = RandomPoints(300, false, 3);
  // Points with an even index are squeezed into x from 0 to 100, the others into 400 to 500. A
  // node at x = 250 is at least 150 away from either cluster, far beyond the radius of 30.
  for (size_t i = 0; i < points.size(); ++i) points[i].x = points[i].x / 5.0 + (i % 2 == 0 ? 0.0 : 400.0);
  WriteText(folder.File("points.csv"), PointsText(points));
  // Has to be the number given to the host as --radius 30, since the points within are counted
  // with it below.
  const double radius = 30.0;
  const qe_test::CommandResult run = Host({folder.File("points.csv"), "--neighbours", "6", "--radius", "30",
                                           "--cell-size", "12.5", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("nodes without a value"), std::string::npos) << run.output;
  const std::vector<qe_test::IdwPoint> reference = PlanarReference(points);
  int empty = 0, checked = 0;
  for (const GridNode& node : ReadGrid(folder.File("grid.csv"))) {
    int within = 0;
    bool nearEdge = false;
    for (const FilePoint& p : points) {
      const double d = std::hypot(p.x - node.x, p.y - node.y);
      within += d <= radius;
      // Within 1e-9 of the radius, rounding decides whether the host counts the point, so the test
      // makes no statement about such a node.
      nearEdge = nearEdge || std::fabs(d - radius) < 1e-9;
    }
    if (nearEdge) continue;
    if (within == 0) {
      EXPECT_TRUE(std::isnan(node.value)) << node.x << "," << node.y;
      ++empty;
      continue;
    }
    const double at[2] = {node.x, node.y};
    // With fewer than 6 points in reach the host has to use those there are: 3 points within give
    // 3 neighbours, 9 give 6. The power is 2 although no --power is given, which pins down the
    // host's default.
    const long double want = qe_test::ReferenceIdw(reference, 2, at, std::min(within, 6), 2.0, false);
    EXPECT_LE(std::fabs((node.value - want) / want), 1e-12) << node.x << "," << node.y << " within " << within;
    ++checked;
  }
  // Without these two checks the test would pass on a grid that had no empty nodes, or nothing but
  // empty ones.
  EXPECT_GT(empty, 0);
  EXPECT_GT(checked, 0);
}

TEST(ExampleHost, SphereRunPredictsTheBruteForceGridOnWgs84) {
  qe_test::ScratchFolder folder("host-sphere");
  const std::vector<FilePoint> points = RandomPoints(500, true, 11);
  std::string text = "longitude,latitude,value\n";
  for (const FilePoint& p : points) text += Number(p.x) + "," + Number(p.y) + "," + Number(p.value) + "\n";
  WriteText(folder.File("points.csv"), text);
  const qe_test::CommandResult run = Host({"--sphere", folder.File("points.csv"), "--neighbours", "8", "--cells",
                                           "15", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(Printed(run.output, "Count"), 500.0) << run.output;

  // The reference measures chords between the data set's own cartesian points.
  const qe_ns::DataStorage3DGeodesic wgs84(true, 6378137.0, 0.00669437999014, -180.0, 0.017453292519943295,
                                           L"Degree");
  std::vector<qe_test::IdwPoint> reference(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // Convert2Dto3D takes the latitude first and the longitude second, the reverse of the order in
    // the file, so y goes before x.
    ASSERT_TRUE(wgs84.Convert2Dto3D(points[i].y, points[i].x, reference[i].xyz.data()));
    reference[i].value = points[i].value;
  }
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"));
  // The latitudes span about 70 degrees, the longer side, so 15 nodes make cells of about 5
  // degrees and the 40 degrees of longitude get some 8 or 9 columns, which is 120 nodes or more.
  ASSERT_GT(grid.size(), 100u);
  for (const GridNode& node : grid) {
    double xyz[3];
    ASSERT_TRUE(wgs84.Convert2Dto3D(node.y, node.x, xyz));
    const long double want = qe_test::ReferenceIdw(reference, 3, xyz, 8, 2.0, false);
    EXPECT_LE(std::fabs((node.value - want) / want), 1e-12) << node.x << "," << node.y;
  }
}

// Data on both sides of the dateline get a grid across it, the shorter way
// round (longitudes past 180), predicted as brute force predicts it.
TEST(ExampleHost, SphereGridRunsAcrossTheDateline) {
  qe_test::ScratchFolder folder("host-dateline");
  std::vector<FilePoint> points = RandomPoints(300, true, 13);
  for (FilePoint& p : points) {
    // A drawn longitude of 12 gives 179 + 32 / 20 = 180.6, which the wrap below turns into -179.4;
    // one of -8 gives 179.6 and stays.
    p.x = 179.0 + (p.x + 20.0) / 20.0;  // 179 to 181 degrees east
    p.y = p.y / 35.0;                    // within about a degree of the equator
    if (p.x > 180.0) p.x -= 360.0;       // as a file holds it: west of -179
  }
  std::string text = "longitude,latitude,value\n";
  for (const FilePoint& p : points) text += Number(p.x) + "," + Number(p.y) + "," + Number(p.value) + "\n";
  WriteText(folder.File("points.csv"), text);
  const qe_test::CommandResult run = Host({"--sphere", folder.File("points.csv"), "--neighbours", "6", "--cells",
                                           "15", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const qe_ns::DataStorage3DGeodesic wgs84(true, 6378137.0, 0.00669437999014, -180.0, 0.017453292519943295,
                                           L"Degree");
  std::vector<qe_test::IdwPoint> reference(points.size());
  // Starts above the longitudes of the file. The smallest positive one belongs to the point
  // furthest west, since those past the dateline are negative here.
  double first = 360.0;
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_TRUE(wgs84.Convert2Dto3D(points[i].y, points[i].x, reference[i].xyz.data()));
    reference[i].value = points[i].value;
    if (points[i].x > 0) first = std::min(first, points[i].x);
  }
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"));
  ASSERT_GT(grid.size(), 100u);
  double east = -360.0;
  for (const GridNode& node : grid) {
    // The nodes' longitudes run on past 180 without a wrap, so the largest one shows how far the
    // grid reaches beyond the dateline.
    east = std::max(east, node.x);
    double xyz[3];
    // A longitude such as 180.6 goes into the conversion as it is; the points hold the same place
    // as -179.4, and both have to give the same cartesian point up to rounding.
    ASSERT_TRUE(wgs84.Convert2Dto3D(node.y, node.x, xyz));
    const long double want = qe_test::ReferenceIdw(reference, 3, xyz, 6, 2.0, false);
    EXPECT_LE(std::fabs((node.value - want) / want), 1e-12) << node.x << "," << node.y;
  }
  // From the westernmost point east of 179, 15 nodes along the longer side
  // (about two degrees of longitude), beyond 180.
  EXPECT_EQ(grid.front().x, first);
  // The points reach to just under 181, and the grid with cells of about 0.14 degrees has to come
  // close to that end without passing it.
  EXPECT_GT(east, 180.5);
  EXPECT_LT(east, 181.0);
}

// The k nearest points of the file to (x, y), without point `excluded`, as
// data of the oracle.
std::vector<qe_test::OracleDatum> NearestData(const std::vector<FilePoint>& points, double x, double y, size_t k,
                                              int64_t excluded = -1) {
  // Squared distances sort like distances, so no root is taken. Equal ones are ordered by index,
  // which makes the choice repeatable. With an excluded of -1 no point is left out.
  std::vector<std::pair<long double, size_t>> d;
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<int64_t>(i) == excluded) continue;
    const long double dx = static_cast<long double>(points[i].x) - x, dy = static_cast<long double>(points[i].y) - y;
    d.emplace_back(dx * dx + dy * dy, i);
  }
  std::sort(d.begin(), d.end());
  std::vector<qe_test::OracleDatum> out;
  // A k larger than the number of points left gives all of them instead of reading past the end.
  for (size_t i = 0; i < std::min(k, d.size()); ++i) {
    const FilePoint& p = points[d[i].second];
    out.push_back({p.x, p.y, p.value, 0});
  }
  return out;
}

struct KrigingCase {
  const char* name;
  // These options and the numbers below describe the same semivariogram twice, once for the host
  // and once for the oracle, so a change to one needs the same change to the other.
  std::vector<std::string> model;  // the host's options
  // The same semivariogram built from the test's own components.
  int32_t kind;
  double nugget, partialSill, range;
  double minorRange, azimuth;  // NaN: isotropic
  size_t k;
  double radius;  // 0: none
};

// Every grid node and its standard error, and the leave-one-out summary,
// against the textbook ordinary kriging system over the nearest points of
// the file. The cross-validation standard error is that of a new
// measurement at the left-out point (the nugget in its variance); a grid
// node's is that of the surface.
TEST(ExampleHost, KrigingRunAgreesWithTheTextbookSystem) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The cases cover a nugget of 0 and above 0, an anisotropy and a radius. Exponential is spelled
  // with a capital, which the host has to take like the lower-case name.
  const KrigingCase cases[] = {
      {"spherical with a nugget", {"--variogram", "spherical:0.5:12:150"}, qe_ns::Spherical, 0.5, 12, 150, kNaN, kNaN,
       10, 0},
      {"exponential without a nugget", {"--variogram", "Exponential:0:10:200"}, qe_ns::Exponential, 0, 10, 200, kNaN,
       kNaN, 8, 0},
      {"anisotropic gaussian", {"--variogram", "gaussian:0.3:9:220", "--anisotropy", "90:30"}, qe_ns::Gaussian, 0.3, 9,
       220, 90, 30, 12, 0},
      {"within a radius", {"--variogram", "spherical:0.5:12:150", "--radius", "45"}, qe_ns::Spherical, 0.5, 12, 150,
       kNaN, kNaN, 6, 45},
  };
  qe_test::ScratchFolder folder("host-kriging");
  const std::vector<FilePoint> points = RandomPoints(70, false, 31);
  WriteText(folder.File("points.csv"), PointsText(points));
  for (const KrigingCase& c : cases) {
    std::vector<std::string> arguments = {folder.File("points.csv"), "--model", "kriging", "--neighbours",
                                          std::to_string(c.k), "--cells", "11", "--threads", "3", "--output",
                                          folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.model.begin(), c.model.end());
    const qe_test::CommandResult run = Host(arguments);
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.output;
    // The two branches have different types, so the first is cast to the base class to give the
    // conditional expression one type.
    qe_ns::CovarianceModelComponent* component =
        std::isnan(c.minorRange)
            ? static_cast<qe_ns::CovarianceModelComponent*>(new qe_test::IsotropicComponent(c.kind, c.range))
            : new qe_test::AnisotropicComponent(c.kind, c.range, c.minorRange, c.azimuth);
    const qe_ns::CombinedSillModels sills = qe_test::UnivariateModel(c.nugget, c.partialSill, component);

    std::string header;
    const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"), &header);
    EXPECT_EQ(header, "x,y,value,standard_error") << c.name;
    ASSERT_EQ(grid.size() % 11, 0u) << c.name;  // 11 nodes along x (the longer side), rows of them
    ASSERT_GE(grid.size(), 44u) << c.name;
    int empty = 0, checked = 0;
    for (const GridNode& node : grid) {
      // Shrinks only in the case with a radius, where fewer than c.k points may be in reach;
      // TextbookKriging then gets a smaller system.
      size_t k = c.k;
      if (c.radius > 0) {
        size_t within = 0;
        bool nearEdge = false;
        for (const FilePoint& p : points) {
          const double d = std::hypot(p.x - node.x, p.y - node.y);
          within += d <= c.radius;
          nearEdge = nearEdge || std::fabs(d - c.radius) < 1e-9;
        }
        if (nearEdge) continue;
        if (within == 0) {
          // A node with no point in reach must lack both numbers, the value and its standard
          // error.
          EXPECT_TRUE(std::isnan(node.value) && std::isnan(node.standardError)) << c.name << " at " << node.x << ","
                                                                                << node.y;
          ++empty;
          continue;
        }
        k = std::min(within, c.k);
      }
      const qe_test::OracleResult o =
          qe_test::TextbookKriging(sills, NearestData(points, node.x, node.y, k), qe_test::PointRequest(node.x, node.y, 1));
      ASSERT_TRUE(o.solved) << c.name;
      // The bound is absolute for predictions up to 1 in size and relative above that, so a
      // prediction of 50 may be off by 5e-9.
      EXPECT_LE(std::fabs(node.value - o.prediction) / std::max(1.0, std::fabs(o.prediction)), 1e-10)
          << c.name << " at " << node.x << "," << node.y;
      EXPECT_LE(std::fabs(node.standardError - std::sqrt(o.variance)) / std::sqrt(o.variance), 1e-9)
          << c.name << " at " << node.x << "," << node.y;
      ++checked;
    }
    EXPECT_GT(checked, 0) << c.name;
    if (c.radius > 0) {
      EXPECT_GT(empty, 0) << c.name;
    }

    if (c.radius > 0) continue;  // the grid and its empty nodes were the point of the radius

    // Leave one out through the oracle; the error is predicted - measured.
    long double sum = 0, squares = 0, zSum = 0, zSquares = 0, variances = 0;
    // Each left-out point gets its own kriging system from its c.k nearest others. The nugget
    // setting of its request differs from that of the grid's request above, so the two loops
    // cannot share one.
    for (size_t i = 0; i < points.size(); ++i) {
      qe_test::OracleRequest r = qe_test::PointRequest(points[i].x, points[i].y, 1);
      r.nuggetInBlockVariance = true;
      const qe_test::OracleResult o = qe_test::TextbookKriging(
          sills, NearestData(points, points[i].x, points[i].y, c.k, static_cast<int64_t>(i)), r);
      ASSERT_TRUE(o.solved) << c.name;
      const long double error = static_cast<long double>(o.prediction) - points[i].value;
      // Standardized means divided by the point's own kriging standard error: an error of 2 with a
      // variance of 4 gives 1.
      const long double z = error / std::sqrt(static_cast<long double>(o.variance));
      sum += error;
      squares += error * error;
      zSum += z;
      zSquares += z * z;
      // The variances are summed, not their roots, as the Average Standard Error is the root of
      // the mean variance: variances of 1 and 9 give the root of 5, about 2.24, and not 2.
      variances += o.variance;
    }
    const double n = static_cast<double>(points.size());
    // This local type hides the function Number from here to the end of the loop body.
    struct Number {
      const char* caption;
      long double want;
    };
    const Number numbers[] = {
        {"Count", n},
        {"Mean", sum / n},
        {"Root-Mean-Square", std::sqrt(squares / n)},
        {"Mean Standardized", zSum / n},
        {"Root-Mean-Square Standardized", std::sqrt(zSquares / n)},
        {"Average Standard Error", std::sqrt(variances / n)},
    };
    for (const Number& number : numbers) {
      const double want = static_cast<double>(number.want);
      // The bound grows with the expected value once that exceeds 1: it is 1e-8 for a mean near 0
      // and 7e-7 for the Count of 70, which still tells 70 from 69.
      EXPECT_NEAR(Printed(run.output, number.caption), want, 1e-8 * std::max(1.0, std::fabs(want)))
          << c.name << ": " << number.caption << "\n" << run.output;
    }
  }
}

TEST(ExampleHost, GeneratedDataSetsAreReproducible) {
  qe_test::ScratchFolder folder("host-generate");
  // a and b are generated without a seed option and must agree byte for byte, so the default seed
  // is fixed and neither the time nor the path may enter the file. c has a seed of its own and
  // must differ, or the option would have no effect.
  const std::string a = folder.File("a.csv"), b = folder.File("b.csv"), c = folder.File("c.csv");
  ASSERT_EQ(Host({"--generate", a, "300"}).exit_code, 0);
  ASSERT_EQ(Host({"--generate", b, "300"}).exit_code, 0);
  ASSERT_EQ(Host({"--generate", c, "300", "--seed", "5"}).exit_code, 0);
  EXPECT_EQ(qe_test::ReadWholeFile(a), qe_test::ReadWholeFile(b));
  EXPECT_NE(qe_test::ReadWholeFile(a), qe_test::ReadWholeFile(c));
  // And the host reads what it wrote.
  const qe_test::CommandResult run = Host({a, "--cells", "5", "--output", folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The 300 given to --generate is the number of points, and a Count of 300 shows that no row was
  // lost or refused on reading.
  EXPECT_EQ(Printed(run.output, "Count"), 300.0) << run.output;
}

}  // namespace
