/*
 * Derives a default cell size from the areas of all polygons in the given tables: the square root
 * of their quadratic mean area, times a constant. Polygons that all have area 8 give a cell size
 * of 1. The output is written only on success.
 */
#include "qeengine/find_default_cell_size.h"

#include <cmath>
#include <deque>
#include <memory>

#include "models/kriging/polygon_geometry.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

int FindDefaultCellSize(double& cellSize, const std::vector<const share_ns::DataTablePolygons*>& tables,
                        const volatile int32_t& cancel) {
  try {
    // A block list: growing it never moves the areas already collected.
    std::deque<double> areas;
    for (const share_ns::DataTablePolygons* table : tables) {
      if (table == nullptr) return kNotEnoughMemory;
      std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
      if (cursor == nullptr) return kNotEnoughMemory;
      for (int64_t p = 0, n = table->GetnPolygons(); p < n; ++p) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        table->SelectPolygon(cursor.get(), p);
        const double a = PolygonArea(*cursor);
        // Written as a negation so that a NaN area is refused too; one such polygon fails the
        // whole call.
        if (!(a > 0.0)) return kSourceDatasetsProblem;
        areas.push_back(a);
      }
    }
    if (areas.empty()) return kSourceDatasetsProblem;
    double amax = 0.0;
    for (double a : areas) amax = a > amax ? a : amax;
    // Squares of the areas relative to the largest stay finite.
    double s = 0.0;
    for (double a : areas) s += (a / amax) * (a / amax);
    s /= static_cast<double>(areas.size());
    // The root of s times amax is the quadratic mean area; its square root is a length, taken
    // factor by factor to keep the numbers small.
    cellSize = std::sqrt(std::sqrt(s)) * std::sqrt(amax) * 0.3535533905932738;
    return 0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
