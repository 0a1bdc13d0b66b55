// Agreement of the global polynomial model with R's gstat trend surfaces
// (gstat(formula = z ~ 1, locations = ~x+y, degree = p) without a
// variogram, p = 1..3): predictions; gstat's prediction variance
// sigma^2 (1 + q) as the squared standard error of a host row (validation
// type 1), sigma^2 being the model's CalculateError (the unweighted
// residual variance over n - terms); and leave-one-out predictions of the
// model's cross-validation table against gstat.cv, all to 1e-9 relative.
// gstat only serves as an independent comparison: the test writes the data
// and an R script, runs Rscript and reads the numbers back; where Rscript
// or gstat is missing the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/cross_validation_class.h"
#include "qeengine/data_table.h"
#include "qeengine/gpi2_2d.h"
#include "runtime/result_codes.h"
#include "support/kriging_modificators.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

constexpr const char* kRscript = "/usr/bin/Rscript";

bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

using F = share_ns::FieldStorageBase;

struct Records {
  std::vector<double> x, y, z;
};

// Coordinates and values on a grid of 1/1024 so that the decimal text both
// sides read is exact.
double Dyadic(double v) { return std::round(v * 1024.0) / 1024.0; }

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

std::vector<std::vector<double>> ReadRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    double v;
    while (fields >> v) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

TEST(Gpi2Gstat, TrendSurfacesAgreeWithGstat) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gpi_gstat");
  Records data;
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> noise(0.0, 0.7);
  for (int i = 0; i < 150; ++i) {
    const double x = Dyadic(u(rng)), y = Dyadic(u(rng));
    data.x.push_back(x);
    data.y.push_back(y);
    data.z.push_back(Dyadic(5.0 + 3.0 * std::sin(x / 20.0) + 0.03 * y + 0.0004 * x * y + noise(rng)));
  }
  std::vector<std::pair<double, double>> targets;
  for (int i = 0; i < 30; ++i) targets.emplace_back(Dyadic(u(rng) * 1.2 - 10.0), Dyadic(u(rng) * 1.2 - 10.0));
  {
    std::ofstream out(folder.File("a.txt"));
    out << "x y z\n";
    for (size_t i = 0; i < data.x.size(); ++i) out << Text(data.x[i]) << ' ' << Text(data.y[i]) << ' ' << Text(data.z[i]) << '\n';
    std::ofstream nd(folder.File("nd.txt"));
    nd << "x y\n";
    for (const auto& t : targets) nd << Text(t.first) << ' ' << Text(t.second) << '\n';
  }
  std::ostringstream script;
  script << "suppressMessages(library(gstat))\n"
         << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE)\n"
         << "nd <- read.table('" << folder.File("nd.txt") << "', header = TRUE)\n"
         << "options(digits = 17)\n"
         << "for (p in 1:3) {\n"
         << "  g <- gstat(formula = z ~ 1, locations = ~x+y, data = a, degree = p)\n"
         << "  r <- predict(g, newdata = nd, debug.level = 0)\n"
         << "  write.table(cbind(r$var1.pred, r$var1.var), paste0('" << folder.File("pred") << "', p, '.txt'),"
         << " row.names = FALSE, col.names = FALSE)\n"
         << "  cv <- gstat.cv(g, verbose = FALSE, debug.level = 0)\n"
         << "  write.table(cv$var1.pred, paste0('" << folder.File("cv") << "', p, '.txt'),"
         << " row.names = FALSE, col.names = FALSE)\n"
         << "}\n";
  {
    std::ofstream out(folder.File("run.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("run.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  // The data set (source id: the position in the files, which gstat.cv
  // follows; the node tree orders the records its own way) and its values.
  qe_ns::DataStorage2D storage(true);
  const F::eFieldID ids[] = {F::kSourceId, F::kValue};
  ASSERT_TRUE(storage.Init(2, ids, nullptr));
  ASSERT_TRUE(storage.SetnRecords(static_cast<int64_t>(data.x.size()), true));
  for (size_t i = 0; i < data.x.size(); ++i) {
    const auto r = static_cast<int64_t>(i);
    const double xy[2] = {data.x[i], data.y[i]};
    const auto id = static_cast<int32_t>(i);
    ASSERT_TRUE(storage.SetCoordinates(r, xy, 0));
    ASSERT_TRUE(storage.SetField(r, F::kSourceId, &id, 0));
    ASSERT_TRUE(storage.SetField(r, F::kValue, &data.z[i], 0));
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  const qe_test::StorageValueModificator values(&storage);
  // The targets as host rows.
  share_ns::DataTable<double, 0, 2> hostRows(true);
  const F::eFieldID rowIds[] = {F::kIncluded, F::kX, F::kY, F::kPredicted, F::kStandardError};
  ASSERT_TRUE(hostRows.Init(5, rowIds, nullptr));
  ASSERT_TRUE(hostRows.SetnRecords(static_cast<int64_t>(targets.size()), true));
  for (size_t t = 0; t < targets.size(); ++t) {
    hostRows.SetField(static_cast<int64_t>(t), F::kX, &targets[t].first, 0);
    hostRows.SetField(static_cast<int64_t>(t), F::kY, &targets[t].second, 0);
  }

  for (int32_t power = 1; power <= 3; ++power) {
    SCOPED_TRACE(testing::Message() << "power " << power);
    qe_ns::GPI2_2D model;
    model.SetData(&storage, &values);
    model.SetPower(power);
    const int32_t cancel = 0;
    ASSERT_EQ(model.InitGPI2(cancel), qe_ns::kSuccess);
    ASSERT_EQ(model.CalculateErrorCache(cancel), qe_ns::kSuccess);

    const auto predicted = ReadRows(folder.File("pred") + std::to_string(power) + ".txt");
    ASSERT_EQ(predicted.size(), targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
      const auto row = static_cast<int64_t>(t);
      ASSERT_EQ(model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, row, &hostRows),
                qe_ns::kSuccess);
      double ours = 0.0, se = 0.0;
      hostRows.GetField(row, F::kPredicted, &ours, 0);
      hostRows.GetField(row, F::kStandardError, &se, 0);
      EXPECT_NEAR(ours, predicted[t][0], 1e-9 * std::fabs(predicted[t][0])) << t;
      EXPECT_NEAR(se * se, predicted[t][1], 1e-9 * predicted[t][1]) << t;
      const double at[2] = {targets[t].first, targets[t].second};
      int err = -1;
      EXPECT_EQ(model.InPointFunc(nullptr, at, err, false), ours);
    }

    // Leave-one-out through the model's cross-validation table.
    const auto cv = ReadRows(folder.File("cv") + std::to_string(power) + ".txt");
    ASSERT_EQ(cv.size(), data.x.size());
    std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
    ASSERT_EQ(table->Build2(&model, cancel, nullptr), qe_ns::kSuccess);
    ASSERT_EQ(table->GetRowCount(), data.x.size());
    std::vector<bool> seen(data.x.size(), false);
    for (unsigned row = 0; row < table->GetRowCount(); ++row) {
      int32_t source = -1;
      double value = 0.0;
      ASSERT_TRUE(table->GetCell(row, {F::kSourceId, 0}, source));
      ASSERT_TRUE(table->GetCell(row, {F::kPredicted, 0}, value));
      ASSERT_GE(source, 0);
      ASSERT_LT(static_cast<size_t>(source), cv.size());
      seen[static_cast<size_t>(source)] = true;
      EXPECT_NEAR(value, cv[static_cast<size_t>(source)][0], 1e-9 * std::fabs(cv[static_cast<size_t>(source)][0]))
          << source;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(data.x.size()));
  }
}

}  // namespace
