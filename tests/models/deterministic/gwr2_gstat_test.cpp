// Agreement of the second-generation regression with R's gstat local trend
// surfaces: power p = 1 and 2 with the uniform kernel (8), no
// condition-number limit, no smoothing and a search of the 20 nearest is
// gstat(formula = z ~ 1, locations = ~x+y, degree = p, nmax = 20) without a
// variogram: predictions and gstat.cv's leave-one-out predictions to 1e-9
// relative, except where the 20th and 21st distances tie (the two searches
// may keep different points). gstat only serves as
// an independent comparison: the test writes the data and an R script,
// runs Rscript and reads the numbers back; without Rscript or gstat it is
// skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "gwr2_test_data.h"
#include "qeengine/gwr2_2d.h"
#include "support/child_process.h"
#include "support/idw_reference.h"
#include "support/scratch_folder.h"

namespace {

constexpr const char* kRscript = "/usr/bin/Rscript";
constexpr int kNearest = 20;

bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

// Values on a grid of 1/1024 so that the decimal text both sides read is
// exact.
double Dyadic(double v) { return std::round(v * 1024.0) / 1024.0; }

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

std::vector<double> ReadColumn(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> values;
  double v;
  while (in >> v) values.push_back(v);
  return values;
}

// True when the 20th and 21st nearest distances from at (record excluded
// left out) are equal to within a relative 1e-12.
bool TiesAtTheCut(const std::vector<qe_test::IdwPoint>& points, const double* at, int64_t excluded) {
  std::vector<double> d;
  for (size_t j = 0; j < points.size(); ++j) {
    if (static_cast<int64_t>(j) == excluded) continue;
    d.push_back(std::hypot(points[j].xyz[0] - at[0], points[j].xyz[1] - at[1]));
  }
  std::sort(d.begin(), d.end());
  return d.size() > kNearest && std::fabs(d[kNearest] - d[kNearest - 1]) <= 1e-12 * d[kNearest];
}

TEST(Gwr2Gstat, LocalPolynomialsAgreeWithGstatLocalTrends) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gwr2_gstat");
  std::mt19937_64 rng(3141);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<qe_test::IdwPoint> source;
  for (int i = 0; i < 250; ++i) {
    qe_test::IdwPoint p;
    p.xyz = {Dyadic(u(rng)), Dyadic(u(rng)), 0.0};
    p.value = Dyadic(3.0 + 2.0 * std::sin(p.xyz[0] / 15.0) + 0.02 * p.xyz[1] + noise(rng));
    p.sourceId = i;
    source.push_back(p);
  }
  for (int i = 0; i < 12; ++i) source[static_cast<size_t>(i)].xyz = {10.0 * (i % 4) + 40.0, 10.0 * (i / 4) + 40.0, 0.0};
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, source, false));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  const std::vector<qe_test::IdwPoint> points = qe_test::ReadPoints<2>(storage);
  std::vector<std::array<double, 2>> targets;
  for (int i = 0; i < 60; ++i) targets.push_back({Dyadic(u(rng) * 0.9 + 5.0), Dyadic(u(rng) * 0.9 + 5.0)});
  targets.push_back({55.0, 55.0});
  {
    std::ofstream out(folder.File("a.txt"));
    out << "x y z\n";
    for (const auto& p : points) out << Text(p.xyz[0]) << ' ' << Text(p.xyz[1]) << ' ' << Text(p.value) << '\n';
    std::ofstream nd(folder.File("nd.txt"));
    nd << "x y\n";
    for (const auto& t : targets) nd << Text(t[0]) << ' ' << Text(t[1]) << '\n';
  }
  for (int power : {1, 2}) {
    const std::string p = std::to_string(power);
    {
      std::ofstream script(folder.File("run.R"));
      script << "suppressMessages(library(gstat))\n"
             << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE)\n"
             << "nd <- read.table('" << folder.File("nd.txt") << "', header = TRUE)\n"
             << "g <- gstat(formula = z ~ 1, locations = ~x+y, data = a, degree = " << power
             << ", nmax = " << kNearest << ")\n"
             << "r <- predict(g, newdata = nd, debug.level = 0)\n"
             << "write.table(format(r$var1.pred, digits = 17), '" << folder.File("pred" + p + ".txt")
             << "', row.names = FALSE, col.names = FALSE, quote = FALSE)\n"
             << "cv <- gstat.cv(g, verbose = FALSE, debug.level = 0)\n"
             << "write.table(format(cv$var1.pred, digits = 17), '" << folder.File("cv" + p + ".txt")
             << "', row.names = FALSE, col.names = FALSE, quote = FALSE)\n";
    }
    const auto run = qe_test::RunCommand(kRscript, {folder.File("run.R")});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<double> predicted = ReadColumn(folder.File("pred" + p + ".txt"));
    const std::vector<double> validated = ReadColumn(folder.File("cv" + p + ".txt"));
    ASSERT_EQ(predicted.size(), targets.size());
    ASSERT_EQ(validated.size(), points.size());

    qe_test::CountingFieldValues values(&storage, "gstat");
    qe_ns::GWR22D model;
    model.SetData(&storage, &values);
    NeighboursSearchParam search;
    search.a = search.b = 1000.0;
    search.minNeighbours = search.maxNeighbours = kNearest;
    ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search), 0);
    model.SetPower(power);
    model.SetWeightFunction(eWeightFunction8, 1000.0);
    model.UseConditionNumberLimit(false);
    const volatile int32_t go = 0;
    ASSERT_EQ(model.InitGWR2(go), 0);
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
    int compared = 0, tied = 0;
    for (size_t t = 0; t < targets.size(); ++t) {
      if (TiesAtTheCut(points, targets[t].data(), -1)) {
        ++tied;
        continue;
      }
      double v = 0.0;
      ASSERT_EQ(model.InPointFuncInternalImpl(status.get(), targets[t].data(), v, -1), 0);
      EXPECT_NEAR(v, predicted[t], 1e-9 * std::fabs(predicted[t])) << "power " << power << " target " << t;
      ++compared;
    }
    for (size_t i = 0; i < points.size(); ++i) {
      const int64_t record = static_cast<int64_t>(i);
      if (TiesAtTheCut(points, points[i].xyz.data(), record)) {
        ++tied;
        continue;
      }
      double v = 0.0;
      ASSERT_EQ(model.InPointFuncInternalImpl(status.get(), points[i].xyz.data(), v, record), 0);
      EXPECT_NEAR(v, validated[i], 1e-9 * std::fabs(validated[i])) << "power " << power << " record " << i;
      ++compared;
    }
    EXPECT_GT(compared, 280);
    EXPECT_GT(tied, 0);
  }
}

}  // namespace
