// The textbook areal kriging system for the tests, in long double: polygon
// covariances averaged over every pair of their cells (cells from the
// independent even-odd rasteriser, or as the test gives them), the noise of
// rates and events on the diagonal, taper weights on the off-diagonal, the
// unbiasedness constraints of the constrained tables as Lagrange rows, and
// one dense Gaussian solve. Nothing is scaled, decomposed or cached, so it
// checks the model's scaling, eigen solve and constraint system alike.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "qeengine/geostat_data_grid.h"
#include "support/area_covariance_oracle.h"

namespace qe_test {

struct OraclePolygon {
  std::vector<WeightedCell> cells;
  double value = 0.0;  // what GetData answers: the value, the rate or the event rate
  double nt = 1.0;     // what GetNT answers: the population, or time x area
  double area = 0.0;   // what GetArea answers
};

struct OracleTable {
  qe_ns::GeostatDataGrid<2>::DataType type = qe_ns::GeostatDataGrid<2>::kContinuous;
  bool constrained = false;
  double mean = 0.0;
  double overdispersion = 0.0;
  std::vector<OraclePolygon> polygons;
};

struct OracleNeighbour {
  int table;
  int64_t record;
  double weight = 1.0;
};

struct OraclePlace {
  int kind = 0;                     // 0 point, 1 source polygon of table 0, 2 target polygon
  double point[2] = {0.0, 0.0};     // kind 0
  int64_t record = -1;              // kind 1
  std::vector<WeightedCell> cells;  // kind 2
  double area = 1.0;                // kind 2: the factor of event predictions
};

struct OracleResult {
  bool solved = false;
  long double prediction = 0.0L;
  long double stdError = 0.0L;
  std::vector<long double> applied;  // w_k lambda_k, the factor of each neighbour's value
};

OracleResult ArealKrigingOracle(const qe_ns::CombinedSillModels& model, const std::vector<OracleTable>& tables,
                                const std::vector<OracleNeighbour>& neighbours, const OraclePlace& place);

}  // namespace qe_test
