// The example host's global polynomial interpolation as a user runs it:
// its refusals of bad options (exit code and message), and a whole run whose
// printed summary and written grid (values and standard errors) are checked
// against the textbook least-squares trend surface in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/polynomial_oracle.h"
#include "support/scratch_folder.h"

namespace {

// The tests start this program as a child process, so it has to be built before they run. The
// unnamed namespace keeps this constant and the helpers below local to the file, which lets other
// test files use the same names.
const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

qe_test::CommandResult Host(const std::vector<std::string>& arguments) {
  return qe_test::RunCommand(kHost, arguments);
}

// Seventeen significant digits bring a double back unchanged from text, so the host reads the same
// points that the oracle is given in memory. The longest result, such as -1.2345678901234567e-308,
// has 24 characters and fits the buffer with its terminating zero.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Points with a quadratic trend and noise, written as x,y,value rows.
qe_test::TrendPoints WritePoints(const std::string& path, size_t n, uint64_t seed) {
  // The sequence of uniform_real_distribution may differ between standard libraries, so the tests
  // work out their expected values from the returned points instead of storing them.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  qe_test::TrendPoints points;
  // Opening the stream empties an existing file, so a second call with the same path replaces the
  // points. The stream closes on return, and the rows are therefore on disk before the host
  // starts.
  std::ofstream out(path);
  out << "x,y,value\n";
  for (size_t i = 0; i < n; ++i) {
    const double u = unit(rng), v = unit(rng);
    // The trend runs from 17 (u = 0, v = 1) to 24 (u = 1, v = 1), and the noise adds 0 to 1. At u
    // = v = 0.5 it is 20 + 2.5 - 1.5 + 1 - 0.5 = 21.5. Values this far from zero keep a relative
    // tolerance meaningful.
    const double z = 20.0 + 5.0 * u - 3.0 * v + 4.0 * u * v - 2.0 * u * u + unit(rng);
    points.x.push_back(500.0 * u);
    points.y.push_back(300.0 * v);
    points.z.push_back(z);
    out << Number(points.x.back()) << "," << Number(points.y.back()) << "," << Number(z) << "\n";
  }
  return points;
}

// The order of the members is the order of the columns in the grid file, because ReadGrid fills
// the struct by position.
struct GridNode {
  double x, y, value, standardError;
};

// A file that cannot be opened gives an empty header and no nodes, so callers check the size
// before they trust a loop over the result.
std::vector<GridNode> ReadGrid(const std::string& path, std::string& header) {
  std::ifstream in(path);
  std::string line;
  std::vector<GridNode> nodes;
  std::getline(in, header);
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string part[4];
    // A row with fewer than four fields leaves the remaining strings empty, and they become NaN
    // below.
    for (std::string& p : part) std::getline(fields, p, ',');
    const auto number = [](const std::string& t) {
      // strtod would turn an empty field into 0, which looks like a real result. NaN fails every
      // EXPECT_NEAR instead.
      return t.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(t.c_str(), nullptr);
    };
    nodes.push_back({number(part[0]), number(part[1]), number(part[2]), number(part[3])});
  }
  return nodes;
}

// The number printed after a caption ("  Count   60").
double Printed(const std::string& output, const std::string& caption) {
  // The two blanks in front and the one behind keep the caption from matching inside a longer
  // word. The first match in the output counts.
  const size_t at = output.find("  " + caption + " ");
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  // The offset lands on the blank after the caption, and strtod skips blanks. For "  Count   60"
  // at 0 it is 5 + 2 = 7, which leaves "   60" to read.
  return std::strtod(output.c_str() + at + caption.size() + 2, nullptr);
}

