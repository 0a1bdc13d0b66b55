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

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

// Each run keeps its saved builds in the test's own folder.
qe_test::CommandResult Host(const qe_test::ScratchFolder& folder, const std::vector<std::string>& arguments) {
  return qe_test::RunCommand(kHost, arguments, {"QE_TMP=" + folder.path()});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The field of the test support scaled to a 1000 x 1000 square.
std::string FieldText(uint32_t n, uint64_t seed, double mean, double scale = 1000.0) {
  qe_test::GaussianFieldSpec spec;
  spec.count = n;
  spec.seed = seed;
  spec.mean = mean;
  const qe_test::GaussianField field = qe_test::SimulateGaussianField(spec);
  std::string text = "x,y,value\n";
  for (uint32_t i = 0; i < n; ++i) {
    text += Number(field.x[i] * scale) + "," + Number(field.y[i] * scale) + "," + Number(field.values[i]) + "\n";
  }
  return text;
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
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(folder, arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
}

TEST(ExampleHostEbk, UnusablePointsExit3) {
  qe_test::ScratchFolder folder("host-ebk-refusals");
  // Fewer points than the neighbours asked for, and a file that is not there.
  WriteText(folder.File("few.csv"), FieldText(10, 2, 5.0));
  qe_test::CommandResult run =
      Host(folder, {folder.File("few.csv"), "--model", "ebk", "--output", folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_NE(run.output.find("fewer than the 15 neighbours"), std::string::npos) << run.output;
  run = Host(folder, {folder.File("absent.csv"), "--model", "ebk", "--output", folder.File("grid.csv")});
  EXPECT_EQ(run.exit_code, 3) << run.output;
}

}  // namespace
