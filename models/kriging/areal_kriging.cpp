// The areal kriging model: its life, the build of the search points and
// finders, the state stream and the prediction interface.
#include "qeengine/areal_kriging.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "framework/point_codes.h"
#include "models/kriging/data_storage_multi_point_neighbor_finder.h"
#include "qeengine/state_digest.h"
#include "qeengine/status_saver.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The output codes are compared with the whole of outputFlags, not tested as single bits.
constexpr int32_t kOutputPrediction = 16;
constexpr int32_t kOutputStdError = 512;

// A cancel flag that is never raised, for predictions that cannot be stopped.
const volatile int32_t kNeverCancelled = 0;

}  // namespace

ArealKriging::ArealKriging() = default;

ArealKriging::ArealKriging(const ArealKriging& other)
    : InWApproximator(other),
      CrossValidation(other),
      dataManager(other.dataManager),
      outputFlags(other.outputFlags),
      sillModels(other.sillModels),
      defaultStatus(other.defaultStatus),
      pointStorages{other.pointStorages[0], other.pointStorages[1], other.pointStorages[2], other.pointStorages[3]},
      nActive(other.nActive) {
  for (unsigned t = 0; t < kMaxTables; ++t) {
    constrained[t] = other.constrained[t];
    mean[t] = other.mean[t];
    activeTables[t] = other.activeTables[t];
  }
  // Finders of its own over its own storages, with the source's settings.
  try {
    for (size_t t = 0; t < other.finders.size(); ++t) {
      // The cast relies on Build, which fills the list with this finder type only.
      const auto* source = static_cast<const DataStorageMultiPointNeighborFinder*>(other.finders[t]);
      auto* finder = new DataStorageMultiPointNeighborFinder(*source);
      // The copied finder must be pointed at this model's storage, or it would search points owned
      // by the source.
      finder->SetDataStorage(&pointStorages[t]);
      finders.push_back(finder);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the finders made so
    // far are deleted here.
    clear();
    throw 1;
  }
}

ArealKriging::~ArealKriging() { clear(); }

// Deletes the finders and invalidates the default status. Build calls it first and again on
// failure, and with no finders left a prediction returns kUnusableInput for a model that has
// tables.
void ArealKriging::clear() {
  for (NeighbourFinderParam* f : finders) delete f;
  finders.clear();
  // Finder statuses belong to the finders that made them.
  defaultStatus.FreeFinderStatuses();
  defaultStatus.valid = false;
}

unsigned ArealKriging::TableCount() const {
  return dataManager == nullptr ? 0u : static_cast<unsigned>(dataManager->GetnDataSets());
}

// Unpacks the four values stored two by two behind the first four rows of shift: table 0 reads
// shift[4][0] and table 3 reads shift[5][1].
double ArealKriging::Overdispersion(unsigned t) const { return sillModels.shift[4 + t / 2][t % 2]; }

// A null status selects the one default status of the model, so calls without a status of their
// own must not run at the same time. Its cache pointer is refreshed on each use, since the manager
// may have changed.
ArealKriging::Status& ArealKriging::StatusOf(sb_ns::BaseClassStatus* status) {
  if (status != nullptr) return static_cast<Status&>(*status);
  defaultStatus.caches[0] = dataManager != nullptr ? &dataManager->GetCache() : nullptr;
  defaultStatus.caches[1] = nullptr;
  return defaultStatus;
}

// ---- build ---------------------------------------------------------------------

int ArealKriging::BuildName(std::wstring& name) const {
  StreamSaverKeeper keeper;
  keeper.AddTag(kBuildTag);
  keeper.AddByte(kBuildVersion);
  // The manager's state depends on contents and not on addresses, so another process with equal
  // inputs arrives at the same name.
  dataManager->AddState(&keeper);
  uint8_t digest[16];
  if (int code = MakeMD5(digest, keeper)) return code;
  name = L"qe" + DigestToHexString(digest) + L"-a";
  return kSuccess;
}

// Fills the table's storage with the points the neighbour search runs on: one for each positive
// cell of a raster record, one for a point record. Each point links back to its record, so one
// polygon can be met through many points.
int ArealKriging::MakeSearchPoints(unsigned t, const volatile int32_t& cancel) {
  using share_ns::FieldStorageBase;
  PointStorage& points = pointStorages[t];
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kLinkIndex};
  if (!points.Init(1, ids, nullptr)) return kNotEnoughMemory;
  const GeostatDataGrid<2>& data = dataManager->GetDataSet(t);
  const int64_t n = data.GetnRecords();
  if (n < 0) return kNotEnoughMemory;
  std::vector<double> mask;
  {
    // The write run covers the filling only; the block closes it before the tree is built.
    PointStorage::Table::WriteRun run(points);
    double step[2];
    data.QueryStep(step);
    const unsigned last = data.GetnMasks() - 1;
    for (int64_t r = 0; r < n; ++r) {
      if (data.IsRaster(r)) {
        int64_t box[2][2];
        data.QueryBox(r, box);
        const int64_t width = box[1][0] - box[0][0], height = box[1][1] - box[0][1];
        if (width <= 0 || height <= 0) continue;
        mask.resize(static_cast<size_t>(width * height));
        data.QueryMask(last, r, mask.data());
        // c follows the cells in mask order. It advances in the loop header, so a skipped cell
        // still moves it on.
        size_t c = 0;
        for (int64_t j = box[0][1]; j < box[1][1]; ++j)
          for (int64_t i = box[0][0]; i < box[1][0]; ++i, ++c) {
            if (!(mask[c] > 0.0)) continue;
            // Grid indices become coordinates by the step alone: with a step of 10, column 3 lies
            // at x = 30.
            const double xy[2] = {static_cast<double>(i) * step[0], static_cast<double>(j) * step[1]};
            const int64_t record = points.AddRecord(false);
            if (record < 0 || !points.SetCoordinates(record, xy, 0) ||
                !points.SetField(record, FieldStorageBase::kLinkIndex, &r, 0))
              return kNotEnoughMemory;
          }
      } else {
        double xy[2];
        data.QueryPoint(r, xy);
        const int64_t record = points.AddRecord(false);
        if (record < 0 || !points.SetCoordinates(record, xy, 0) ||
            !points.SetField(record, FieldStorageBase::kLinkIndex, &r, 0))
          return kNotEnoughMemory;
      }
    }
  }
  if (!points.BuildNodes(&cancel)) return kNotEnoughMemory;
  return kSuccess;
}

