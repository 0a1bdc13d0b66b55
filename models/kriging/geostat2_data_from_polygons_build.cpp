// Build of an areal data set: the key, the rasterisation of every polygon
// into masks (with dasymetric weights), the value rows and the checks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "models/kriging/polygon_geometry.h"
#include "models/kriging/polygon_rasterizer.h"
#include "models/kriging/polygon_table_digest.h"
#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/store_window.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "qeengine/polygon_table.h"

namespace qe_ns {

namespace {

// This is 2 to the power -26, the square root of the double epsilon 2 to the power -52. Build uses
// it as the relative spread below which the data count as constant.
constexpr double kSqrtEpsilon = 1.4901161193847656e-08;

// Gives the number of doubles in a record's value row. It must agree with the rows filled in
// BuildRecords, since the store size and each row's position are computed from it.
int ValueCount(GeostatDataGrid<2>::DataType type) {
  switch (type) {
    case GeostatDataGrid<2>::kGeometryOnly: return 0;
    case GeostatDataGrid<2>::kContinuous: return 2;
    case GeostatDataGrid<2>::kRate: return 4;
    case GeostatDataGrid<2>::kEvent: return 5;
  }
  // Reached only for a number that is none of the enumerators; Build turns the negative count into
  // an error.
  return -1;
}

bool ValidCellSize(double s) { return std::isfinite(s) && s > 0.0; }

// Fills mask 0 (inside indicator) and, with a raster, mask 1 (the cell's
// weight sum, 0 outside) of the rasteriser's box, row by row; the cell
// edges advance by one cell size from the box's lower left corner. Returns
// the largest weight (0 without a raster).
double FillMasks(const PolygonRasterizer& raster, double sx, double sy, const ArealWeightRaster* weights,
                 double* inside, double* weight) {
  const auto& box = raster.Box();
  const uint32_t width = raster.Width();
  double largest = 0.0;
  // Cell i is centred on i times the cell size, so its lower edge lies half a cell below. With a
  // lowest row of 3 and sy = 10, the first edge is at 25.
  double y_low = (static_cast<double>(box[0][1]) - 0.5) * sy;
  for (uint32_t r = 0; r < raster.Height(); ++r) {
    const double y_high = y_low + sy;
    double* in_row = inside + static_cast<size_t>(r) * width;
    double* w_row = weights != nullptr ? weight + static_cast<size_t>(r) * width : nullptr;
    const uint32_t* columns = raster.RowColumns(r);
    const uint32_t count = raster.RowCount(r);
    uint32_t c = 0;
    // The columns are pairs of start and exclusive end, relative to the box. With columns 2 and 5
    // and a width of 7, cells 2 to 4 are inside and the others are 0. Testing k + 1 < count also
    // copes with an empty row, where count - 1 would wrap around.
    for (uint32_t k = 0; k + 1 < count; k += 2) {
      for (; c < columns[k]; ++c) {
        in_row[c] = 0.0;
        if (w_row != nullptr) w_row[c] = 0.0;
      }
      // Each run computes its left edge afresh, so the rounding of repeated additions does not
      // carry over from one run to the next.
      double x = (static_cast<double>(box[0][0] + columns[k]) - 0.5) * sx;
      for (; c < columns[k + 1]; ++c) {
        in_row[c] = 1.0;
        if (w_row != nullptr) {
          const double cell[2][2] = {{x, y_low}, {x + sx, y_high}};
          double w = weights->CalculateSum(cell);
          // The negated test also catches NaN. Such a cell stays inside in mask 0 and merely gets
          // no weight.
          if (!(w > 0.0)) w = 0.0;
          // An infinite weight would become NaN when BuildRecords divides by the largest one, so
          // it is capped at the largest finite double.
          if (std::isinf(w)) w = std::numeric_limits<double>::max();
          w_row[c] = w;
          if (w > largest) largest = w;
        }
        x += sx;
      }
    }
    // Clears what lies right of the last run, or the whole row when it has no runs, because the
    // buffer may still hold the previous polygon's values.
    for (; c < width; ++c) {
      in_row[c] = 0.0;
      if (w_row != nullptr) w_row[c] = 0.0;
    }
    // Reusing the upper edge as the next lower edge makes neighbouring rows share exactly the same
    // number, with neither gap nor overlap between their cells.
    y_low = y_high;
  }
  return largest;
}

}  // namespace

// Returns 0 on success and otherwise a result code. The order matters: sizes and counts are fixed
// first, BuildRecords then fills the stores using them, and the spread check and the mean need the
// finished values.
int Geostat2DataFromPolygons::Build(int dataSetIndex, DataType dataType, const share_ns::DataTablePolygons* table,
                                    ArealWeightRaster* weights, const double* const cellSizes,
                                    const volatile int32_t& cancel) {
  try {
    if (table == nullptr || cellSizes == nullptr) return kUnspecifiedError;
    key_.Clear();
    key_.AddTag(kBuildTag);
    key_.AddByte(kBuildVersion);
    key_.AddInt32(static_cast<uint32_t>(dataSetIndex));
    uint8_t digest[16];
    if (int code = QueryPolygonTableDigest(*table, digest)) return code;
    key_.AddDigest(digest);
    // The flag byte comes before the optional digest, so a key with a weight raster and one
    // without differ already at this position.
    key_.AddByte(weights != nullptr ? 1 : 0);
    if (weights != nullptr) {
      if (int code = QueryWeightRasterDigest(*weights, digest)) return code;
      key_.AddDigest(digest);
    }
    key_.AddDoubleArray(2, cellSizes);

    dataSetIndex_ = dataSetIndex;
    nRecords_ = table->GetnPolygons();
    step_[0] = cellSizes[0];
    step_[1] = cellSizes[1];
    // A cell size that is not positive and finite would make every grid
    // coordinate meaningless; refused before any polygon is read.
    if (!ValidCellSize(step_[0]) || !ValidCellSize(step_[1])) return kGridCellTooSmall;
    using share_ns::FileStorageMode::kReadWrite;
    if (!records_.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return kNotEnoughMemory;
    records_.resize(nRecords_);
    nMasks_ = weights != nullptr ? 2 : 1;
    // The mask store gets no size here, because the number of cells is known only after each
    // polygon is rasterised; BuildRecords extends it as it goes.
    if (!masks_.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return kNotEnoughMemory;
    dataType_ = dataType;
    const int n_values = ValueCount(dataType);
    if (n_values < 0) return kUnspecifiedError;
    nValues_ = n_values;
    if (nValues_ > 0) {
      if (!values_.InitFile(kReadWrite, nullptr, nullptr, nullptr)) return kNotEnoughMemory;
      values_.resize(static_cast<int64_t>(nValues_) * nRecords_);
    }

    if (int code = BuildRecords(*table, weights, cancel)) return code;

    if (nValues_ > 0) {
      // NaN values fail both comparisons below and leave the range alone. With no usable value, lo
      // stays at plus and hi at minus infinity, and the test after the loop reports
      // kVarianceTooSmall.
      double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
      for (int64_t r = 0; r < nRecords_; ++r) {
        const double v = GetData(r);
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      // The spread is judged relative to the magnitude: values from 1000 to 1000.00001 differ by
      // 0.00001, below the limit of about 0.0000149, and are refused. The comparison includes
      // equality so that data that are all zero are refused too.
      if (hi - lo <= kSqrtEpsilon * std::max(std::fabs(hi), std::fabs(lo))) return kVarianceTooSmall;
    }
    return CalculateMean(cancel);
  } catch (...) {
    // Whatever was thrown, from here or from a called function, leaves as kNotEnoughMemory, after
    // the floating point state has been reset.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// Handles one polygon at a time: rasterise it, store it as a point or as a box with masks, then
// append its value row. Build must have set the step, the counts and the store sizes before. An
// error stops the loop and leaves the earlier records written.
int Geostat2DataFromPolygons::BuildRecords(const share_ns::DataTablePolygons& table, ArealWeightRaster* weights,
                                           const volatile int32_t& cancel) {
  std::unique_ptr<share_ns::PolygonCursor> cursor(table.CreatePolygonCursor());
  if (cursor == nullptr) return kNotEnoughMemory;
  // Values come from the record table part of the library's polygon table.
  const auto* fields = dynamic_cast<const share_ns::DataTablePolygonsImpl*>(&table);
  if (fields == nullptr) return kUnspecifiedError;
  // Whether the table has a weight field is asked once, as it holds for the whole table; without
  // one, n is 1 for every polygon.
  const bool has_n = fields->IsField(share_ns::FieldStorageBase::kRecordWeight);

  share_ns::StoreWindow<ArealRecordA> record_window;
  record_window.Attach(&records_);
  share_ns::StoreWindow<double> mask_window;
  mask_window.Attach(&masks_);
  share_ns::StoreWindow<double> value_window;
  value_window.Attach(&values_);
  // A scratch buffer shared by all polygons. FillMasks writes every cell of the masks in use, so
  // leftovers of a larger polygon do no harm.
  std::vector<double> masks;
  PolygonRasterizer raster;

  for (int64_t r = 0; r < nRecords_; ++r) {
    table.SelectPolygon(cursor.get(), r);
    // The area comes from the polygon itself and not from the cell count, so the values derived
    // from it do not depend on the cell size.
    const double area = PolygonArea(*cursor);
    if (int code = raster.Rasterize(*cursor, step_[0], step_[1], cancel)) return code;

    ArealRecordA record = {};
    // A polygon that covers fewer than 3 cells is reduced to its centroid and gets no masks.
    if (raster.CountCells() < 3) {
      record.isRaster = 0;
      PolygonCentroid(*cursor, record.geometry.point);
      // A polygon of zero area has no centroid.
      if (!std::isfinite(record.geometry.point[0]) || !std::isfinite(record.geometry.point[1]))
        return kSourceDatasetsProblem;
    } else {
      record.isRaster = 1;
      const auto& box = raster.Box();
      for (int a = 0; a < 2; ++a) {
        record.geometry.box[a][0] = box[a][0];
        record.geometry.box[a][1] = box[a][1];
      }
      const size_t cells = static_cast<size_t>(raster.Width()) * raster.Height();
      // The current end of the mask store becomes this record's offset, so the masks lie in record
      // order and point records take no space.
      record.maskOffset = masks_.size();
      masks.resize(cells * nMasks_);
      // Mask 1 starts right after the cells of mask 0, the layout on which QueryMask computes its
      // position.
      double* weight = nMasks_ > 1 ? masks.data() + cells : nullptr;
      const double largest = FillMasks(raster, step_[0], step_[1], weights, masks.data(), weight);
      if (weight != nullptr) {
        // Without a positive weight in any inside cell, both divisions below would be by zero.
        if (!(largest > 0.0)) return kPolygonWithoutDasymetricCell;
        double sum = 0.0;
        for (size_t k = 0; k < cells; ++k) {
          // Scaling by the largest weight first keeps the sum finite even for weights near the top
          // of the double range. Weights 2, 6 and 8 become 0.25, 0.75 and 1, their sum is 2, and
          // the final weights 0.125, 0.375 and 0.5 add up to 1.
          weight[k] /= largest;
          sum += weight[k];
        }
        for (size_t k = 0; k < cells; ++k) weight[k] /= sum;
      }
      masks_.resize(record.maskOffset + static_cast<int64_t>(masks.size()));
      // Released after the store has grown, so that the write does not go through a window
      // obtained at the old size.
      mask_window.Release();
      mask_window.Write(record.maskOffset, masks.data(), static_cast<uint32_t>(masks.size()));
    }
    *record_window.At(r) = record;

    if (nValues_ > 0) {
      // Starting from NaN means that a field that delivers nothing is refused by the rate and
      // event checks below instead of counting as 0.
      double k = std::numeric_limits<double>::quiet_NaN();
      fields->GetField(r, share_ns::FieldStorageBase::kValue, &k);
      double n = 1.0;
      if (dataType_ != kContinuous && has_n) {
        n = std::numeric_limits<double>::quiet_NaN();
        fields->GetField(r, share_ns::FieldStorageBase::kRecordWeight, &n);
      }
      double row[5];
      // Item 0 is the value to be kriged and item 1 the area in every layout; counts and
      // populations follow where the type has them.
      switch (dataType_) {
        case kContinuous:
          row[0] = k;
          row[1] = area;
          break;
        case kRate:
          // Written as negations so that a NaN count or population is refused too.
          if (!(n > 0.0) || !(k >= 0.0) || !(k <= n)) return kRateDataInvalid;
          // A count of 30 in a population of 1000 gives the rate 0.03.
          row[0] = k / n;
          row[1] = area;
          row[2] = k;
          row[3] = n;
          break;
        default:
          // Only kEvent arrives here, because Build writes no rows for geometry only and refuses
          // unknown types. The area must be positive since it is part of the divisor, while k may
          // exceed n, unlike in the rate case.
          if (!(n > 0.0) || !(k >= 0.0) || !(area > 0.0)) return kEventDataInvalid;
          // With k = 12, n = 100 and an area of 4, the value is 12 / 400 = 0.03, and the divisor
          // 400 is kept in row[3].
          row[0] = k / (n * area);
          row[1] = area;
          row[2] = k;
          row[3] = n * area;
          row[4] = n;
          break;
      }
      value_window.Write(static_cast<int64_t>(nValues_) * r, row, static_cast<uint32_t>(nValues_));
    }
  }
  return 0;
}

}  // namespace qe_ns
