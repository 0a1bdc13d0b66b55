// The local fit of the geographically weighted regression: at one location,
// the weighted least-squares regression of the measured value on the design
// row (explanatory values 0 .. nExpl - 1, then nTrend ones) over the
// neighbours the finder returns, each weighing w' = KernelWeight(kernel, A,
// d, h) times the finder's taper (fixed bandwidth only) and w = w' times the
// record weight. A is the nearest neighbour's distance; h is the kernel
// parameter when it is finite, else the farthest neighbour's distance.
//
// The normal equations are scaled to unit diagonal and the weights
// normalised before the Jacobi decomposition, so the eigenvalue test and the
// condition number do not depend on the units of the variables or the
// weights. Outputs (into the status) by mode bit: 1 beta; 2 local R²; 4 the
// prediction x0' beta; 8 C = A^-1 B A^-1 with B = sum w w' x x'; 16 the
// leverage x0' A^-1 e, e the target record's w x; 32 q = x0' C x0. Bits 1,
// 2, 4 compute beta, 8 and 32 compute C (B is summed for them only); the
// condition number is computed in every successful fit. A leverage, local R² or q not asked for is NaN.
//
// Codes: 0; 2 (memory, a negative neighbour count, a storage failure); 6
// (fewer neighbours than coefficients, a column whose weighted mean square
// is below DBL_MIN or infinite, a system the decomposition cannot take, or lambda_min <=
// tolerance x lambda_max); 7 (the weight sum does not exceed the cutting
// proportion); a code of the finder's search unchanged. After a failure the
// outputs are not meaningful; the status keeps its arrays.
//
// Threads: reads the finder's configuration and the data set only; one
// status per thread.
#pragma once

#include <cstdint>

#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr_status.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

struct GwrFitSettings {
  const DataStorage2D* data = nullptr;
  NeighbourFinderParam* finder = nullptr;
  eWeightFunctionID kernel = eWeightFunction8;
  double parameter = 0.0;  // finite: fixed bandwidth; otherwise adaptive
  int32_t nExpl = 0;
  int32_t nTrend = 1;
  bool useRecordWeights = false;
  double cuttingProportion = 0.05;
  double eigenRatioTolerance = 1e-6;
};

// The fit at point; exclude: a record the search leaves out (-1 none);
// target: the record whose contribution forms e (-1 none). The caller fills
// status.x0 (m values) before asking for bits 4, 16 or 32. m = nExpl +
// nTrend must be at least 1.
int GwrLocalFit(const GwrFitSettings& settings, GWRStatus& status, int32_t mode, const double* point,
                int64_t exclude, int64_t target);

}  // namespace qe_ns