namespace {

// A restored save set is used only when it is the search points of this
// data set: one link field, a tree, and links to its records.
bool PlausibleSearchPoints(const ArealKriging::PointStorage& points, const GeostatDataGrid<2>& data) {
  using share_ns::FieldStorageBase;
  if (points.GetnFields() != 1 || !points.IsField(FieldStorageBase::kLinkIndex)) return false;
  const int64_t n = points.GetnRecords();
  // Fewer points than records means that some record has no point, so the set is turned down and
  // made anew.
  if (n < data.GetnRecords()) return false;
  double box[2][2];
  if (!points.QueryBox(box)) return false;
  share_ns::DataTableStatus cursor;
  points.InitStatus(cursor);
  const int64_t records = data.GetnRecords();
  // Each link is checked, because the restored numbers are later used as record numbers of the
  // data set.
  for (int64_t i = 0; i < n; ++i) {
    int64_t link = -1;
    if (!points.GetFieldCached<FieldStorageBase::kLinkIndex>(i, &link, cursor) || link < 0 || link >= records)
      return false;
  }
  return true;
}

}  // namespace

// Prepares the model for prediction: search points for every table, then one finder per table over
// them, then the list of constrained tables. It can be called again, as the old finders and the
// list are dropped first.
int ArealKriging::Build(const volatile int32_t& cancel) {
  try {
    clear();
    nActive = 0;
    if (dataManager == nullptr) return kUnusableInput;
    // A manager whose group checks failed has incomplete data sets.
    if (int code = dataManager->GetError()) return code;
    const unsigned nT = TableCount();
    if (nT == 0) return kUnusableInput;
    // The per-table arrays have kMaxTables entries, so a larger count must stop here, before any
    // of them is indexed.
    if (nT > kMaxTables) return kInputValueOutOfRange;
    std::wstring name;
    if (int code = BuildName(name)) return code;
    {
      // Every process building the same areal data waits here; the first
      // makes and saves the search points, the others restore them.
      NamedProcessMutex mutex;
      mutex.LockResource(name);
      unsigned restored = 0;
      for (; restored < nT; ++restored) {
        // The table number completes the name, so each table has a save set of its own under the
        // one lock.
        const std::wstring table = name + std::to_wstring(restored);
        if (!pointStorages[restored].SaveLoadFile(table.c_str(), StatusSaver::kLoad) ||
            !PlausibleSearchPoints(pointStorages[restored], dataManager->GetDataSet(restored)))
          break;
      }
      // Restoring stops at the first table that fails, and that table and the ones after it are
      // made anew. With three tables and a failure at table 1, tables 1 and 2 are computed and
      // saved.
      for (unsigned t = restored; t < nT; ++t) {
        if (int code = MakeSearchPoints(t, cancel)) return code;
        const std::wstring table = name + std::to_wstring(t);
        if (!pointStorages[t].SaveLoadFile(table.c_str(), StatusSaver::kSave)) return kNotEnoughMemory;
      }
    }
    for (unsigned t = 0; t < nT; ++t) {
      // The finder is given the address of the storage inside this model, which is why a copied
      // model needs finders of its own.
      auto* finder = new (std::nothrow) DataStorageMultiPointNeighborFinder(&pointStorages[t]);
      if (finder == nullptr) {
        clear();
        return kNotEnoughMemory;
      }
      finders.push_back(finder);
      // Packs the constrained tables together: flags true, false, true give activeTables 0, 2 and
      // nActive 2. The solver numbers its constraint rows in this order.
      if (constrained[t]) activeTables[nActive++] = static_cast<int32_t>(t);
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    clear();
    return kNotEnoughMemory;
  }
}

// Before Build there are no finders, so each index is refused; settings have to be applied
// afterwards, and a rebuild discards them.
int ArealKriging::SetNeighborFinderParam(unsigned i, const NeighboursSearchParam* param) {
  if (i >= finders.size() || param == nullptr) return kInputValueOutOfRange;
  return static_cast<ConfigurableNeighbourFinder*>(finders[i])->SetParam(param);
}

// ---- state stream -----------------------------------------------------------------

int ArealKriging::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  try {
    // One sequence of calls serves each mode, so the order of the items is the stream layout.
    // Adding or moving an item calls for a new kStreamVersion.
    if (!SaveLoadTag(kStreamTag, cursor, size, mode)) return kStreamMismatch;
    if (!SaveLoadCheckInt32(kStreamVersion, cursor, size, mode)) return kStreamMismatch;
    if (dataManager == nullptr) return kUnusableInput;
    StreamSaverKeeper managerKey;
    dataManager->AddState(&managerKey);
    if (int code = managerKey.SaveLoad(cursor, size, mode)) return code;
    // This can run before Build has refused too many tables, so the count is capped to the length
    // of the arrays.
    const unsigned nT = std::min(TableCount(), kMaxTables);
    for (unsigned t = 0; t < nT; ++t) {
      uint8_t flag = constrained[t] ? 1 : 0;
      if (int code = SaveLoadByte(flag, cursor, size, mode)) return code;
      // The flag passes through a byte and is stored back only on reading, so the other modes
      // leave the model as it was.
      if ((mode & kStreamRead) != 0) constrained[t] = flag != 0;
    }
    if (int code = SaveLoadInt32(outputFlags, cursor, size, mode)) return code;
    if (int code = SaveLoadDoubles(nT, mean, cursor, size, mode)) return code;
    StreamSaverKeeper modelKey;
    sillModels.AddState(&modelKey);
    if (int code = modelKey.SaveLoad(cursor, size, mode)) return code;
    // The number of finders is not part of the stream. A model that has not been built contributes
    // no search settings, so its state differs from that of the same model after Build.
    for (NeighbourFinderParam* f : finders)
      if (int code = f->CheckChange(cursor, size, mode)) return code;
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int ArealKriging::getCurState(unsigned char (&digest)[16]) const {
  // Writing only: the stream routine leaves the model unchanged.
  auto* self = const_cast<ArealKriging*>(this);
  return MakeMD5(digest, *self, &ArealKriging::StreamSaverCheckVersionFunction);
}

// ---- prediction interface -----------------------------------------------------------

sb_ns::BaseClassStatus* ArealKriging::CreateNeighborWeightsStatus() const {
  try {
    // The caller owns the new status. It points into the manager's cache, so it must not be used
    // once the model has another manager.
    return new (std::nothrow) Status(dataManager != nullptr ? &dataManager->GetCache() : nullptr);
  } catch (...) {
    return nullptr;
  }
}

// Predicts at a single location. Returns the prediction or the standard error, and NaN whenever
// there is no value; err tells a location without a result from a real failure.
double ArealKriging::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool /*flag*/) {
  Status& s = StatusOf(status);
  Result result;
  // Only the exact prediction code asks for the prediction; any other value gives the standard
  // error.
  result.wantPrediction = outputFlags == kOutputPrediction;
  result.wantStdError = !result.wantPrediction;
  result.prediction = result.stdError = kNaN;
  PredictionPlace place;
  place.kind = 0;
  place.point[0] = xy[0];
  place.point[1] = xy[1];
  int code;
  try {
    code = InPointFuncInternal(s, result, place, kNeverCancelled);
  } catch (...) {
    ResetFloatingPointUnit();
    code = kNotEnoughMemory;
  }
  // A singular system or a soft point code concerns this location alone, so it yields NaN with
  // success. Other codes reach the caller through err.
  if (code == kLargeConditionNumber || IsSoftPointCode(code)) {
    err = kSuccess;
    return kNaN;
  }
  err = code;
  if (code != kSuccess) return kNaN;
  return result.wantPrediction ? result.prediction : result.stdError;
}

// Starts a walk over the neighbours that the last prediction with this status used for one table,
// and returns their number. It returns 0 when there was no successful prediction or the table is
// out of range.
int32_t ArealKriging::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int table) {
  Status& s = status != nullptr ? static_cast<Status&>(*status) : defaultStatus;
  const unsigned nT = TableCount();
  if (!s.valid || table < 0 || static_cast<unsigned>(table) >= nT || static_cast<unsigned>(table) >= finders.size())
    return 0;
  for (unsigned i = 0; i < nT; ++i) s.variance[i] = sillModels.Variance(i, i, NuggetOptionNone);
  s.iterTable = table;
  s.iterPos = 0;
  double sum = 0.0;
  for (uint32_t k = 0; k < s.n; ++k)
    sum += std::fabs(s.lambda[k] * s.scale[k] * s.nbWeight[k] * s.variance[s.nbTable[k]]);
  // Scales the walk so that the shares of all tables add up to 1. With variances 2 and 1, weights
  // 0.5 and 0.4 in table 0 and 0.2 in table 1, the sum is 2. The normaliser is then 1 for table 0,
  // with shares 0.5 and 0.4, and 2 for table 1, with share 0.1.
  s.normaliser = sum / s.variance[table];
  return finders[static_cast<size_t>(table)]->GetnNeighbours(s.finderStatus[table]);
}

