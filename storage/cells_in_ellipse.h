// The integer cells strictly inside an axis-aligned ellipse:
// sum over k of d[k] (p[k] - c[k])^2 < R, with d[k] > 0 and the centre c in
// cell units, each axis clipped to a cell range first.
//
// The cells come out by increasing y and, within one y, by increasing x. A
// border through a cell excludes it. Nothing comes out when R <= 0 or when
// R, a coefficient or a centre coordinate is not finite, so a huge or NaN
// radius costs no more than the range it is clipped to. Pure; no state.
#pragma once

#include <cmath>
#include <cstdint>

namespace share_ns {

// range = (first x, first y, end x, end y), ends exclusive. append(x, y)
// returns false to stop; the result is then false, else true.
template <class Append>
bool EnumerateCellsInEllipse(const double d[2], const double c[2], double R, const int32_t range[4],
                             Append&& append) {
  if (!std::isfinite(R) || !(R > 0)) return true;
  for (int k = 0; k < 2; ++k) {
    if (!std::isfinite(d[k]) || !(d[k] > 0) || !std::isfinite(c[k])) return true;
  }
  // The integers strictly between c - w and c + w, clipped to the range's
  // axis before they become integers; false when none is left.
  const auto span = [&](int k, double w, int32_t& lo, int32_t& hi) {
    double first = std::floor(c[k] - w) + 1.0;
    double last = std::ceil(c[k] + w) - 1.0;
    first = std::fmax(first, static_cast<double>(range[k]));
    last = std::fmin(last, static_cast<double>(range[k + 2]) - 1.0);
    if (!(first <= last)) return false;
    lo = static_cast<int32_t>(first);
    hi = static_cast<int32_t>(last);
    return true;
  };
  int32_t yLo;
  int32_t yHi;
  if (!span(1, std::sqrt(R / d[1]), yLo, yHi)) return true;
  for (int64_t y = yLo; y <= yHi; ++y) {
    const double t = static_cast<double>(y) - c[1];
    const double rest = R - d[1] * t * t;
    if (!(rest > 0)) continue;
    int32_t xLo;
    int32_t xHi;
    if (!span(0, std::sqrt(rest / d[0]), xLo, xHi)) continue;
    for (int64_t x = xLo; x <= xHi; ++x) {
      if (!append(static_cast<int32_t>(x), static_cast<int32_t>(y))) return false;
    }
  }
  return true;
}

}  // namespace share_ns
