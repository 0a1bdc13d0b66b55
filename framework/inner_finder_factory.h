// The inner finders that NeighborsShortestPathFindNeighbors builds, one
// overload per pair of data and barrier storages: planar data with line
// features, and the diffusion kernel's lattice grid with barrier segments
// in lattice units (models/diffusion/lattice_grid_finder.cpp).
//
// Each returns the built finder, or null when the type is not served or the
// build fails; a failed allocation may throw.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/barrier_visibility.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/progress_bar.h"

namespace share_ns {
class DataRasterStorage;
}

namespace qe_ns {

std::shared_ptr<NeighbourFinderParam> MakeInnerFinder(int type, DataStorage2D* data, FeatureStorage2D* barriers,
                                                      double d, double t, int minimumCount, int maximumCount,
                                                      const volatile int32_t& cancel, share_ns::ProgressBar* progress);

// Type 5 searches shortest paths around the segments over the grid's
// nodes (a point copy of the grid is made), type 6 the grid's own disc
// query; the counts are not used.
std::shared_ptr<NeighbourFinderParam> MakeInnerFinder(int type, share_ns::DataRasterStorage* grid,
                                                      CellSegments* barriers, double d, double t, int minimumCount,
                                                      int maximumCount, const volatile int32_t& cancel,
                                                      share_ns::ProgressBar* progress);

}  // namespace qe_ns
