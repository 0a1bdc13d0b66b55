#include "brute_force_neighbour_finder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/neighbours_search_param.h"
#include "runtime/result_codes.h"

namespace qe_test {

template <int kDims>
int BruteForceNeighbourFinder<kDims>::CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag("BruteForceNeighbourFinder", cursor, size, mode)) return qe_ns::kStreamMismatch;
  return qe_ns::SaveLoadNeighboursSearchParam(param, cursor, size, mode);
}

template <int kDims>
int BruteForceNeighbourFinder<kDims>::SetParam(const NeighboursSearchParam* p) {
  if (p->sectorType != 0) return -1;
  param = *p;
  return 0;
}

template <int kDims>
int BruteForceNeighbourFinder<kDims>::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point,
                                                    int64_t excluded, bool, const volatile int32_t*) {
  Status& s = Of(status);
  s.found.clear();
  s.cursor = 0;
  for (int d = 0; d < kDims; ++d) s.point[d] = point[d];
  if (param.sectorType != 0) return qe_ns::kUnspecifiedError;
  if (points == nullptr) return qe_ns::kNotEnoughMemory;
  const int64_t n = points->GetnRecords();
  for (int64_t r = 0; r < n; ++r) {
    if (r == excluded) continue;
    double p[kDims];
    if (!points->GetCoordinates(r, p, 0)) return qe_ns::kNotEnoughMemory;
    double sum = 0;
    for (int d = 0; d < kDims; ++d) sum += (p[d] - point[d]) * (p[d] - point[d]);
    const double distance = std::sqrt(sum);
    if (param.a > 0 && !(distance <= param.a)) continue;
    s.found.push_back({r, distance});
  }
  std::sort(s.found.begin(), s.found.end(), [](const Found& x, const Found& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.record < y.record);
  });
  if (param.maxNeighbours > 0 && s.found.size() > static_cast<size_t>(param.maxNeighbours)) {
    s.found.resize(static_cast<size_t>(param.maxNeighbours));
  }
  return 0;
}

template <int kDims>
int BruteForceNeighbourFinder<kDims>::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  for (int d = 0; d < kDims; ++d) point[d] = Of(status).point[d];
  return 0;
}

template <int kDims>
int64_t BruteForceNeighbourFinder<kDims>::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance,
                                                        double* weight, double*) {
  Status& s = Of(status);
  if (s.cursor >= s.found.size()) return -1;
  const Found& f = s.found[s.cursor++];
  if (distance != nullptr) *distance = f.distance;
  if (weight != nullptr) {
    *weight = record_weights.empty() ? 1.0 : record_weights.at(static_cast<size_t>(f.record));
  }
  return f.record;
}

template <int kDims>
double BruteForceNeighbourFinder<kDims>::GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const {
  double m = -1.0;
  for (const Found& f : Of(status).found) m = std::max(m, f.distance);
  return m;
}

template <int kDims>
double BruteForceNeighbourFinder<kDims>::GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const {
  double m = std::numeric_limits<double>::max();
  for (const Found& f : Of(status).found) m = std::min(m, f.distance);
  return m;
}

template class BruteForceNeighbourFinder<2>;
template class BruteForceNeighbourFinder<3>;

}  // namespace qe_test
