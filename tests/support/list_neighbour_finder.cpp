/*
 * Copies the configured neighbours, less the excluded record, into a status on each search; the
 * counting, stepping and distance calls then read whatever the last FindNeighbors left in the same
 * status. A null status selects the finder's own one, so callers that pass none share one result
 * and one cursor.
 */
#include "list_neighbour_finder.h"

#include <algorithm>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_test {

// Checks the tag first, then passes maxNeighbours alone through the stream; the neighbour list,
// kind and find_code are not part of it.
int ListNeighbourFinder::CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  if (!qe_ns::SaveLoadTag("ListNeighbourFinder", cursor, size, mode)) return qe_ns::kStreamMismatch;
  return qe_ns::SaveLoadInt32(param.maxNeighbours, cursor, size, mode);
}

int ListNeighbourFinder::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded,
                                       bool /*flag*/, const volatile int32_t* /*cancel*/) {
  {
    // The lock covers the query log only, so concurrent searches each need their own status.
    std::lock_guard lock(mutex);
    queries.push_back({point[0], point[1]});
  }
  Status& s = Of(status);
  // Cleared before find_code is looked at, so a failing search leaves an empty result, not the
  // previous one.
  s.found.clear();
  s.cursor = 0;
  s.point[0] = point[0];
  s.point[1] = point[1];
  if (find_code != 0) return find_code;
  for (const Neighbour& n : neighbours) {
    if (n.record != excluded) s.found.push_back(n);
  }
  return 0;
}

int ListNeighbourFinder::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  point[0] = Of(status).point[0];
  point[1] = Of(status).point[1];
  return 0;
}

int ListNeighbourFinder::GetnNeighbours(const sb_ns::BaseClassStatus* status) const {
  return static_cast<int>(Of(status).found.size());
}

int64_t ListNeighbourFinder::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight,
                                           double* /*offset*/) {
  Status& s = Of(status);
  // At the end the outputs stay unwritten.
  if (s.cursor >= s.found.size()) return -1;
  const Neighbour& n = s.found[s.cursor++];
  if (distance != nullptr) *distance = n.distance;
  if (weight != nullptr) *weight = n.weight;
  return n.record;
}

double ListNeighbourFinder::GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const {
  // Returned as it is when nothing was found; the minimum below then gives the largest double.
  double m = -1.0;
  for (const Neighbour& n : Of(status).found) m = std::max(m, n.distance);
  return m;
}

double ListNeighbourFinder::GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const {
  double m = std::numeric_limits<double>::max();
  for (const Neighbour& n : Of(status).found) m = std::min(m, n.distance);
  return m;
}

}  // namespace qe_test
