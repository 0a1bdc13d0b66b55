// qe_ns::Geostat2DataFromPolygons: the areal data set built from one
// polygon table. Build rasterises every polygon onto the grid of the given
// cell sizes: a polygon whose box holds at least three inside cells becomes
// a raster record with mask 0 (1.0 for a cell whose centre is inside, 0.0
// for the other cells of its box) and, with a weight raster, mask 1 (the
// dasymetric weights of its inside cells, summing to 1); a smaller polygon
// becomes a point record at its centroid. Each polygon also gets the value
// row of the data type (geostat_data_grid.h).
//
// Records, masks and value rows live in paged temporary files, so a large
// table need not fit in memory. The object is filled by Build and then only
// read; queries are safe from several threads (each reads through its own
// store window). Copies own copies of the stores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeengine/data_table_polygons.h"
#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/geostat_data_grid.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/raster_storage.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

using ArealWeightRaster = share_ns::RasterStorage<float, share_ns::MixIndexConverter<int64_t, int32_t, 2>>;

// One polygon of an areal data set, 48 bytes in its store.
struct ArealRecordA {
  uint8_t isRaster;  // 1: raster record, 0: point record
  uint8_t padding[7];
  union {
    int64_t box[2][2];  // raster: {{i0, j0}, {i1, j1}}
    double point[2];    // point: the polygon's centroid
  } geometry;
  int64_t maskOffset;  // raster: position of the first mask value
};
static_assert(sizeof(ArealRecordA) == 48);
static_assert(offsetof(ArealRecordA, geometry) == 8);
static_assert(offsetof(ArealRecordA, maskOffset) == 40);

class QE_EXPORT Geostat2DataFromPolygons : public GeostatDataGrid<2> {
 public:
  static constexpr const char* kBuildTag = "Geostat2DataFromPolygons::Build";
  static constexpr uint8_t kBuildVersion = 8;

  // Index -1, -1 records, NaN cell sizes, no masks, type 0; stores unopened.
  Geostat2DataFromPolygons();
  // Throw the integer 1 when a store cannot be copied.
  Geostat2DataFromPolygons(const Geostat2DataFromPolygons& other);
  Geostat2DataFromPolygons& operator=(const Geostat2DataFromPolygons& other);
  ~Geostat2DataFromPolygons() override;

  // Fills the data set from the table (the library's polygon table) on the
  // grid of cellSizes[0], cellSizes[1], with dasymetric weights from the
  // raster when one is given. Returns 0 or: 1 a null or foreign table or a
  // type above 3; 2 a store or allocation failure; 10 a non-finite vertex
  // or a point record without a finite centroid; 25 cancelled; 60, 61 bad
  // rate or event values; 64 a raster polygon without a positive weight;
  // 65 a cell size that is not positive and finite, or a polygon too large
  // for the grid; 69 practically constant values (also: no polygons with
  // types 1 to 3); 3 a mean that is not finite. A negative index does not
  // mark the table's digest as kept. On a non-zero code the object is
  // incomplete and is only deleted.
  int Build(int dataSetIndex, DataType dataType, const share_ns::DataTablePolygons* table,
            ArealWeightRaster* weights, const double* const cellSizes, const volatile int32_t& cancel);

  // Appends every item of the build key (the literal ones as new items of
  // the same bytes).
  void AddState(StreamSaverKeeper& keeper) const override;
  int GetDataSetIndex() const override { return dataSetIndex_; }
  int64_t GetnRecords() const override { return nRecords_; }
  bool IsRaster(int64_t record) const override;
  void QueryBox(int64_t record, int64_t (*const box)[2]) const override;
  void QueryStep(double* const step) const override;
  void QueryPoint(int64_t record, double* const point) const override;
  unsigned GetnMasks() const override { return nMasks_; }
  void QueryMask(unsigned m, int64_t record, double* out) const override;
  DataType GetDataType() const override { return dataType_; }
  double GetData(int64_t record) const override { return Value(record, 0); }
  double GetArea(int64_t record) const override { return Value(record, 1); }
  double GetK(int64_t record) const override { return Value(record, 2); }
  double GetNT(int64_t record) const override { return Value(record, 3); }
  double GetTime(int64_t record) const override { return Value(record, 4); }

  // The build key as written by the last Build.
  const StreamSaverKeeper& GetKey() const { return key_; }

 private:
  using RecordStore = share_ns::FileStorage2<ArealRecordA, int64_t, 1>;
  using DoubleStore = share_ns::FileStorage2<double, int64_t, 1>;

  ArealRecordA Record(int64_t record) const;
  double Value(int64_t record, int item) const;
  int BuildRecords(const share_ns::DataTablePolygons& table, ArealWeightRaster* weights,
                   const volatile int32_t& cancel);

  StreamSaverKeeper key_;
  int32_t dataSetIndex_ = -1;
  int64_t nRecords_ = -1;
  double step_[2];
  RecordStore records_;
  uint32_t nMasks_ = 0;
  DoubleStore masks_;
  DataType dataType_ = kGeometryOnly;
  int32_t nValues_ = 0;
  DoubleStore values_;
};

}  // namespace qe_ns
