/*
 * Holds an areal data set in stores: one record per polygon, the masks of the rasterised polygons
 * laid end to end, and a fixed number of values per record. The methods here copy the object and
 * answer queries by record index, turning it into a position in one of the stores. The content
 * comes from Build, which sets the cell size, the mask count and the value count that these
 * queries depend on. A record is either a raster with a box and masks or a single point, so
 * callers ask IsRaster before choosing between QueryBox with QueryMask and QueryPoint.
 */
#include "qeengine/geostat2_data_from_polygons.h"

#include <limits>

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies n elements from position first of a store, window by window.
template <class T>
void ReadRange(const share_ns::AbstractStorage<T, int64_t>& store, int64_t first, int64_t n, T* out) {
  // The store exposes one window at a time, and pointer[0] is the element at window_first. Reading
  // 10 elements from 95 with a window of 0 to 100 copies pointer[95] to pointer[99], then asks
  // again at position 100 for the other five.
  for (int64_t position = first, stop = first + n; position < stop;) {
    const T* pointer = nullptr;
    int64_t window_first = 0, window_end = 0;
    const auto token = store.QueryPointer(pointer, window_first, window_end, position);
    const int64_t end = window_end < stop ? window_end : stop;
    for (int64_t k = position; k < end; ++k) *out++ = pointer[k - window_first];
    // A non-zero token stands for a lock, which has to be given back before the next window is
    // requested.
    if (token != 0) store.ReleaseLock(token);
    position = end;
  }
}

}  // namespace

// The cell size is NaN until Build sets it, so a step queried too early cannot pass for a real
// one.
Geostat2DataFromPolygons::Geostat2DataFromPolygons() : step_{kNaN, kNaN} {}

// A member added to the class has to be added here and in operator= as well, since both list the
// members by hand.
Geostat2DataFromPolygons::Geostat2DataFromPolygons(const Geostat2DataFromPolygons& other)
    : GeostatDataGrid<2>(other),
      key_(other.key_),
      dataSetIndex_(other.dataSetIndex_),
      nRecords_(other.nRecords_),
      step_{other.step_[0], other.step_[1]},
      records_(other.records_),
      nMasks_(other.nMasks_),
      masks_(other.masks_),
      dataType_(other.dataType_),
      nValues_(other.nValues_),
      values_(other.values_) {}

Geostat2DataFromPolygons& Geostat2DataFromPolygons::operator=(const Geostat2DataFromPolygons& other) {
  if (this == &other) return *this;
  GeostatDataGrid<2>::operator=(other);
  key_ = other.key_;
  dataSetIndex_ = other.dataSetIndex_;
  nRecords_ = other.nRecords_;
  step_[0] = other.step_[0];
  step_[1] = other.step_[1];
  records_ = other.records_;
  nMasks_ = other.nMasks_;
  masks_ = other.masks_;
  dataType_ = other.dataType_;
  nValues_ = other.nValues_;
  values_ = other.values_;
  return *this;
}

Geostat2DataFromPolygons::~Geostat2DataFromPolygons() = default;

void Geostat2DataFromPolygons::AddState(StreamSaverKeeper& keeper) const { keeper.AppendItemsOf(key_); }

ArealRecordA Geostat2DataFromPolygons::Record(int64_t record) const { return records_.GetValue(record); }

double Geostat2DataFromPolygons::Value(int64_t record, int item) const {
  // An item beyond the row width of this data type gives NaN, which also covers a data set built
  // with geometry only.
  if (item >= nValues_) return kNaN;
  // Rows are stored back to back: with 4 values per record, item 2 of record 3 is at 4 * 3 + 2 =
  // 14.
  return values_.GetValue(static_cast<int64_t>(nValues_) * record + item);
}

bool Geostat2DataFromPolygons::IsRaster(int64_t record) const { return Record(record).isRaster != 0; }

// Meaningful only where IsRaster is true, because Build fills the box for those records alone.
// box[0] is the low corner and box[1] the exclusive high corner, in cells.
void Geostat2DataFromPolygons::QueryBox(int64_t record, int64_t (*const box)[2]) const {
  const ArealRecordA r = Record(record);
  for (int a = 0; a < 2; ++a) {
    box[a][0] = r.geometry.box[a][0];
    box[a][1] = r.geometry.box[a][1];
  }
}

void Geostat2DataFromPolygons::QueryStep(double* const step) const {
  step[0] = step_[0];
  step[1] = step_[1];
}

void Geostat2DataFromPolygons::QueryPoint(int64_t record, double* const point) const {
  const ArealRecordA r = Record(record);
  point[0] = r.geometry.point[0];
  point[1] = r.geometry.point[1];
}

// Writes one double per cell of the record's box, so out must have room for all of them. The
// record must be a raster, and m must be below the number of masks built.
void Geostat2DataFromPolygons::QueryMask(unsigned m, int64_t record, double* out) const {
  const ArealRecordA r = Record(record);
  const int64_t cells = (r.geometry.box[1][0] - r.geometry.box[0][0]) * (r.geometry.box[1][1] - r.geometry.box[0][1]);
  // The masks of one record follow each other from maskOffset: for a box of 4 by 3 cells, mask 1
  // starts 12 elements after mask 0.
  ReadRange<double>(masks_, r.maskOffset + static_cast<int64_t>(m) * cells, cells, out);
}

}  // namespace qe_ns
