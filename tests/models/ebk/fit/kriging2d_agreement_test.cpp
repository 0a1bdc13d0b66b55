// One empirical Bayesian model of weight 1 against the project's ordinary
// kriging (Kriging2D) on the same points: kind 6 is Exponential of range a,
// kind 8 KBessel of shape nu and range a; the new-measurement prediction is
// a measurement error of 0 %, the error-free one of 100 %.
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/prediction_at_point.h"
#include "qeengine/covariance_model.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/kriging2d.h"
#include "support/idw_reference.h"
#include "support/kriging_modificators.h"
#include "support/matrix_values.h"
#include "support/reference_covariance_components.h"

namespace {

class EbkKriging2DAgreement : public qe_test::MatrixSlotTest {};

// Both engines get the same points, model and locations, and must agree on the prediction and its
// standard error for each kind, with and without the nugget in the predicted quantity.
TEST_F(EbkKriging2DAgreement, OneModelIsOrdinaryKriging) {
  qe_ns::DataStorage2D storage{true};
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, qe_test::SmoothFieldPoints(30, 100.0, 2.0, 5), false));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // The points are read back from the storage rather than taken from the generator, so both
  // engines see the same set in the same precision.
  const std::vector<qe_test::IdwPoint> points = qe_test::ReadPoints<2>(storage);
  std::vector<double> xy;
  std::vector<double> z;
  for (const auto& p : points) {
    // Coordinates are interleaved as x, y because the matrix below takes its elements row by row,
    // one point per row.
    xy.push_back(p.xyz[0]);
    xy.push_back(p.xyz[1]);
    z.push_back(p.value);
  }
  qe_ns::EBK_DataBase<double> data;
  data.coordinates = Matrix<double>(static_cast<uint32_t>(points.size()), 2, xy);
  data.values = Vector<double>(z);

  // Pairs the kind number of one engine with the covariance component of the other. The shape
  // matters only for KBessel; the exponential case passes 0.
  struct Case {
    int32_t kind;
    int32_t component;
    double shape;
  };
  const double nugget = 0.3;
  const double sill = 2.0;
  const double range = 40.0;
  for (const Case& c : {Case{6, qe_ns::Exponential, 0.0}, Case{8, qe_ns::KBessel, 1.5}}) {
    for (int addNugget = 0; addNugget < 2; ++addNugget) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << " addNugget " << addNugget);
      qe_ns::DataModificatorsManager manager;
      manager.AddDataSet(&storage);
      manager.AddDataLayer(new qe_test::StorageValueModificator(&storage));
      auto* component = c.component == qe_ns::KBessel ? new qe_test::IsotropicComponent(c.component, range, c.shape)
                                                      : new qe_test::IsotropicComponent(c.component, range);
      // At 100 % the whole nugget counts as measurement error and is left out of the predicted
      // quantity; at 0 % it belongs to a new measurement and widens the standard error.
      const qe_ns::CombinedSillModels sills =
          qe_test::UnivariateModel(nugget, sill, component, addNugget != 0 ? 0.0 : 100.0);
      // Two objects with the same data and model, because an object delivers one kind of output:
      // the second is switched to the standard error by its output flags.
      qe_ns::Kriging2D value;
      qe_ns::Kriging2D error;
      for (qe_ns::Kriging2D* m : {&value, &error}) {
        m->dataManager = &manager;
        m->sillModels = sills;
        m->krigingType = 0;
      }
      error.outputFlags = 512;
      NeighboursSearchParam p;
      // A very large radius, with the minimum and maximum both equal to the number of points, puts
      // every point in the neighbourhood. The other engine is given the whole data set, so a
      // smaller neighbourhood would solve a different system.
      p.a = p.b = 1e6;
      p.minNeighbours = p.maxNeighbours = static_cast<int>(points.size());
      p.sectorType = 0;
      for (qe_ns::Kriging2D* m : {&value, &error}) {
        // Preparation comes first; the neighbour finders are then counted and configured, and only
        // after that are the weight statuses created.
        ASSERT_EQ(m->PrepareDataForResult(), 0);
        for (unsigned i = 0; i < m->GetnNeighborFinders(); ++i) ASSERT_EQ(m->SetNeighborFinderParam(i, &p), 0);
      }
      std::unique_ptr<sb_ns::BaseClassStatus> status(value.CreateNeighborWeightsStatus());
      std::unique_ptr<sb_ns::BaseClassStatus> errorStatus(error.CreateNeighborWeightsStatus());
      qe_ns::EbkMergedModel model;
      // With a single model of weight 1 the mixture is that model, so no spread between models
      // adds to the standard error.
      model.weight = 1.0;
      model.nugget = nugget;
      model.partialSill = sill;
      model.parameterA = range;
      model.parameterB = c.shape;
      for (const std::array<double, 2>& at : {std::array<double, 2>{13.0, 71.0}, std::array<double, 2>{55.5, 20.25}}) {
        // Both codes start at -1, so a call that never sets its code fails the checks below
        // instead of passing as success.
        int err = -1;
        int err2 = -1;
        const double want = value.InPointFunc(status.get(), at.data(), err, false);
        const double wantSe = error.InPointFunc(errorStatus.get(), at.data(), err2, false);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(err2, 0);
        qe_ns::EmpiricalBayesianKrigingResults r;
        // One call returns both results, where the other engine needed two objects.
        r.wantValue = r.wantStandardError = 1;
        qe_ns::ContextSlotHolder holder;
        ASSERT_EQ(qe_ns::EbkPredictAtPoint(r, qe_ns::DataGridAdapterFor<double>(1, 2), 1, &model, data,
                                           Vector<double>({at[0], at[1]}), 0, c.kind, false, addNugget != 0, holder),
                  0);
        // KBessel's range factor is Kriging2D's own root of the 0.05 level,
        // a few 1e-9 from the closed form (which gstat's Matérn matches to
        // 1e-14, bench/compare_ebk_prediction.R).
        const double tolerance = c.kind == 6 ? 1e-9 : 1e-8;
        // The tolerance is relative: it is multiplied by the size of the expected result.
        EXPECT_NEAR(r.value, want, tolerance * std::fabs(want));
        EXPECT_NEAR(r.standardError, wantSe, tolerance * wantSe);
      }
    }
  }
}

}  // namespace
