// Areal kriging against R's gstat where the two coincide: polygons under
// three cells are point records at their centroids, so with continuous
// values, no nugget and every polygon a neighbour, areal ordinary kriging
// at points is gstat's krige of the centroid values, and a target polygon
// is gstat's block kriging with the polygon's cell centres (relative to the
// prediction location) as the block discretisation. Predictions and
// variances to 1e-6 relative.
//
// Correspondence: our exponential of range R is exp(-3d/R) <-> vgm(psill,
// "Exp", R/3). gstat only serves as an independent comparison; where Rscript
// or gstat is missing the test is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/areal_kriging.h"
#include "support/area_covariance_oracle.h"
#include "support/child_process.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"
#include "support/scratch_folder.h"

namespace {

using qe_ns::ArealDataManager;
using qe_ns::ArealKriging;
using share_ns::FieldStorageBase;

constexpr const char* kRscript = "/usr/bin/Rscript";
const volatile int32_t kNoCancel = 0;

bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

double Dyadic(double v) { return std::round(v * 256.0) / 256.0; }

TEST(ArealGstatTest, PointRecordsAndBlocksEqualKrige) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("areal-gstat");

  // Squares of side 0.5 about dyadic centres: at most one cell centre
  // inside, so each is a point record at its centre.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> u(0.0, 30.0), z(1.0, 9.0);
  std::vector<qe_test::ArealPolygon> polygons;
  std::ofstream data(folder.File("data.txt"));
  data << "x y z\n";
  for (int k = 0; k < 30; ++k) {
    const double x = Dyadic(u(random)), y = Dyadic(u(random)), v = Dyadic(z(random));
    polygons.push_back({{qe_test::Rectangle(x - 0.25, y - 0.25, x + 0.25, y + 0.25)}, v, 0.0});
    data << Text(x) << ' ' << Text(y) << ' ' << Text(v) << '\n';
  }
  data.close();
  auto table = qe_test::MakePolygonTable(polygons);
  ArealDataManager::Handle manager;
  ASSERT_EQ(ArealDataManager::SharedInstance(manager, {qe_ns::GeostatDataGrid<2>::kContinuous}, {table.get()}, nullptr,
                                             1.0, kNoCancel),
            0);
  ASSERT_EQ(manager->GetError(), 0);
  for (int64_t r = 0; r < manager->GetDataSet(0).GetnRecords(); ++r) ASSERT_FALSE(manager->GetDataSet(0).IsRaster(r));

  ArealKriging model;
  model.dataManager = manager.Get();
  model.constrained[0] = true;
  model.sillModels = qe_test::UnivariateModel(0.0, 2.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 18.0));
  ASSERT_EQ(model.Build(kNoCancel), 0);
  NeighboursSearchParam all;
  all.a = all.b = 1000.0;
  all.angle = 90.0;
  all.maxNeighbours = 1000;
  ASSERT_EQ(model.SetNeighborFinderParam(0, &all), 0);

  const double points[][2] = {{3.5, 4.25}, {15.0, 15.0}, {27.75, 2.5}, {8.0, 26.0}, {33.0, 31.0}};
  std::ofstream nd(folder.File("nd.txt"));
  nd << "x y\n";
  for (const auto& p : points) nd << Text(p[0]) << ' ' << Text(p[1]) << '\n';
  nd.close();

  // The target polygon's cells from the independent rasteriser, relative to
  // the prediction location.
  const qe_test::Polygon target = {qe_test::Rectangle(10.3, 12.2, 17.7, 16.8)};
  const auto cells = qe_test::PolygonCells(target, 1.0, 1.0);
  ASSERT_GT(cells.size(), 3u);
  const double centre[2] = {14.0, 14.5};
  std::ofstream block(folder.File("block.txt"));
  block << "x y weights\n";
  // gstat takes the weights as they are: they sum to 1.
  for (const auto& c : cells)
    block << Text(c.x - centre[0]) << ' ' << Text(c.y - centre[1]) << ' ' << Text(1.0 / cells.size()) << '\n';
  block.close();

  std::ostringstream script;
  script << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
         << "d <- read.table('" << folder.File("data.txt") << "', header = TRUE); coordinates(d) <- ~x+y\n"
         << "nd <- read.table('" << folder.File("nd.txt") << "', header = TRUE); coordinates(nd) <- ~x+y\n"
         << "b <- read.table('" << folder.File("block.txt") << "', header = TRUE); b[] <- lapply(b, as.numeric)\n"
         << "m <- vgm(2, 'Exp', 6)\n"
         << "r <- krige(z ~ 1, d, nd, model = m, debug.level = 0)\n"
         << "writeLines(sprintf('%.17g %.17g', r$var1.pred, r$var1.var), '" << folder.File("points.txt") << "')\n"
         << "c0 <- data.frame(x = " << Text(centre[0]) << ", y = " << Text(centre[1]) << "); coordinates(c0) <- ~x+y\n"
         << "q <- krige(z ~ 1, d, c0, model = m, block = b, debug.level = 0)\n"
         << "writeLines(sprintf('%.17g %.17g', q$var1.pred, q$var1.var), '" << folder.File("blocks.txt") << "')\n";
  {
    std::ofstream out(folder.File("case.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("case.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  std::ifstream theirs(folder.File("points.txt"));
  for (const auto& p : points) {
    double pred = NAN, var = NAN;
    ASSERT_TRUE(theirs >> pred >> var);
    int err = -1;
    model.outputFlags = 16;
    const double ours = model.InPointFunc(nullptr, p, err, false);
    ASSERT_EQ(err, 0);
    model.outputFlags = 512;
    const double se = model.InPointFunc(nullptr, p, err, false);
    ASSERT_EQ(err, 0);
    EXPECT_NEAR(ours, pred, 1e-6 * std::fabs(pred)) << p[0] << ' ' << p[1];
    EXPECT_NEAR(se * se, var, 1e-6 * var) << p[0] << ' ' << p[1];
  }

  auto targets = qe_test::MakePolygonTable(std::vector<qe_test::Polygon>{target});
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kIncluded, FieldStorageBase::kPredicted,
                                            FieldStorageBase::kStandardError};
  ASSERT_TRUE(targets->AddFields(3, ids, nullptr));
  ASSERT_EQ(model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPolygonRows, 0, targets.get()), 0);
  double pred = NAN, var = NAN, ours = NAN, se = NAN;
  std::ifstream blocks(folder.File("blocks.txt"));
  ASSERT_TRUE(blocks >> pred >> var);
  ASSERT_TRUE(targets->GetField(0, FieldStorageBase::kPredicted, &ours, 0));
  ASSERT_TRUE(targets->GetField(0, FieldStorageBase::kStandardError, &se, 0));
  EXPECT_NEAR(ours, pred, 1e-6 * std::fabs(pred));
  EXPECT_NEAR(se * se, var, 1e-6 * var);
}

}  // namespace
