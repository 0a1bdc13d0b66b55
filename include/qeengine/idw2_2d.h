// qe_ns::IDW2_2D: the inverse distance model the host constructs for planar
// points (qe_ns::DataStorage2D), searched through the storage's node tree by
// the embedded DataStorageNeighborFinder2D (distances in units of the
// search's first semi-axis). Everything it does is qe_ns::IDW2's (idw2.h);
// the final class fixes the storage and gives the host a class of its own
// to create, copy, assign and destroy. Copies are deep: see idw2.h.
//
// Road of one request:
//   qe_ns::IDW2_2D model;                // power 2 by default
//   model.SetData(&points);              // a built DataStorage2D, borrowed
//   NeighboursSearchParam search;        // e.g. the 15 nearest
//   search.a = search.b = radius; search.minNeighbours = search.maxNeighbours = 15;
//   static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search);
//   double value = model.InPointFunc(status, xy, err, false);
#pragma once

#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/export.h"
#include "qeengine/idw2.h"

template <>
struct qe_ns::IDW2Geometry<qe_ns::DataStorage2D> {
  static constexpr int kCoordinates = 2;
  static constexpr bool kGeographic = false;
  using Finder = ::DataStorageNeighborFinder2D;
  // Distances in units of the first semi-axis, as the models search.
  static Finder MakeFinder() { return Finder(true); }
  static void AttachFinder(Finder& finder, qe_ns::DataStorage2D* storage) { finder.SetDataStorage(storage); }
};

extern template class qe_ns::IDW2<qe_ns::DataStorage2D, 1, 2>;

namespace qe_ns {

class QE_EXPORT IDW2_2D final : public IDW2<DataStorage2D, 1, 2> {
 public:
  IDW2_2D();
  IDW2_2D(const IDW2_2D& other);
  IDW2_2D& operator=(const IDW2_2D& other);
  ~IDW2_2D() override;
};

}  // namespace qe_ns
