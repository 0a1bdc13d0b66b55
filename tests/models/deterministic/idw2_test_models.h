// The inverse distance model over storages searched by the brute-force
// test finder, so that the model's own rules are tested apart from the node
// tree: BrutePlanarStorage and BruteGeodesicStorage are in-memory data sets
// whose IDW2 instances embed qe_test::BruteForceNeighbourFinder.
#pragma once

#include "support/brute_force_neighbour_finder.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/idw2.h"

namespace qe_test {

struct BrutePlanarStorage : qe_ns::DataStorage2D {
  BrutePlanarStorage() : qe_ns::DataStorage2D(true) {}
};

// WGS 84 in degrees.
struct BruteGeodesicStorage : qe_ns::DataStorage3DGeodesic {
  BruteGeodesicStorage()
      : qe_ns::DataStorage3DGeodesic(true, 6378137.0, 0.00669437999014, -180.0, 0.017453292519943295, L"Degree") {}
};

}  // namespace qe_test

template <>
struct qe_ns::IDW2Geometry<qe_test::BrutePlanarStorage> {
  static constexpr int kCoordinates = 2;
  static constexpr bool kGeographic = false;
  using Finder = qe_test::BruteForceNeighbourFinder<2>;
  static Finder MakeFinder() { return Finder(); }
  static void AttachFinder(Finder& finder, qe_test::BrutePlanarStorage* storage) { finder.points = storage; }
};

template <>
struct qe_ns::IDW2Geometry<qe_test::BruteGeodesicStorage> {
  static constexpr int kCoordinates = 3;
  static constexpr bool kGeographic = true;
  using Finder = qe_test::BruteForceNeighbourFinder<3>;
  static Finder MakeFinder() { return Finder(); }
  static void AttachFinder(Finder& finder, qe_test::BruteGeodesicStorage* storage) { finder.points = storage; }
};

namespace qe_test {

using BrutePlanarIdw = qe_ns::IDW2<BrutePlanarStorage, 1, 2>;
using BruteGeodesicIdw = qe_ns::IDW2<BruteGeodesicStorage, 1, 2>;

}  // namespace qe_test

extern template class qe_ns::IDW2<qe_test::BrutePlanarStorage, 1, 2>;
extern template class qe_ns::IDW2<qe_test::BruteGeodesicStorage, 1, 2>;
