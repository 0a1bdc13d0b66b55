/*
 * Reduces a lag list in two steps: lags become sorted distinct distances, whose running moments
 * are then summed in that order. Both functions replace what the output held.
 */
#include "models/kriging/convolution_records.h"

#include <algorithm>
#include <cmath>

namespace qe_ns {

void LagsToDistances(const std::vector<ConvolutionLagRecord>& lags, std::vector<ConvolutionDistanceRecord>& out) {
  out.clear();
  out.reserve(lags.size());
  for (const ConvolutionLagRecord& lag : lags)
    out.push_back({lag.weight, std::sqrt(lag.dx * lag.dx + lag.dy * lag.dy)});
  // Ordering equal distances by weight fixes the order of the additions below, so the rounded sums
  // don't depend on the order of the lags.
  std::sort(out.begin(), out.end(), [](const ConvolutionDistanceRecord& a, const ConvolutionDistanceRecord& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.weight < b.weight);
  });
  size_t kept = 0;
  // Merges in place: (1, weight 2), (1, weight 3), (2, weight 4) become (1, 5), (2, 4).
  for (size_t k = 0; k < out.size(); ++k) {
    if (kept > 0 && out[kept - 1].distance == out[k].distance) {
      out[kept - 1].weight += out[k].weight;
    } else {
      out[kept++] = out[k];
    }
  }
  out.resize(kept);
}

void DistancesToMoments(const std::vector<ConvolutionDistanceRecord>& distances,
                        std::vector<ConvolutionMomentRecord>& out) {
  out.clear();
  out.reserve(distances.size());
  double m[6] = {0, 0, 0, 0, 0, 0};
  for (const ConvolutionDistanceRecord& r : distances) {
    double term = r.weight;
    for (int j = 0; j < 6; ++j) {
      m[j] += term;
      term *= r.distance;
    }
    out.push_back({r.distance, {m[0], m[1], m[2], m[3], m[4], m[5]}});
  }
}

}  // namespace qe_ns
