// A host program outside the project: four measured points at the corners of
// a unit square, inverse distance weighting over all of them, one prediction
// at the centre printed. The centre is equally far from every corner, so the
// prediction is the plain mean 2.5; exit code 1 when it is not.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <qeengine/base_class_status.h>
#include <qeengine/data_storage_2d.h>
#include <qeengine/field_storage_base.h>
#include <qeengine/idw2_2d.h>
#include <qeengine/neighbour_finder_param.h>

int main() {
  using Field = share_ns::FieldStorageBase;
  const double points[4][3] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}};

  qe_ns::DataStorage2D storage;
  const Field::eFieldID fields[] = {Field::kValue};
  if (!storage.Init(1, fields, nullptr) || !storage.SetnRecords(4, true)) return 1;
  for (int64_t i = 0; i < 4; ++i) {
    if (!storage.SetCoordinates(i, points[i], 0) || !storage.SetField(i, Field::kValue, &points[i][2], 0)) return 1;
  }
  if (!storage.BuildNodes(nullptr)) return 1;

  qe_ns::IDW2_2D model;  // power 2
  model.SetData(&storage);
  NeighboursSearchParam search;
  search.a = search.b = 2.0;
  search.minNeighbours = search.maxNeighbours = 4;
  if (static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search) != 0) return 1;
  double box[2][2] = {{0, 0}, {1, 1}};
  model.SetOriginalDataBox2D(box);

  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  const double centre[2] = {0.5, 0.5};
  int err = 0;
  const double value = model.InPointFunc(status.get(), centre, err, false);
  std::printf("prediction at (0.5, 0.5): %.17g (code %d)\n", value, err);
  return err == 0 && std::fabs(value - 2.5) < 1e-12 ? 0 : 1;
}
