// qe_ns::IDW2_3D: the inverse distance model the host constructs for points
// on the earth (qe_ns::DataStorage3DGeodesic), searched by straight-line
// (chord) distance through the geodesic tree by the embedded
// DataStorageNeighborFinder3D. The host predicts at (longitude, latitude) in
// the data set's angular unit; the data set converts them to its cartesian
// points (202, no value, for a latitude beyond the pole). The box that
// QueryOriginalDataBox reports is the one given by SetOriginalDataBox2D;
// spheroidBox is what IsSpheroidNeighborhood reports. Everything else is
// qe_ns::IDW2's (idw2.h); copies are deep.
#pragma once

#include "qeengine/data_storage_3d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/export.h"
#include "qeengine/idw2.h"

template <>
struct qe_ns::IDW2Geometry<qe_ns::DataStorage3DGeodesic> {
  static constexpr int kCoordinates = 3;
  static constexpr bool kGeographic = true;
  using Finder = ::DataStorageNeighborFinder3D;
  static Finder MakeFinder() { return Finder(); }
  static void AttachFinder(Finder& finder, qe_ns::DataStorage3DGeodesic* storage) {
    finder.SetDataStorage(storage);
  }
};

extern template class qe_ns::IDW2<qe_ns::DataStorage3DGeodesic, 1, 2>;

namespace qe_ns {

class QE_EXPORT IDW2_3D final : public IDW2<DataStorage3DGeodesic, 1, 2> {
 public:
  IDW2_3D();
  IDW2_3D(const IDW2_3D& other);
  IDW2_3D& operator=(const IDW2_3D& other);
  ~IDW2_3D() override;
};

}  // namespace qe_ns
