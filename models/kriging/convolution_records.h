// The reduced forms of a pair's lag list that the convolution cache keeps:
// the distances (lag lengths sorted by distance, then weight, equal
// distances merged by adding their weights) and the cumulative moments
// M_j = sum over distance records 0..k of weight x distance^j, j = 0..5.
#pragma once

#include <vector>

#include "qeengine/geostat2_convolution_cache.h"

namespace qe_ns {

void LagsToDistances(const std::vector<ConvolutionLagRecord>& lags, std::vector<ConvolutionDistanceRecord>& out);
void DistancesToMoments(const std::vector<ConvolutionDistanceRecord>& distances,
                        std::vector<ConvolutionMomentRecord>& out);

}  // namespace qe_ns