TEST(ExampleHostGpi, RefusesBadOptionsWithCode2AndSaysWhy) {
  qe_test::ScratchFolder folder("host-gpi-options");
  const std::string points = folder.File("points.csv");
  WritePoints(points, 30, 1);
  // Each message is only a part of the expected output, so wording around it may change freely.
  // The row "robust weighting" names no model, so it also requires that the default model is not
  // gpi.
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"no power", {"--model", "gpi"}, "--model gpi needs --power P"},
      {"fractional power", {"--model", "gpi", "--power", "1.5"}, "must be a whole number from 0 to 10, not 1.5"},
      {"power above 10", {"--model", "gpi", "--power", "11"}, "must be a whole number from 0 to 10, not 11"},
      {"negative power", {"--model", "gpi", "--power", "-1"}, "--power must be a number of 0 or more"},
      {"robust weighting", {"--robust"}, "--robust is for --model gpi"},
      {"robust kriging", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--robust"},
       "--robust is for --model gpi"},
      {"a neighbour count", {"--model", "gpi", "--power", "1", "--neighbours", "5"},
       "--neighbours, --sectors and --radius are not for --model gpi"},
      {"sectors", {"--model", "gpi", "--power", "1", "--sectors", "4"}, "are not for --model gpi"},
      {"a radius", {"--model", "gpi", "--power", "1", "--radius", "50"}, "are not for --model gpi"},
      {"a semivariogram", {"--model", "gpi", "--power", "1", "--variogram", "spherical:1:20:100"},
       "--variogram and --anisotropy are for --model kriging"},
      {"on the sphere", {"--model", "gpi", "--power", "1", "--sphere"}, "--model gpi is for planar points only"},
  };
  for (const auto& c : cases) {
    // The points file and the output are valid in each case, which leaves the appended options as
    // the only reason to refuse.
    std::vector<std::string> arguments = {points, "--output", folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
  // The usage text names the model and its options.
  const qe_test::CommandResult help = Host({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("gpi (global polynomial"), std::string::npos);
  EXPECT_NE(help.output.find("--robust"), std::string::npos);
}

TEST(ExampleHostGpi, TooFewPointsForThePowerIsARefusalOfTheLibrary) {
  qe_test::ScratchFolder folder("host-gpi-few");
  const std::string points = folder.File("points.csv");
  // A polynomial of power p in two coordinates has (p + 1)(p + 2) / 2 terms, here 3 * 4 / 2 = 6.
  WritePoints(points, 5, 2);  // a quadratic needs 6
  const qe_test::CommandResult run =
      Host({points, "--model", "gpi", "--power", "2", "--output", folder.File("grid.csv")});
  // Exit code 1 marks a failure reported by the calculation, as opposed to code 2 for options that
  // are refused.
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("the polynomial fit failed (code 39)"), std::string::npos) << run.output;
  // Six points fit, but leave nothing for the residual variance.
  WritePoints(points, 6, 2);
  const qe_test::CommandResult six =
      Host({points, "--model", "gpi", "--power", "2", "--output", folder.File("grid.csv")});
  EXPECT_EQ(six.exit_code, 1) << six.output;
  // Both failures carry code 39, so only the words before it tell the fit from the variance. With
  // 6 points and 6 terms the residual degrees of freedom are 6 - 6 = 0.
  EXPECT_NE(six.output.find("the residual variance failed (code 39)"), std::string::npos) << six.output;
}

TEST(ExampleHostGpi, RunWritesTheTrendSurfaceAndItsStandardErrors) {
  qe_test::ScratchFolder folder("host-gpi-run");
  const std::string path = folder.File("points.csv");
  const qe_test::TrendPoints points = WritePoints(path, 80, 3);
  const std::string grid = folder.File("grid.csv");
  const qe_test::CommandResult run = Host({path, "--model", "gpi", "--power", "2", "--cells", "12", "--output", grid});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Global polynomial interpolation, power 2 (6 terms), least-squares fit, 80 planar points"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Printed(run.output, "Count"), 80.0) << run.output;
  // Printed returns NaN for a missing caption, so this also fails when the line is not printed at
  // all.
  EXPECT_TRUE(std::isfinite(Printed(run.output, "Root-Mean-Square Standardized"))) << run.output;

  // 250 and 150 are the middle of the 500 by 300 area that WritePoints fills. Shifting and scaling
  // the coordinates leaves the set of full quadratics unchanged, so it affects rounding but not
  // the least-squares surface.
  const qe_test::TrendSurfaceOracle oracle(points, 2, 250.0, 150.0, 100.0);
  ASSERT_TRUE(oracle.ok());
  const double sigma2 = static_cast<double>(oracle.ResidualVariance());
  std::string header;
  const std::vector<GridNode> nodes = ReadGrid(grid, header);
  EXPECT_EQ(header, "x,y,value,standard_error");
  // With 12 nodes to a row, more than 80 nodes means at least seven rows: 6 * 12 = 72 would fail
  // and 7 * 12 = 84 passes.
  ASSERT_GT(nodes.size(), 80u);  // 12 nodes along the longer side
  for (const GridNode& node : nodes) {
    const double want = static_cast<double>(oracle.Value(node.x, node.y));
    EXPECT_NEAR(node.value, want, 1e-9 * std::fabs(want)) << node.x << " " << node.y;
    // The file holds a standard error, so it is squared to compare it with a variance. Squaring
    // doubles a small relative error, so 1e-9 here allows about 5e-10 in the printed figure.
    const double variance = sigma2 * static_cast<double>(oracle.Leverage(node.x, node.y));
    EXPECT_NEAR(node.standardError * node.standardError, variance, 1e-9 * variance) << node.x << " " << node.y;
  }

  // The robust fit says so and writes a grid as well.
  const qe_test::CommandResult robust =
      Host({path, "--model", "gpi", "--power", "1", "--robust", "--cells", "12", "--output", grid});
  // This run overwrites the grid of the first one, which has been read by now. Power 1 has 2 * 3 /
  // 2 = 3 terms.
  ASSERT_EQ(robust.exit_code, 0) << robust.output;
  EXPECT_NE(robust.output.find("power 1 (3 terms), robust fit"), std::string::npos) << robust.output;
}

}  // namespace
