// The distinctness test of an areal data set: two raster records that cover
// the same positive cells, or two point records within a quarter cell of
// each other, cannot be told apart on the grid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "qeengine/areal_data_manager.h"
#include "qeengine/data_storage.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// The positive cells of the record's last mask as (i, j) pairs, in cell
// order.
std::vector<int64_t> PositiveCells(const GeostatDataGrid<2>& data, int64_t record) {
  // The box is half open: columns 3 to 6 give a width of 3 and hold cells 3, 4 and 5.
  int64_t box[2][2];
  data.QueryBox(record, box);
  const int64_t width = box[1][0] - box[0][0], height = box[1][1] - box[0][1];
  std::vector<double> mask(static_cast<size_t>(width * height));
  data.QueryMask(data.GetnMasks() - 1, record, mask.data());
  std::vector<int64_t> cells;
  for (int64_t j = 0; j < height; ++j)
    for (int64_t i = 0; i < width; ++i) {
      // The mask is stored row by row from the box corner: with a width of 4, cell i = 1, j = 2 is
      // entry 9.
      if (mask[static_cast<size_t>(j * width + i)] > 0.0) {
        // Indices are absolute on the grid, so two records with different boxes still compare
        // equal when their positive cells agree.
        cells.push_back(box[0][0] + i);
        cells.push_back(box[0][1] + j);
      }
    }
  return cells;
}

// Folds the first four digest bytes into a map key. Different lists may share it, so a match is
// only a reason to compare the lists themselves.
uint32_t CellsHash(const std::vector<int64_t>& cells) {
  uint8_t digest[16];
  Md5(cells.data(), cells.size() * sizeof(int64_t), digest);
  return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
         static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}

}  // namespace

// Returns 0 with found set at the first pair. Raster records are compared only with raster
// records, and point records only with point records.
int ArealDataManager::FindIndistinguishableAreas(bool& found, const GeostatDataGrid<2>& data,
                                                 const volatile int32_t& cancel) {
  if (data.GetnDimensions() != 2 || data.GetType() != kGeostatDataGrid) return kUnspecifiedError;
  found = false;
  try {
    const int64_t n = data.GetnRecords();
    // Cell lists are compared only when their hashes agree.
    std::multimap<uint32_t, int64_t> seen;
    for (int64_t r = 0; r < n; ++r) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      if (!data.IsRaster(r)) continue;
      const std::vector<int64_t> cells = PositiveCells(data, r);
      const uint32_t hash = CellsHash(cells);
      const auto [first, last] = seen.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        // The earlier list is computed again instead of being kept, so memory grows with the
        // number of records and not with their cells.
        if (PositiveCells(data, it->second) == cells) {
          found = true;
          return 0;
        }
      }
      seen.emplace(hash, r);
    }

    double step[2];
    data.QueryStep(step);
    // Steps may be negative, hence the absolute values. Steps of 10 and -20 give t = 2.5, so the
    // squared limit is 6.25 and two points 2 apart, with a squared distance of 4, count as the
    // same.
    const double t = 0.25 * std::min(std::fabs(step[0]), std::fabs(step[1]));
    using Points = share_ns::DataStorage<double, 1, 2>;
    Points points(false);
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kLinkIndex};
    if (!points.Init(1, ids, nullptr)) return kNotEnoughMemory;
    for (int64_t r = 0; r < n; ++r) {
      if (data.IsRaster(r)) continue;
      double p[2];
      data.QueryPoint(r, p);
      // Raster records are skipped, so k and r differ in general; the link field keeps the record
      // number.
      const int64_t k = points.AddRecord(false);
      if (k < 0 || !points.SetCoordinates(k, p, 0) || !points.SetField(k, share_ns::FieldStorageBase::kLinkIndex, &r))
        return kNotEnoughMemory;
    }
    const int64_t stored = points.GetnRecords();
    if (stored == 0) return 0;
    // A false return covers both causes, so the flag is read again to tell a cancelled build from
    // a failed one.
    if (!points.BuildNodes(&cancel)) return IsFlagRaised(&cancel) ? kCancelled : kNotEnoughMemory;
    Points::RecordPos cursor;
    share_ns::DataTableStatus status;
    points.InitStatus(status);
    for (int64_t k = 0; k < stored; ++k) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      double p[2];
      if (!points.GetCoordinates(k, p, 0, status)) return kNotEnoughMemory;
      // The nearest other point, whatever its distance.
      points.InitQuery(cursor, k, false, static_cast<const double*>(p), 1.0, t * t, true, 1, false);
      double d2 = 0.0;
      const int64_t other = points.NextRecord(cursor, &d2, nullptr);
      if (other == share_ns::kQueryError) return kNotEnoughMemory;
      // A distance of exactly a quarter cell still counts as indistinguishable.
      if (other >= 0 && d2 <= t * t) {
        found = true;
        return 0;
      }
    }
    return 0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
