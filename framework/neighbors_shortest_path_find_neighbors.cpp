/*
 * Builds the neighbour finder that matches a type number, keeps the settings it was built from and
 * carries the kernel's search mode into it. InitNeighbors stores the settings, makes the finder
 * through the MakeInnerFinder overload for its storages and then applies the stored mode.
 * SetWeightFunction derives that mode from the kernel, and WriteSearchMode passes it to whichever
 * finder is present. CheckChange streams the settings with digests of the data and barriers, not
 * the finder itself.
 */
#include "qeengine/neighbors_shortest_path_find_neighbors.h"

#include <cmath>
#include <new>

#include "framework/inner_finder_factory.h"
#include "framework/neighbors_shortest_path.h"
#include "framework/neighbors_shortest_path_int.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "storage/data_raster_storage.h"

namespace qe_ns {
namespace {

constexpr const char* kTag = "NeighborsShortestPathFindNeighbors";
constexpr int32_t kVersion = 5;
constexpr int32_t kSecondWord = 1;
// The search mode of the kernels that reach 0 at their bandwidth (and of
// the uniform weight).
constexpr int32_t kBoundedKernelMode = 768;

}  // namespace

std::shared_ptr<NeighbourFinderParam> MakeInnerFinder(int type, DataStorage2D* data, FeatureStorage2D* barriers,
                                                      double d, double t, int minimumCount, int maximumCount,
                                                      const volatile int32_t& cancel,
                                                      share_ns::ProgressBar* progress) {
  std::shared_ptr<NeighbourFinderParam> finder;
  switch (type) {
    case kShortestPathFinder: {
      auto* built = new (std::nothrow) NeighborsShortestPath;
      if (built == nullptr) return nullptr;
      // The shared pointer takes ownership before the build, so a failed Build frees the object on
      // return.
      finder.reset(built);
      built->SetStorages(data, barriers);
      built->Embedded().SetNearestOnly(false);
      // Build takes t before d, the reverse of this function's own order; both are doubles, so
      // swapped arguments would still compile.
      if (built->Build(cancel, progress, t, d) != kSuccess) return nullptr;
      break;
    }
    case kShortestPathIntFinder: {
      auto* built = new (std::nothrow) NeighborsShortestPathInt;
      if (built == nullptr) return nullptr;
      finder.reset(built);
      built->SetSourceStorages(data, barriers);
      built->SetNearestOnly(false);
      if (built->Build_(cancel, progress, t, d) != kSuccess) return nullptr;
      break;
    }
    // Barriers are not handed to this finder, so they have no effect on it. It is the one case
    // here that uses the two counts.
    case kDataStorageFinder: {
      auto* built = new (std::nothrow) DataStorageNeighborFinder2D(false);
      if (built == nullptr) return nullptr;
      finder.reset(built);
      built->SetDataStorage(data);
      NeighboursSearchParam param;
      param.a = d;
      param.b = d;
      param.angle = 90.0;
      param.minNeighbours = minimumCount;
      param.maxNeighbours = maximumCount;
      param.sectorType = 0;
      param.searchMode = 0;
      param.flags = kNeighbourTaperFlag;
      param.t = t;
      if (built->SetParam(&param) != kSuccess) return nullptr;
      break;
    }
    default:
      return nullptr;
  }
  return finder;
}

template <class Data, class Barriers>
NeighborsShortestPathFindNeighbors<Data, Barriers>::~NeighborsShortestPathFindNeighbors() = default;

template <class Data, class Barriers>
bool NeighborsShortestPathFindNeighbors<Data, Barriers>::InitNeighbors(int type, Data* data, Barriers* barriers,
                                                                      double d, double t, int minimumCount,
                                                                      int maximumCount,
                                                                      const volatile int32_t& cancel,
                                                                      share_ns::ProgressBar* progress) {
  type_ = type;
  data_ = data;
  barriers_ = barriers;
  d_ = d;
  t_ = t;
  minimum_count_ = minimumCount;
  maximum_count_ = maximumCount;
  // The taper runs between these two distances: d = 100 and t = 0.25 give 75 and 125.
  lo_ = (1.0 - t) * d;
  hi_ = (t + 1.0) * d;
  // Dropped before the checks, so that after a false return no finder built from earlier settings
  // answers for the new ones.
  finder_.reset();
  if (!std::isfinite(d) || !std::isfinite(t) || data == nullptr) return false;
  try {
    std::shared_ptr<NeighbourFinderParam> finder =
        MakeInnerFinder(type, data, barriers, d, t, minimumCount, maximumCount, cancel, progress);
    if (finder == nullptr) return false;
    finder_ = std::move(finder);
  } catch (...) {
    // A failed allocation while the finder was made.
    ResetFloatingPointUnit();
    return false;
  }
  // A new finder does not know the mode chosen earlier. Writing it here lets SetWeightFunction be
  // called before or after InitNeighbors.
  SetSearchMode(search_mode_);
  return true;
}

template <class Data, class Barriers>
void NeighborsShortestPathFindNeighbors<Data, Barriers>::SetWeightFunction(eWeightFunctionID id, double parameter) {
  weight_function_ = id;
  // Function 6 has no parameter: it is held at 0, and CheckChange leaves it out of the stream.
  weight_parameter_ = id == eWeightFunction6 ? 0.0 : parameter;
  // Either branch replaces the mode that SetSearchMode left, so a caller that wants its own mode
  // sets it after the weight function.
  if (id == eWeightFunction3 || id == eWeightFunction4 || id == eWeightFunction5 || id == eWeightFunction8) {
    search_mode_ = kBoundedKernelMode;
    WriteSearchMode();
  } else {
    SetSearchMode(0);
  }
}

template <class Data, class Barriers>
void NeighborsShortestPathFindNeighbors<Data, Barriers>::SetSearchMode(int32_t mode) {
  search_mode_ = mode;
  WriteSearchMode();
}

template <class Data, class Barriers>
void NeighborsShortestPathFindNeighbors<Data, Barriers>::WriteSearchMode() {
  // Without a finder the mode just stays in search_mode_ until InitNeighbors writes it.
  if (finder_ == nullptr) return;
  // The casts below rest on each class reporting its own type number; a class that reported
  // another's would be cast wrongly.
  switch (finder_->GetNeighbourFinderType()) {
    case kShortestPathFinder:
      static_cast<NeighborsShortestPath&>(*finder_).Embedded().SetSearchMode(search_mode_);
      break;
    case kShortestPathIntFinder:
      static_cast<NeighborsShortestPathInt&>(*finder_).SetSearchMode(search_mode_);
      break;
    case kDataStorageFinder: {
      auto& storage_finder = static_cast<ConfigurableNeighbourFinder&>(*finder_);
      NeighboursSearchParam param;
      // The mode is one field of the whole parameter set, so the set is read first and the radius,
      // counts and taper go back unchanged.
      storage_finder.GetParam(&param);
      param.searchMode = search_mode_;
      storage_finder.SetParam(&param);
      break;
    }
    default:
      break;
  }
}

template <class Data, class Barriers>
int NeighborsShortestPathFindNeighbors<Data, Barriers>::CheckChange(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadTag(kTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kVersion, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kSecondWord, cursor, size, mode)) return kStreamMismatch;
  if (data_ == nullptr) return kSourceDatasetsProblem;
  const bool writing = (mode & kStreamWrite) != 0;
  uint8_t digest[16] = {};
  // Only a write needs the real digest; the other modes need no more than the 16 bytes of room.
  if (writing) {
    if (int code = data_->QueryMD5(digest, true)) return code;
  }
  if (int code = SaveLoadDigest(digest, cursor, size, mode)) return code;
  // Reading follows the stored byte: a stream written with barriers reads
  // back into an object without them, and the other way round.
  uint8_t has_barriers = barriers_ != nullptr ? 1 : 0;
  if (int code = SaveLoadByte(has_barriers, cursor, size, mode)) return code;
  if (has_barriers == 1) {
    if (writing) {
      if (barriers_ == nullptr) return kSourceDatasetsProblem;
      if (int code = barriers_->QueryMD5(digest, true)) return code;
    }
    if (int code = SaveLoadDigest(digest, cursor, size, mode)) return code;
  } else if (has_barriers != 0) {
    return kStreamMismatch;
  }
  int32_t weight_function = weight_function_;
  if (int code = SaveLoadInt32(type_, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(d_, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(t_, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(minimum_count_, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(maximum_count_, cursor, size, mode)) return code;
  if (int code = SaveLoadInt32(weight_function, cursor, size, mode)) return code;
  weight_function_ = static_cast<eWeightFunctionID>(weight_function);
  // A reader decides from the function just read whether a parameter follows, so the function has
  // to come first in the stream.
  if (weight_function_ != eWeightFunction6) {
    if (int code = SaveLoadDouble(weight_parameter_, cursor, size, mode)) return code;
  }
  return kSuccess;
}

// The member bodies live in this source file, so other sources can link only against the storage
// pairs instantiated here. A further pair needs its own line and a MakeInnerFinder overload that
// accepts it.
template class NeighborsShortestPathFindNeighbors<DataStorage2D, FeatureStorage2D>;
template class NeighborsShortestPathFindNeighbors<share_ns::DataRasterStorage, CellSegments>;

}  // namespace qe_ns