// Returns the share of the next neighbour of the table chosen by SetNeighboursAtStart, which must
// be called first. The signed weight goes to the optional output, while the share is absolute.
double ArealKriging::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                                         int32_t* sourceId) {
  Status& s = status != nullptr ? static_cast<Status&>(*status) : defaultStatus;
  // A variance of zero for the chosen table makes the normaliser infinite or NaN; the walk then
  // ends at once.
  if (s.valid && std::isfinite(s.normaliser)) {
    while (static_cast<uint32_t>(s.iterPos) < s.n && s.nbTable[s.iterPos] != s.iterTable) ++s.iterPos;
    if (static_cast<uint32_t>(s.iterPos) < s.n) {
      // The position moves past the neighbour before returning, so the next call continues behind
      // it.
      const uint32_t k = static_cast<uint32_t>(s.iterPos++);
      // lambda solves the system scaled to a unit diagonal, so the scale factor and the taper
      // weight turn it into the weight applied to the centred value.
      const double applied = s.lambda[k] * s.scale[k] * s.nbWeight[k];
      if (weight != nullptr) *weight = applied;
      if (record != nullptr) *record = s.nbRecord[k];
      if (sourceId != nullptr) {
        int32_t id = -1;
        const auto* table =
            dynamic_cast<const share_ns::DataTable<double, 0, 2>*>(dataManager->GetDataSetTable(s.nbTable[k]));
        // A table of another type, without the field or with a failed read reports -1 as its
        // source.
        if (table == nullptr || !table->IsField(share_ns::FieldStorageBase::kSourceId) ||
            !table->GetField(s.nbRecord[k], share_ns::FieldStorageBase::kSourceId, &id, 0))
          id = -1;
        *sourceId = id;
      }
      // When all weights are zero the normaliser is zero too, and the share is 0 instead of a
      // division by zero.
      return s.normaliser > 0.0 ? std::fabs(applied) / s.normaliser : 0.0;
    }
  }
  // NaN together with record -1 marks the end of the walk.
  if (weight != nullptr) *weight = kNaN;
  if (record != nullptr) *record = -1;
  if (sourceId != nullptr) *sourceId = -1;
  return kNaN;
}

