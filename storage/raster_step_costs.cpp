// The prices of a walker's one-cell step over a raster: additive (the raised
// value integrated along the step), cumulative (the total variation of the
// values the step crosses) and flow (only the changes in one direction).
#include <algorithm>
#include <cmath>
#include <limits>

#include "qeengine/raster_storage.h"

namespace share_ns {
namespace {

using Converter = MixIndexConverter<int64_t, int32_t, 2>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
double AsDouble(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);
  }
}

// The value raised to at least 1; a non-finite value stays as it is (only
// floats have one).
double Raise(double v) { return std::isfinite(v) ? std::max(v, 1.0) : v; }

// The step of the walker: its start point and the ordered ends along axis.
struct Step {
  double start[2];
  double lo;
  double hi;
  bool reversed;  // the end lies below the start
};

// The step runs from position to position + 1 along axis, both multiplied by step. With position 2
// and step -10 it goes from -20 to -30, so lo = -30, hi = -20 and reversed is set. Returns false
// for a start or end that is not finite, leaving out partly filled.
bool MakeStep(const double* position, const double* step, int axis, Step& out) {
  for (int a = 0; a < 2; ++a) {
    out.start[a] = position[a] * step[a];
    if (!std::isfinite(out.start[a])) return false;
  }
  const double end = (position[axis] + 1.0) * step[axis];
  if (!std::isfinite(end)) return false;
  out.reversed = end < out.start[axis];
  out.lo = std::min(out.start[axis], end);
  out.hi = std::max(out.start[axis], end);
  return true;
}

}  // namespace

// Describes the same grid with positive cell sizes by mirroring the cell numbers of an axis with a
// negative size: size -2 with cells 0 to 5 becomes size 2 with cells -5 to 0, both covering -10 to
// 0 from the origin. The box is widened to 64 bits before negating, as the lowest int32 has no
// positive counterpart.
template <class T, class C>
void RasterStorage<T, C>::QueryPositiveCellSize(double* sizes, int64_t box[2][2]) const {
  for (int a = 0; a < 2; ++a) {
    const double s = cellSize[a];
    if (s > 0) {
      sizes[a] = s;
      box[0][a] = cellBox[0][a];
      box[1][a] = cellBox[1][a];
    } else {
      sizes[a] = -s;
      box[0][a] = -static_cast<int64_t>(cellBox[1][a]);
      box[1][a] = -static_cast<int64_t>(cellBox[0][a]);
    }
  }
}

// The outside value is raised as well. For bool the result is true whatever the cell holds, since
// false raised to 1 is true.
template <class T, class C>
T RasterStorage<T, C>::GetValue1(const double* point, T outside) const {
  const T v = GetValue(point, outside);
  if constexpr (std::is_same_v<T, bool>) {
    (void)v;
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    if (!std::isfinite(v)) return v;
    return std::max(v, 1.0f);
  } else {
    return std::max<T>(v, 1);
  }
}

template <class T, class C>
double RasterStorage<T, C>::StepCellValue(const double* point, int axis, double size, int64_t k, T outside,
                                          bool raised) const {
  double at[2] = {point[0], point[1]};
  // The centre of cell k in the positive numbering keeps the read half a cell away from the
  // borders, where rounding could pick the neighbour. Going through a coordinate also spares
  // converting k back for a negative cell size.
  at[axis] = (static_cast<double>(k) + 0.5) * size + origin[axis];
  const double v = AsDouble<T>(GetValue(at, outside));
  return raised ? Raise(v) : v;
}

// Splits the step into parts outside the raster, priced at outside as passed, and parts inside,
// priced by the raised cell values. With cell size 1, origin 0, cell values 2, 3, 4 and a step
// from 0.5 to 2.5 the sum is 0.5 * 2 + 0.5 * 4 + 1 * 3 = 6.
template <class T, class C>
double RasterStorage<T, C>::CalculatePenaltyAdditive(const double* position, const double* step, int axis,
                                                     T outside) const {
  Step w;
  if (!MakeStep(position, step, axis, w)) return kNaN;
  double sizes[2];
  int64_t box[2][2];
  QueryPositiveCellSize(sizes, box);
  const double out = AsDouble<T>(outside);
  const double length = w.hi - w.lo;
  double lo = w.lo;
  double hi = w.hi;
  double outsidePart = 0.0;
  // The axes are tested in order 0, 1: a perpendicular miss prices the whole
  // length, also after the step axis was clipped.
  for (int a = 0; a < 2; ++a) {
    const double rLo = static_cast<double>(box[0][a]) * sizes[a] + origin[a];
    const double rHi = static_cast<double>(box[1][a]) * sizes[a] + origin[a];
    if (a != axis) {
      if (w.start[a] < rLo || w.start[a] > rHi) return length * out;
      continue;
    }
    if (rLo >= hi || lo >= rHi) return (hi - lo) * out;
    if (rLo > lo) {
      outsidePart = (rLo - lo) * out;
      lo = rLo;
    }
    if (hi > rHi) {
      outsidePart += (hi - rHi) * out;
      hi = rHi;
    }
  }
  const double s = sizes[axis];
  const double o = origin[axis];
  // lo and hi lie on the raster now, so the cell numbers convert exactly.
  const auto kS = static_cast<int64_t>(std::ceil((lo - o) / s));
  const auto kE = static_cast<int64_t>(std::floor((hi - o) / s));
  // No cell border lies within the piece: from 0.2 to 0.7 kS is 1 and kE is 0, so the single cell
  // kE prices it whole.
  if (kE < kS) return (hi - lo) * StepCellValue(w.start, axis, s, kE, outside, true) + outsidePart;
  // The end pieces first (read even when their length is 0), then the whole
  // cells in increasing order.
  double sum = (static_cast<double>(kS) * s + o - lo) * StepCellValue(w.start, axis, s, kS - 1, outside, true) +
               outsidePart;
  sum += (hi - (static_cast<double>(kE) * s + o)) * StepCellValue(w.start, axis, s, kE, outside, true);
  for (int64_t k = kS; k < kE; ++k) sum += StepCellValue(w.start, axis, s, k, outside, true) * s;
  return sum;
}

