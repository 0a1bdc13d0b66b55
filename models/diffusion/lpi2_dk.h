// The two local polynomial fits of the diffusion kernel's lattice grid
// (storage/data_raster_storage.h): LPI2_DK1 fits the spread weight (field
// 18) with every grid record weighing 1; LPI2_DK2 fits the spread value
// (field 17) with each record weighted by its spread weight. Both search
// around the barrier segments in lattice units when there are any.
//
// The kernel fills the grid, calls Init2 (DK2 first in value mode), then
// SetProcessSearch with its radius R: the compact quintic kernel (id 5) of
// parameter R, order 1, stability proportion 0.25; DK2 also drops its
// cutting proportion to 0.
#pragma once

#include "framework/barrier_visibility.h"
#include "qeengine/lpi2.h"
#include "storage/data_raster_storage.h"

namespace qe_ns {

extern template class NeighborsShortestPathFindNeighbors<share_ns::DataRasterStorage, CellSegments>;
extern template class LPI2<share_ns::DataRasterStorage, 1, 2, CellSegments, 1, 1>;
extern template class LPI2<share_ns::DataRasterStorage, 1, 2, CellSegments, 2, 1>;

using LPI2_DK1 = LPI2<share_ns::DataRasterStorage, 1, 2, CellSegments, 1, 1>;
using LPI2_DK2 = LPI2<share_ns::DataRasterStorage, 1, 2, CellSegments, 2, 1>;

// The search and fit settings the kernel applies after a successful Init2.
template <class Fit>
void SetProcessSearch(Fit& fit, double radius) {
  fit.SetWeightFunction(eWeightFunction5, radius);
  fit.SetOrder(1);
  fit.SetStabilityProportion(0.25);
}

}  // namespace qe_ns
