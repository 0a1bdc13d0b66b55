// Brute-force polygon covariances for the areal tests: the average of the
// point covariance over every pair of cells of two polygons, each cell
// weighted by its mask value, summed in long double. No lag is grouped or
// transformed, so it checks the convolution cache's FFT correlation, its
// distance and moment records alike.
//
// A polygon is a list of weighted cell centres: taken from an areal data set
// (the record's last mask, or its point), or from the independent even-odd
// rasteriser (under three cells: the polygon's centroid).
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "qeengine/geostat_data_grid.h"
#include "support/polygon_tables.h"

namespace qe_test {

struct WeightedCell {
  double x;
  double y;
  double w;
};

// The cells with a positive last-mask value of a raster record (centres
// (i sx, j sy)), or the point of a point record with weight 1.
std::vector<WeightedCell> RecordCells(const qe_ns::GeostatDataGrid<2>& data, int64_t record);

// The inside cells of the even-odd rasteriser with weight 1; under three
// cells, the centroid (computed here in long double) with weight 1.
std::vector<WeightedCell> PolygonCells(const Polygon& polygon, double sx, double sy);

// sum wa wb CovarianceBetween(va, vb, b - a, option 0) / (sum wa sum wb).
long double BruteForceCovariance(const qe_ns::CombinedSillModels& model, uint32_t va, uint32_t vb,
                                 const std::vector<WeightedCell>& a, const std::vector<WeightedCell>& b);

// sum w CovarianceBetween(0, v, cell - p, option 0) / sum w.
long double BruteForcePointCovariance(const qe_ns::CombinedSillModels& model, uint32_t v,
                                      const std::vector<WeightedCell>& cells, const double* point);

}  // namespace qe_test