// Walks the cells from lo to hi and adds the differences between neighbours. For the values 3, 5,
// 4 the total variation is 3; flow with direction 1 gives 2 and with direction -1 gives 1, when no
// sign flip applies. A step within one cell of finite value costs 0, and a non-finite value met on
// the way makes the result NaN.
template <class T, class C>
double RasterStorage<T, C>::ChangesAlongStep(const double* position, const double* step, int axis, bool flow,
                                             int direction, T outside) const {
  Step w;
  if (!MakeStep(position, step, axis, w)) return kNaN;
  double sizes[2];
  int64_t box[2][2];
  QueryPositiveCellSize(sizes, box);
  // A step that misses the raster sees only the outside value, which has no changes.
  const double early = std::isfinite(AsDouble<T>(outside)) ? 0.0 : kNaN;
  double lo = w.lo;
  double hi = w.hi;
  for (int a = 0; a < 2; ++a) {
    const double rLo = static_cast<double>(box[0][a]) * sizes[a] + origin[a];
    const double rHi = static_cast<double>(box[1][a]) * sizes[a] + origin[a];
    if (a != axis) {
      if (w.start[a] < rLo || w.start[a] > rHi) return early;
      continue;
    }
    if (rLo > hi || lo > rHi) return early;
    // Half a cell beyond the edge still reaches the centre of the cell
    // outside, which then counts with the outside value.
    lo = std::max(lo, rLo - sizes[a] / 2);
    // For a raster from 0 to 3 with size 1, an end at 3.8 is cut to 3.5, so cell 3 is the last one
    // read and steps far beyond the edge add no more cells.
    hi = std::min(hi, rHi + sizes[a] / 2);
  }
  const double s = sizes[axis];
  const double o = origin[axis];
  const auto kA = static_cast<int64_t>(std::floor((lo - o) / s));
  const int64_t kEnd = static_cast<int64_t>(std::floor((hi - o) / s)) + 1;
  double prev = StepCellValue(w.start, axis, s, kA, outside, false);
  if (!std::isfinite(prev)) return kNaN;
  if (flow) {
    // The loop goes up the coordinate, so a walker moving down it sees each change with the
    // opposite sign. A negative cell size flips the sign once more, and both together leave
    // direction as given.
    if (w.reversed) direction = -direction;
    if (cellSize[axis] < 0) direction = -direction;
  }
  const double m = static_cast<double>(direction);
  double sum = 0.0;
  for (int64_t k = kA + 1; k < kEnd; ++k) {
    const double v = StepCellValue(w.start, axis, s, k, outside, false);
    if (!std::isfinite(v)) return kNaN;
    if (!flow) {
      sum += std::fabs(v - prev);
    } else {
      const double t = (v - prev) * m;
      if (t > 0) sum += t;
    }
    prev = v;
  }
  return sum;
}

template <class T, class C>
double RasterStorage<T, C>::CalculatePenaltyCumulative(const double* position, const double* step, int axis,
                                                       T outside) const {
  return ChangesAlongStep(position, step, axis, false, 0, outside);
}

template <class T, class C>
double RasterStorage<T, C>::CalculatePenaltyFlow(const double* position, const double* step, int axis,
                                                 int direction, T outside) const {
  return ChangesAlongStep(position, step, axis, true, direction, outside);
}

// The class template is instantiated in raster_storage.cpp, where these bodies are not visible, so
// each member defined here is instantiated by name. A new member needs its own entry, or its users
// in other files fail to link.
#define QE_STEP_COST_MEMBERS(T)                                                                                   \
  template void RasterStorage<T, Converter>::QueryPositiveCellSize(double*, int64_t[2][2]) const;                \
  template double RasterStorage<T, Converter>::StepCellValue(const double*, int, double, int64_t, T, bool) const; \
  template double RasterStorage<T, Converter>::ChangesAlongStep(const double*, const double*, int, bool, int, T)  \
      const;                                                                                                      \
  template T RasterStorage<T, Converter>::GetValue1(const double*, T) const;                                     \
  template double RasterStorage<T, Converter>::CalculatePenaltyAdditive(const double*, const double*, int, T)     \
      const;                                                                                                      \
  template double RasterStorage<T, Converter>::CalculatePenaltyCumulative(const double*, const double*, int, T)   \
      const;                                                                                                      \
  template double RasterStorage<T, Converter>::CalculatePenaltyFlow(const double*, const double*, int, int, T)    \
      const;

QE_STEP_COST_MEMBERS(float)
QE_STEP_COST_MEMBERS(int32_t)
QE_STEP_COST_MEMBERS(bool)

}  // namespace share_ns
