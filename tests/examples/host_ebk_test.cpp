// Empirical Bayesian kriging in the example host (--model ebk): its
// refusals of bad options (exit 2) and of unusable points (exit 3), a build
// the library refuses (exit 1), and planar and --sphere runs whose summary
// holds the standardised errors and whose grid holds standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/gaussian_field.h"
#include "support/scratch_folder.h"

namespace {

// Feeds simulated Gaussian fields with fixed seeds to the host binary and checks what it prints
// and writes. FieldText turns a field into the text of a points CSV, and Host runs the binary with
// the scratch folder as QE_TMP. Printed then picks single figures out of the summary, while
// ReadGrid loads the grid and its header. The accuracy limits of the planar run are derived from
// the variance of the simulated field, so they have to move with the field's settings.
const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";
// Marks a figure that is missing from the summary or the grid. Comparisons with NaN are false, so
// a missing figure fails the EXPECT_EQ, EXPECT_GT and EXPECT_LT checks instead of slipping
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each run keeps its saved builds in the test's own folder.
qe_test::CommandResult Host(const qe_test::ScratchFolder& folder, const std::vector<std::string>& arguments) {
  return qe_test::RunCommand(kHost, arguments, {"QE_TMP=" + folder.path()});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// 17 significant digits are enough for a double to be read back unchanged. The longest result,
// such as -1.2345678901234567e-308, has 24 characters and fits the buffer.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The field of the test support scaled to a 1000 x 1000 square.
std::string FieldText(uint32_t n, uint64_t seed, double mean, double scale = 1000.0) {
  // The scale stretches the coordinates and leaves the values alone, so the nugget and sill of the
  // field stay as simulated.
  qe_test::GaussianFieldSettings settings;
  settings.count = n;
  settings.seed = seed;
  settings.mean = mean;
  const qe_test::GaussianField field = qe_test::SimulateGaussianField(settings);
  std::string text = "x,y,value\n";
  for (uint32_t i = 0; i < n; ++i) {
    text += Number(field.x[i] * scale) + "," + Number(field.y[i] * scale) + "," + Number(field.values[i]) + "\n";
  }
  return text;
}

struct GridNode {
  double x, y, value, standardError;
};

std::vector<GridNode> ReadGrid(const std::string& path, std::string& header) {
  std::ifstream in(path);
  std::string line;
  std::vector<GridNode> nodes;
  std::getline(in, header);
  // strtod would read an empty field as 0, a finite number that passes for a prediction. A line
  // with three columns leaves the fourth text empty and so gives a standard error of NaN.
  const auto number = [](const std::string& text) { return text.empty() ? kNaN : std::strtod(text.c_str(), nullptr); };
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string x, y, v, se;
    std::getline(fields, x, ',');
    std::getline(fields, y, ',');
    std::getline(fields, v, ',');
    std::getline(fields, se, ',');
    nodes.push_back({number(x), number(y), number(v), number(se)});
  }
  return nodes;
}

double Printed(const std::string& output, const std::string& caption) {
  // The two leading spaces tie the match to the start of an indented caption. 'Root-Mean-Square'
  // also matches the line 'Root-Mean-Square Standardized', so the first hit is right as long as
  // the plain figure is printed earlier; on the other line strtod would meet a letter and return
  // 0. The + 2 below steps over the leading spaces, and strtod skips the padding before the
  // number.
  const size_t at = output.find("  " + caption + " ");
  if (at == std::string::npos) return kNaN;
  return std::strtod(output.c_str() + at + caption.size() + 2, nullptr);
}

TEST(ExampleHostEbk, RefusesBadOptionsWithCode2) {
  qe_test::ScratchFolder folder("host-ebk-options");
  const std::string points = folder.File("points.csv");
  WriteText(points, FieldText(60, 1, 5.0));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* message;
  };
  // The numeric cases sit just outside a limit where they can: kinds 0 and 12 around 1 to 11, and
  // a subset of 19 below 20. Some messages are cut short, such as 'from 1' for the simulations,
  // which leaves the rest of the wording free to change. The last two cases give an option of this
  // model to another one.
  const Case cases[] = {
      {"kind 12", {"--model", "ebk", "--semivariogram", "12"}, "--semivariogram must be a kind from 1 to 11, not '12'"},
      {"kind 0", {"--model", "ebk", "--semivariogram", "0"}, "--semivariogram must be a kind from 1 to 11, not '0'"},
      {"kind in words", {"--model", "ebk", "--semivariogram", "power"}, "--semivariogram must be a kind"},
      {"transformation", {"--model", "ebk", "--transformation", "sqrt"},
       "--transformation must be none, empirical or log, not 'sqrt'"},
      {"small subsets", {"--model", "ebk", "--subset-size", "19"},
       "--subset-size must be a whole number from 20 to 100000, not '19'"},
      {"no simulations", {"--model", "ebk", "--simulations", "0"}, "--simulations must be a whole number from 1"},
      {"zero overlap", {"--model", "ebk", "--overlap", "0"}, "--overlap must be a number from 0.01 to 100, not '0'"},
      {"missing value", {"--model", "ebk", "--simulations"}, "--simulations needs a value"},
      {"power", {"--model", "ebk", "--power", "2"}, "--power is not for --model ebk"},
      {"variogram", {"--model", "ebk", "--variogram", "spherical:1:20:100"},
       "--variogram and --anisotropy are not for --model ebk"},
      {"ebk option for idw", {"--subset-size", "50"}, "--subset-size is for --model ebk"},
      {"ebk option for kriging", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--transformation", "log"},
       "--transformation is for --model ebk"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {points, "--output", folder.File("grid.csv")};
    // Appended last so that the case ending in --simulations really has no value behind it.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(folder, arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
}

TEST(ExampleHostEbk, UnusablePointsExit3AndARefusedBuildExits1) {
  qe_test::ScratchFolder folder("host-ebk-refusals");
  // Fewer points than the neighbours asked for, and a file that is not there.
  WriteText(folder.File("few.csv"), FieldText(10, 2, 5.0));
  // No --neighbours is given, so the 15 in the message is the host's default, and the file's 10
  // points fall short of it.
  qe_test::CommandResult run =
      Host(folder, {folder.File("few.csv"), "--model", "ebk", "--output", folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_NE(run.output.find("fewer than the 15 neighbours"), std::string::npos) << run.output;
  run = Host(folder, {folder.File("absent.csv"), "--model", "ebk", "--output", folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 3) << run.output;

  // The logarithm of a value of 0: the library refuses the build with 33.
  std::string text = FieldText(80, 3, 5.0);
  // The field has a mean of 5 and a sill of 1.1, a standard deviation of about 1.05, so its own
  // values are most unlikely to reach 0. The added row is what the logarithm fails on.
  text += "500,500,0\n";
  WriteText(folder.File("zero.csv"), text);
  run = Host(folder, {folder.File("zero.csv"), "--model", "ebk", "--transformation", "log", "--quiet", "--output",
                      folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("(code 33)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("At least one data value is less than or equal to 0."), std::string::npos) << run.output;
}

TEST(ExampleHostEbk, PlanarRunPrintsStandardisedErrorsAndWritesStandardErrors) {
  qe_test::ScratchFolder folder("host-ebk-planar");
  WriteText(folder.File("points.csv"), FieldText(300, 4, 20.0));
  const qe_test::CommandResult run =
      Host(folder, {folder.File("points.csv"), "--model", "ebk", "--semivariogram", "6", "--subset-size", "60",
                    "--simulations", "30", "--transformation", "empirical", "--neighbours", "12", "--cells", "12",
                    "--threads", "3", "--quiet", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Empirical Bayesian kriging, exponential semivariograms (kind 6), subsets of 60 points"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Printed(run.output, "Count"), 300.0) << run.output;
  // The field's nugget is 0.1 of a sill of 1.1: errors well inside the spread.
  const double rmse = Printed(run.output, "Root-Mean-Square");
  // The nugget alone gives an error of about sqrt(0.1) = 0.32, and predicting the mean everywhere
  // would give about sqrt(1.1) = 1.05. The two limits bracket that range a little loosely at the
  // lower end.
  EXPECT_GT(rmse, 0.2) << run.output;
  EXPECT_LT(rmse, 1.0) << run.output;
  const double standardised = Printed(run.output, "Root-Mean-Square Standardized");
  // Errors divided by their standard errors have a root mean square near 1 when the standard
  // errors are honest. Standard errors twice too large would give about 0.5 and fail.
  EXPECT_GT(standardised, 0.7) << run.output;
  EXPECT_LT(standardised, 1.4) << run.output;
  std::string header;
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"), header);
  EXPECT_EQ(header, "x,y,value,standard_error");
  ASSERT_FALSE(grid.empty());
  for (const GridNode& node : grid) {
    EXPECT_TRUE(std::isfinite(node.value)) << node.x << " " << node.y;
    EXPECT_GT(node.standardError, 0.0) << node.x << " " << node.y;
    EXPECT_LT(node.standardError, 2.0) << node.x << " " << node.y;
  }
}

TEST(ExampleHostEbk, SphereRunBuildsTheGeodesicModel) {
  qe_test::ScratchFolder folder("host-ebk-sphere");
  // Longitudes 10-14 and latitudes 45-49 degrees.
  qe_test::GaussianFieldSettings settings;
  settings.count = 200;
  settings.seed = 5;
  settings.mean = 3.0;
  const qe_test::GaussianField field = qe_test::SimulateGaussianField(settings);
  std::string text = "longitude,latitude,value\n";
  for (uint32_t i = 0; i < settings.count; ++i) {
    // Maps the unit square to degrees: x = 0.5 becomes longitude 12 and y = 0.25 becomes latitude
    // 46. FieldText cannot do this, as it scales without an offset and writes planar column names.
    text += Number(10.0 + 4.0 * field.x[i]) + "," + Number(45.0 + 4.0 * field.y[i]) + "," + Number(field.values[i]) +
            "\n";
  }
  WriteText(folder.File("points.csv"), text);
  const qe_test::CommandResult run =
      Host(folder, {folder.File("points.csv"), "--sphere", "--model", "ebk", "--subset-size", "50", "--simulations",
                    "20", "--neighbours", "10", "--cells", "8", "--quiet", "--output", folder.File("grid.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("200 points on WGS 84"), std::string::npos) << run.output;
  EXPECT_EQ(Printed(run.output, "Count"), 200.0) << run.output;
  EXPECT_TRUE(std::isfinite(Printed(run.output, "Root-Mean-Square Standardized"))) << run.output;
  std::string header;
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"), header);
  EXPECT_EQ(header, "longitude,latitude,value,standard_error");
  size_t withValue = 0;
  for (const GridNode& node : grid) {
    if (!std::isfinite(node.value)) continue;
    ++withValue;
    EXPECT_GT(node.standardError, 0.0) << node.x << " " << node.y;
  }
  // Nodes without a value are allowed here, but more than half must have one: at least 33 of 64.
  // An empty grid fails too, since 0 > 0 is false.
  EXPECT_GT(withValue, grid.size() / 2);
}

}  // namespace
