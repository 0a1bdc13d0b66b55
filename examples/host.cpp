// The example host: the library's main job, as a GIS host does it.
//
//  1. build a planar data set of measured points (here a reproducible
//     synthetic field: a smooth surface plus noise),
//  2. configure inverse distance weighting (power 2, the 15 nearest points),
//  3. cross-validate it (leave one out) and print the summary numbers,
//  4. predict a small grid over the data's extent and print it.
//
// Exit code 0 on success, 1 with a message on any failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/neighbour_finder_param.h"

namespace {

using Field = share_ns::FieldStorageBase;

constexpr int kPoints = 4000;
constexpr double kExtent = 1000.0;  // points lie in [0, 1000) x [0, 1000)
constexpr int kGrid = 6;            // predicted grid: kGrid x kGrid nodes

// The measured field: the same on every run (fixed seed).
bool AddPoints(qe_ns::DataStorage2D& points) {
  const Field::eFieldID fields[] = {Field::kSourceId, Field::kValue};
  if (!points.Init(2, fields, nullptr)) return false;
  std::mt19937_64 random(20261226);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t i = 0; i < kPoints; ++i) {
    const double xy[2] = {kExtent * unit(random), kExtent * unit(random)};
    const double u = xy[0] / kExtent, v = xy[1] / kExtent;
    const double value = 100.0 + 20.0 * std::sin(6.0 * u) * std::cos(4.0 * v) + 15.0 * u + (unit(random) - 0.5);
    const int64_t record = points.AddRecord(true);
    if (record < 0 || !points.SetCoordinates(record, xy, 0) || !points.SetField(record, Field::kSourceId, &i, 0) ||
        !points.SetField(record, Field::kValue, &value, 0)) {
      return false;
    }
  }
  const int32_t noCancel = 0;
  return points.BuildNodes(&noCancel);  // the spatial tree every search uses
}

int Fail(qe_ns::IDW2_2D& model, const char* what, int code) {
  wchar_t message[256] = L"";
  model.GetErrorString(code, message, 256);
  std::fprintf(stderr, "%s failed (code %d): %ls\n", what, code, message);
  return 1;
}

}  // namespace

int main() {
  // 1. The data set: records in a temporary file, owned by the host.
  qe_ns::DataStorage2D points;
  if (!AddPoints(points)) {
    std::fprintf(stderr, "could not build the data set\n");
    return 1;
  }

  // 2. The model borrows the data set; its finder holds the search.
  qe_ns::IDW2_2D model;
  model.power = 2.0;
  model.SetData(&points);
  NeighboursSearchParam search;
  search.a = search.b = kExtent / 10;  // the search circle (distance unit)
  search.minNeighbours = search.maxNeighbours = 15;
  search.sectorType = 0;  // one sector
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  if (finder->SetParam(&search) != 0) {
    std::fprintf(stderr, "the search was refused\n");
    return 1;
  }

  // 3. Leave-one-out cross-validation through the result table.
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  if (table == nullptr || !table->Init(CrossValidation::eLeaveOneOut)) {
    std::fprintf(stderr, "could not create the cross-validation table\n");
    return 1;
  }
  const int32_t noCancel = 0;
  if (int code = table->Build2(&model, noCancel, nullptr); code != 0) return Fail(model, "cross-validation", code);
  std::vector<CrossValidationClass::meta_item> numbers;
  table->FillMetadata(numbers);
  std::printf("Inverse distance weighting, power %.1f, %d nearest of %d points\n", model.power,
              search.maxNeighbours, kPoints);
  std::printf("Cross-validation (leave one out):\n");
  for (const auto& number : numbers) {
    if (number.id == 0 || number.id == 1 || number.id == 4) {  // count, mean error, root-mean-square error
      std::printf("  %-18ls %.6g\n", number.caption.c_str(), number.value);
    }
  }

  // 4. Predictions on a grid over the data's box, with a status of our own.
  double box[2][2];
  if (int code = model.QueryOriginalDataBox(box); code != 0) return Fail(model, "the data box", code);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  if (status == nullptr) return Fail(model, "the prediction status", 2);
  std::printf("Predicted surface (%d x %d nodes, x across, y down):\n", kGrid, kGrid);
  for (int j = 0; j < kGrid; ++j) {
    const double y = box[0][1] + (box[1][1] - box[0][1]) * j / (kGrid - 1);
    std::printf(" ");
    for (int i = 0; i < kGrid; ++i) {
      const double xy[2] = {box[0][0] + (box[1][0] - box[0][0]) * i / (kGrid - 1), y};
      int err = 0;
      const double value = model.InPointFunc(status.get(), xy, err, false);
      if (err != 0) return Fail(model, "prediction", err);
      std::printf(" %9.3f", value);
    }
    std::printf("\n");
  }
  return 0;
}