// The match is exact, so a combination of flags gives -1.
int ArealKriging::GetResultType() {
  if (outputFlags == kOutputPrediction) return 0;
  if (outputFlags == kOutputStdError) return 3;
  return -1;
}

// Takes the range from the values of table 0 only. Without data the result stays inside out, min
// above max, and NaN values are passed over because both comparisons fail.
int ArealKriging::GetMinMax(double* min, double* max) {
  if (min != nullptr) *min = kInf;
  if (max != nullptr) *max = -kInf;
  if (dataManager == nullptr || dataManager->GetnDataSets() == 0) return kSuccess;
  const GeostatDataGrid<2>& data = dataManager->GetDataSet(0);
  for (int64_t r = 0; r < data.GetnRecords(); ++r) {
    const double v = data.GetData(r);
    if (min != nullptr && v < *min) *min = v;
    if (max != nullptr && v > *max) *max = v;
  }
  return kSuccess;
}

int ArealKriging::QueryOriginalDataBox(double (*const box)[2]) const {
  if (dataManager == nullptr || dataManager->GetnDataSets() == 0) return kNotEnoughMemory;
  double extent[4];
  try {
    // Reads the extent from the polygons themselves and not from the grid, so the box does not
    // depend on the cell size.
    if (!PolygonSetExtent(*dataManager->GetDataSetTable(0), extent)) return kNotEnoughMemory;
  } catch (...) {
    return kNotEnoughMemory;
  }
  // The flat extent holds the low corner and then the high one: 0, 5, 100, 80 becomes the corners
  // (0, 5) and (100, 80). On failure the box is left untouched.
  box[0][0] = extent[0];
  box[0][1] = extent[1];
  box[1][0] = extent[2];
  box[1][1] = extent[3];
  return kSuccess;
}

// Counts the data sets and not the finders, so before Build the count can be positive while
// GetNeighborFinder still returns null.
unsigned ArealKriging::GetnNeighborFinders() const { return TableCount(); }

NeighbourFinderParam* ArealKriging::GetNeighborFinder(int index) {
  return index >= 0 && static_cast<size_t>(index) < finders.size() ? finders[static_cast<size_t>(index)] : nullptr;
}

const NeighbourFinderParam* ArealKriging::GetNeighborFinder(int index) const {
  return index >= 0 && static_cast<size_t>(index) < finders.size() ? finders[static_cast<size_t>(index)] : nullptr;
}

}  // namespace qe_ns
