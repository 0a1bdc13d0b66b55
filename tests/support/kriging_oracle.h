// An independent reference for the kriging kernels: the textbook cokriging
// system assembled entry by entry from CombinedSillModels::CovarianceBetween
// and solved densely in long double with partial pivoting, and the
// brute-force error variance of any set of weights. Slow and plain on
// purpose; for small random cases in tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "qeengine/combined_sill_models.h"

namespace qe_test {

struct OracleDatum {
  double x = 0.0;
  double y = 0.0;
  double value = 0.0;
  int32_t variable = 0;
};

struct OracleRequest {
  double x = 0.0;  // the prediction location (the block centre)
  double y = 0.0;
  double origin[2] = {0.0, 0.0};  // the first block point
  double step[2] = {0.0, 0.0};
  int32_t count[2] = {1, 1};
  int32_t trendOrder[4] = {0, 0, 0, 0};  // 0 none .. 4 cubic, per variable
  uint32_t nVariables = 1;
  bool excludeNuggetAtTarget = false;
  bool nuggetInBlockVariance = false;
};

// A point request at (x, y).
OracleRequest PointRequest(double x, double y, int32_t trendOrder0);

// The points of the request's block (one point for a 1 x 1 block), row by
// row.
inline std::vector<std::pair<double, double>> BlockPoints(const OracleRequest& r) {
  std::vector<std::pair<double, double>> points;
  for (int32_t iy = 0; iy < r.count[1]; ++iy) {
    for (int32_t ix = 0; ix < r.count[0]; ++ix) {
      points.emplace_back(r.origin[0] + ix * r.step[0], r.origin[1] + iy * r.step[1]);
    }
  }
  return points;
}

struct OracleResult {
  bool solved = false;
  std::vector<double> weights;  // per datum
  std::vector<double> multipliers;
  double prediction = 0.0;
  double variance = 0.0;       // C_BB - w'c0 - mu'f0
  double blockVariance = 0.0;  // mean over all ordered pairs of block points
};

OracleResult TextbookKriging(const qe_ns::CombinedSillModels& model, const std::vector<OracleDatum>& data,
                             const OracleRequest& request);

// C_BB - 2 w'c0 + w'C w for the given weights (C with the full variance on
// its diagonal), evaluated term by term.
double BruteForceErrorVariance(const qe_ns::CombinedSillModels& model, const std::vector<OracleDatum>& data,
                               const OracleRequest& request, const std::vector<double>& weights);

// The mean covariance of variable 0 over all ordered pairs of block points.
double BruteForceBlockVariance(const qe_ns::CombinedSillModels& model, const OracleRequest& request);

}  // namespace qe_test
