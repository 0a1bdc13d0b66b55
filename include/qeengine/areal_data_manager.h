// qe_ns::ArealDataManager: the areal data sets of a group of polygon tables
// that are interpolated together (one data type per table, one cell size,
// optionally one dasymetric weight raster), with the convolution cache of
// their polygons.
//
// A manager is shared within the process: SharedInstance looks the request
// up in the GlobalStatusCache and builds the manager once, also when several
// threads ask at the same time. The lookup key is the manager's key (the
// tables' and the raster's digests, the data types and the cell size) joined
// by the identities of the table objects and the raster, since the manager
// keeps those borrowed pointers: a request with other objects of the same
// content gets a manager of its own. The caller keeps the tables and the
// raster alive while it holds the manager.
//
// The build checks the group as a whole: the tables' extents must overlap
// (53), no data set's values may be practically constant (GetError 69) and
// the grid must tell every two polygons of a table apart (GetError 66).
//
// After the build the manager is only read; its data sets and its cache are
// safe from any number of threads. Copies are deep: a copy owns copies of
// the data sets and a copy of the cache bound to them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qeengine/data_table_polygons.h"
#include "qeengine/export.h"
#include "qeengine/geostat2_convolution_cache.h"
#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/status_cache.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

class QE_EXPORT ArealDataManager {
 public:
  using DataType = GeostatDataGrid<2>::DataType;
  using Handle = share_ns::GlobalStatusCacheBase::Pointer<ArealDataManager, 1>;
  using Cache = Geostat2ConvolutionCache<float>;
  static constexpr const char* kKeyTag = "ArealDataManager";
  static constexpr uint8_t kKeyVersion = 3;

  // Empty lists, NaN cell size, no raster, not built, error 0.
  ArealDataManager();
  // Throw the integer 1 when a data set or the cache cannot be copied.
  ArealDataManager(const ArealDataManager& other);
  ArealDataManager& operator=(const ArealDataManager& other);
  ~ArealDataManager();

  // On 0 `pointer` holds the built manager of the request (what it held
  // before is dropped); the caller then reads GetError. Otherwise pointer
  // is unchanged and the code is: 1 a null table or lists of different
  // lengths; 2 a digest, the cache lookup, memory or the cache reset
  // failing; 53 extents that do not overlap; a data set's build code (25
  // when cancelled, 60, 61, 64, 65, ...). A failed build is tried again by
  // the next request.
  static int SharedInstance(Handle& pointer, const std::vector<DataType>& dataTypes,
                            const std::vector<const share_ns::DataTablePolygons*>& tables, ArealWeightRaster* weights,
                            double cellSize, const volatile int32_t& cancel);

  // 0, 66 or 69 after a build that returned 0.
  int GetError() const { return error_; }
  // Appends every item of the manager's key.
  void AddState(StreamSaverKeeper* keeper) const;

  // Whether two raster records cover the same positive cells of their last
  // mask, or two point records lie within a quarter of the smaller cell size
  // of each other. 0, 1 (not a planar grid data set), 2 (a storage failure)
  // or 25 (cancelled, the flag read before each record).
  static int FindIndistinguishableAreas(bool& found, const GeostatDataGrid<2>& data, const volatile int32_t& cancel);

  size_t GetnDataSets() const { return dataSets_.size(); }
  const Geostat2DataFromPolygons& GetDataSet(size_t i) const { return *dataSets_[i]; }
  // The data sets as the cache holds them.
  const Cache::DataSets& GetDataSetList() const { return dataSetList_; }
  const share_ns::DataTablePolygons* GetDataSetTable(size_t i) const { return dataSetTables_[i]; }
  const std::vector<DataType>& GetDataTypes() const { return dataTypes_; }
  const double* GetCellSizes() const { return cellSizes_; }
  ArealWeightRaster* GetWeights() const { return weights_; }
  // The cache is shared by every reader of the manager (it is thread-safe).
  Cache& GetCache() const { return *cache_; }

 private:
  int Build(const volatile int32_t& cancel);
  void CopyFrom(const ArealDataManager& other);

  std::vector<DataType> dataTypes_;
  std::vector<const share_ns::DataTablePolygons*> tables_;
  double cellSize_;
  ArealWeightRaster* weights_ = nullptr;
  double overlap_[2][2];  // lo, hi
  double extent_[2][2];
  double cellSizes_[2];
  std::vector<std::unique_ptr<Geostat2DataFromPolygons>> dataSets_;
  Cache::DataSets dataSetList_;
  std::vector<const share_ns::DataTablePolygons*> dataSetTables_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<std::mutex> lock_;
  bool built_ = false;
  int32_t error_ = 0;
  StreamSaverKeeper key_;
};

}  // namespace qe_ns
