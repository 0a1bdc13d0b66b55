/*
 * Builds one gridded data set per polygon table and a cache over them, and shares the result among
 * callers that pass the same inputs. SharedInstance derives a key from the inputs, finds or
 * inserts a manager in the global cache and then runs its Build, which holds the manager's own
 * mutex and returns at once when the work is done. Tables and the weight raster are borrowed, so
 * they must outlive the managers that point to them, while the data sets are owned. A build can
 * succeed and still leave a code in error_, which users must check before relying on the data
 * sets.
 */
#include "qeengine/areal_data_manager.h"

#include <cmath>
#include <limits>

#include "models/kriging/polygon_table_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The overlap starts as the whole plane and the extent inside out, so the first table's bounds
// replace both.
ArealDataManager::ArealDataManager()
    : cellSize_(std::numeric_limits<double>::quiet_NaN()),
      overlap_{{-kInf, -kInf}, {kInf, kInf}},
      extent_{{kInf, kInf}, {-kInf, -kInf}},
      cellSizes_{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()},
      cache_(std::make_unique<Cache>()),
      lock_(std::make_unique<std::mutex>()) {}

// Delegating first gives the copy a mutex of its own, which CopyFrom does not supply.
ArealDataManager::ArealDataManager(const ArealDataManager& other) : ArealDataManager() { CopyFrom(other); }

ArealDataManager& ArealDataManager::operator=(const ArealDataManager& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

ArealDataManager::~ArealDataManager() = default;

void ArealDataManager::CopyFrom(const ArealDataManager& other) {
  // Keeps a Build on the source from running while its state is read. The target's mutex is not
  // taken, so nothing else may use the target during the copy.
  std::lock_guard<std::mutex> hold(*other.lock_);
  dataTypes_ = other.dataTypes_;
  tables_ = other.tables_;
  cellSize_ = other.cellSize_;
  weights_ = other.weights_;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      overlap_[a][b] = other.overlap_[a][b];
      extent_[a][b] = other.extent_[a][b];
    }
  cellSizes_[0] = other.cellSizes_[0];
  cellSizes_[1] = other.cellSizes_[1];
  // Each manager owns its data sets: the copy gets its own, and its cache
  // answers for them.
  std::vector<std::unique_ptr<Geostat2DataFromPolygons>> copies;
  Cache::DataSets list;
  for (const auto& data : other.dataSets_) {
    copies.push_back(std::make_unique<Geostat2DataFromPolygons>(*data));
    list.push_back(copies.back().get());
  }
  // The copied cache has to be rebound to the new data sets before it is installed, or it would
  // answer for objects the source owns.
  auto cache = std::make_unique<Cache>(*other.cache_);
  cache->Rebind(list, nullptr);
  dataSets_ = std::move(copies);
  dataSetList_ = std::move(list);
  dataSetTables_ = other.dataSetTables_;
  cache_ = std::move(cache);
  built_ = other.built_;
  error_ = other.error_;
  key_ = other.key_;
}

void ArealDataManager::AddState(StreamSaverKeeper* keeper) const { keeper->AppendItemsOf(key_); }

