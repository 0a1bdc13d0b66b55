// One empirical Bayesian model of weight 1 against R gstat's krige: runs the
// quick part of bench/compare_ebk_prediction.R on the prediction driver.
// Skipped where Rscript with gstat, or the driver (a bench program), is
// missing.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

constexpr const char* kRscript = "/usr/bin/Rscript";

TEST(EbkGstatPrediction, OneModelPerKindAgreesWithKrige) {
  if (::access(kRscript, X_OK) != 0) GTEST_SKIP() << "Rscript is not installed";
  const auto probe =
      qe_test::RunCommand(kRscript, {"-e", "suppressMessages({library(gstat); library(sp)}); cat('ok')"});
  if (probe.exit_code != 0 || probe.output.find("ok") == std::string::npos) GTEST_SKIP() << "R gstat is not installed";
  const std::string driver = std::string(QE_TEST_BINARY_DIR) + "/bench/bench_ebk_prediction_values";
  if (::access(driver.c_str(), X_OK) != 0) GTEST_SKIP() << "the prediction driver is not built";
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "..";
  const std::string script = (root / "bench" / "compare_ebk_prediction.R").lexically_normal().string();
  const auto run = qe_test::RunCommand(kRscript, {script, driver, "quick"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
}

}  // namespace
