#include "longitude_span.h"

#include <algorithm>
#include <cmath>

namespace host {

LongitudeSpan ShortestLongitudeSpan(const std::vector<double>& longitudes) {
  const auto [lo, hi] = std::minmax_element(longitudes.begin(), longitudes.end());
  // The gap round the back is at least half a turn, no other gap is wider.
  if (*hi - *lo <= 180.0) return {*lo, *hi};

  // Every longitude on one turn, in order; the widest gap between
  // neighbours (the last one wraps round to the first) is left out.
  std::vector<double> turn(longitudes.size());
  for (size_t i = 0; i < turn.size(); ++i) {
    double l = std::fmod(longitudes[i], 360.0);  // exact
    if (l >= 180.0) l -= 360.0;
    if (l < -180.0) l += 360.0;
    turn[i] = l == 0.0 ? 0.0 : l;  // no -0 from fmod(-360, 360)
  }
  std::sort(turn.begin(), turn.end());
  size_t widest = turn.size() - 1;  // the gap after turn[widest]
  double gap = turn.front() + 360.0 - turn.back();
  for (size_t i = 0; i + 1 < turn.size(); ++i) {
    if (turn[i + 1] - turn[i] > gap) {
      gap = turn[i + 1] - turn[i];
      widest = i;
    }
  }
  if (widest == turn.size() - 1) return {turn.front(), turn.back()};
  return {turn[widest + 1], turn[widest] + 360.0};
}

}  // namespace host