int ArealDataManager::SharedInstance(Handle& pointer, const std::vector<DataType>& dataTypes,
                                     const std::vector<const share_ns::DataTablePolygons*>& tables,
                                     ArealWeightRaster* weights, double cellSize, const volatile int32_t& cancel) {
  try {
    // One data type per table.
    if (dataTypes.size() != tables.size()) return kUnspecifiedError;
    for (const auto* table : tables) {
      if (table == nullptr) return kUnspecifiedError;
    }
    StreamSaverKeeper key;
    key.AddTag(kKeyTag);
    key.AddByte(kKeyVersion);
    std::vector<int32_t> types;
    types.push_back(static_cast<int32_t>(dataTypes.size()));
    for (DataType t : dataTypes) types.push_back(static_cast<int32_t>(t));
    key.AddInt32Array(static_cast<uint32_t>(types.size()), types.data());
    uint8_t digest[16];
    for (const auto* table : tables) {
      if (QueryPolygonTableDigest(*table, digest) != 0) return kNotEnoughMemory;
      key.AddDigest(digest);
    }
    key.AddByte(weights != nullptr ? 1 : 0);
    if (weights != nullptr) {
      if (QueryWeightRasterDigest(*weights, digest) != 0) return kNotEnoughMemory;
      key.AddDigest(digest);
    }
    // The requested size is part of the key, so the same tables at another cell size get another
    // manager.
    key.AddDouble(cellSize);

    // The manager borrows these objects: their identities join the lookup.
    StreamSaverKeeper lookup_key;
    // The manager keeps only the content key, without addresses, so AddState yields the same bytes
    // for equal inputs held elsewhere in memory.
    lookup_key.AppendItemsOf(key);
    for (const auto* table : tables) lookup_key.AddInt64(reinterpret_cast<uintptr_t>(table));
    lookup_key.AddInt64(reinterpret_cast<uintptr_t>(weights));
    HeapArray<uint8_t> bytes;
    if (int code = StreamSaverKeeper::SaveLoadToBuffer(bytes, lookup_key)) return code;

    Handle lookup;
    lookup.NewEntry(bytes.Data(), static_cast<uint32_t>(bytes.Size()));
    StatusCacheKeyLock guard;
    if (!GlobalStatusCache::Instance().FindOrInsert(lookup, guard)) return kNotEnoughMemory;
    if (lookup.Get() == nullptr) {
      auto manager = std::make_unique<ArealDataManager>();
      manager->dataTypes_ = dataTypes;
      manager->tables_ = tables;
      manager->cellSize_ = cellSize;
      manager->weights_ = weights;
      manager->key_ = key;
      lookup.Set(std::move(manager));
    }
    // The key lock covers only the lookup and the insertion. Callers that meet on one manager then
    // wait on its own mutex inside Build.
    guard.Release();

    // A failed build leaves the entry unbuilt, so a later call with the same inputs tries again;
    // pointer is set only on success.
    if (int code = lookup->Build(cancel)) return code;
    pointer = std::move(lookup);
    return 0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int ArealDataManager::Build(const volatile int32_t& cancel) {
  std::lock_guard<std::mutex> hold(*lock_);
  if (built_) return 0;
  try {
    cellSizes_[0] = cellSizes_[1] = cellSize_;
    for (int a = 0; a < 2; ++a) {
      overlap_[0][a] = -kInf;
      overlap_[1][a] = kInf;
      extent_[0][a] = kInf;
      extent_[1][a] = -kInf;
    }
    for (const auto* table : tables_) {
      double e[4];
      if (!PolygonSetExtent(*table, e)) return kNotEnoughMemory;
      for (int a = 0; a < 2; ++a) {
        // Example: x ranges 0..10 and 6..20 give an overlap of 6..10 and an extent of 0..20.
        if (e[a] > overlap_[0][a]) overlap_[0][a] = e[a];
        if (e[a + 2] < overlap_[1][a]) overlap_[1][a] = e[a + 2];
        if (e[a] < extent_[0][a]) extent_[0][a] = e[a];
        if (e[a + 2] > extent_[1][a]) extent_[1][a] = e[a + 2];
      }
    }
    // The comparison is strict and negated, so tables that merely touch along an edge are
    // rejected, and so is a NaN bound.
    if (!(overlap_[0][0] < overlap_[1][0]) || !(overlap_[0][1] < overlap_[1][1])) return kExtentsDoNotOverlap;

    // A previous attempt may have stopped halfway, so its data sets are dropped before the loop
    // starts again.
    dataSets_.clear();
    dataSetList_.clear();
    dataSetTables_.clear();
    for (size_t i = 0; i < tables_.size(); ++i) {
      auto data = std::make_unique<Geostat2DataFromPolygons>();
      const int code = data->Build(static_cast<int>(i), dataTypes_[i], tables_[i], weights_, cellSizes_, cancel);
      if (code == kVarianceTooSmall) {
        // A soft error: the build counts as done, with the data sets so far.
        error_ = kVarianceTooSmall;
        built_ = true;
        return 0;
      }
      if (code != 0) return code;
      bool found = false;
      // The test looks within one table only; records of different tables may cover the same
      // cells.
      if (int test = FindIndistinguishableAreas(found, *data, cancel)) return test;
      if (found) {
        error_ = kPolygonsIndistinguishable;
        built_ = true;
        return 0;
      }
      // The raw pointer stays valid after the move below, because only the owning pointer changes
      // place, not the data set.
      dataSetList_.push_back(data.get());
      dataSets_.push_back(std::move(data));
      dataSetTables_.push_back(tables_[i]);
    }
    if (!cache_->Reset(dataSetList_, nullptr)) return kNotEnoughMemory;
    built_ = true;
    error_ = 0;
    return 0;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
