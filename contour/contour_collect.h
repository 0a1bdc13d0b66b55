// Joining the tiles' pieces: the polylines of one level are joined end to
// end, and the rings of one class are united into polygons under the
// even-odd rule. Pure functions of their input; the collections run one per
// level or class on the worker pool.
#pragma once

#include <vector>

#include "qeengine/contour_builder.h"

namespace qe_ns {

// True when every point of the line is its first (also for no points).
bool ZeroLength(const ContourPolyline& line);

// Joins open polylines that share an end point (coordinates equal as
// doubles), in place, in list order; closed ones are left as they are.
void JoinPolylines(ContourPolylines& lines);

// The even-odd union of the rings: outer rings counter-clockwise, holes
// clockwise, the closing point not repeated. Coordinates pass through a
// 64-bit integer grid of the given origin and scale (units per model unit).
struct RingFrame {
  double originX = 0.0;
  double originY = 0.0;
  double scale = 1.0;
};
RingFrame FrameFor(const std::vector<const ContourPolylines*>& sets);
ContourPolylines UniteRings(const std::vector<const ContourPolyline*>& rings, const RingFrame& frame);

}  // namespace qe_ns
