// Areal kriging's cross-validation rows, its polygon-row preparation and its
// sample values for class breaks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "models/kriging/statistics_of_range.h"
#include "qeengine/areal_kriging.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/query_area_data.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "qeengine/polygon_table.h"

namespace qe_ns {

namespace {

using share_ns::FieldStorageBase;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands in where a callee wants a cancel flag but the caller has none to offer.
const volatile int32_t kNeverCancelled = 0;
constexpr unsigned kSurfaceSamples = 1024;
constexpr size_t kSamplesPerBreak = 2500;

}  // namespace

// Leave-one-out has one row per polygon of the first data set; without a manager or data sets
// there are none.
int64_t ArealKriging::GetnCrossValidationPoints() {
  if (dataManager == nullptr || dataManager->GetnDataSets() == 0) return 0;
  return dataManager->GetDataSetTable(0)->GetnPolygons();
}

// The validation type plays no part; the columns depend on the first data set's type. Without data
// the type falls back to geometry only, which refuses count, population and time. count is set to
// 1 even when the answer is false.
bool ArealKriging::IsCrossValidationColumn(ValidationType /*type*/, int fieldId, int& count) {
  count = 1;
  const GeostatDataGrid<2>::DataType type = dataManager != nullptr && dataManager->GetnDataSets() > 0
                                                ? dataManager->GetDataSet(0).GetDataType()
                                                : GeostatDataGrid<2>::kGeometryOnly;
  switch (fieldId) {
    case FieldStorageBase::kSourceId:
    case FieldStorageBase::kIncluded:
    case FieldStorageBase::kX:
    case FieldStorageBase::kY:
    case FieldStorageBase::kMeasured:
    case FieldStorageBase::kPredicted:
    case FieldStorageBase::kStandardError:
      return true;
    case FieldStorageBase::kCount:
      return type == GeostatDataGrid<2>::kRate || type == GeostatDataGrid<2>::kEvent;
    case FieldStorageBase::kPopulation:
      return type == GeostatDataGrid<2>::kRate;
    case FieldStorageBase::kTime:
      return type == GeostatDataGrid<2>::kEvent;
    default:
      return false;
  }
}

// Succeeds for any number id, but the value is NaN, so callers must test the value and not just
// the code.
int ArealKriging::GetValue(int /*numberId*/, double& value) {
  value = kNaN;
  return kSuccess;
}

namespace {

// FNV-1a over the polygon, ring and vertex counts and the coordinates' bits:
// the identity of a table's geometry, which rows written into the table do
// not change.
uint64_t GeometryHash(const share_ns::DataTablePolygons& table) {
  // The offset basis and, below, the prime of 64-bit FNV-1a. mix feeds a value low byte first by
  // shifting, so the counts hash alike on machines of either byte order.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  std::unique_ptr<share_ns::PolygonCursor> cursor(table.CreatePolygonCursor());
  // The throw ends in the catch of DoCrossValidationPrediction, which turns it into a result code.
  if (cursor == nullptr) throw 1;
  const int64_t n = table.GetnPolygons();
  mix(static_cast<uint64_t>(n));
  for (int64_t p = 0; p < n; ++p) {
    table.SelectPolygon(cursor.get(), p);
    const uint32_t rings = cursor->GetnRings();
    mix(rings);
    for (uint32_t r = 0; r < rings; ++r) {
      share_ns::RingPoints* ring = cursor->SelectRing(r);
      if (ring == nullptr) continue;
      const uint32_t points = ring->GetnPoints();
      // Hashing the count before the points keeps ring boundaries in the identity: the same seven
      // points split 3 and 4 or 4 and 3 give different input.
      mix(points);
      for (uint32_t k = 0; k < points; ++k) {
        share_ns::PolygonPoint point;
        ring->GetPoint(k, point);
        uint64_t x, y;
        // The bits are hashed, not the numeric values, so 0.0 and -0.0 count as different
        // coordinates.
        std::memcpy(&x, &point.x, 8);
        std::memcpy(&y, &point.y, 8);
        mix(x);
        mix(y);
      }
    }
  }
  return h;
}

// The vertex count of the library's table (cheap), -1 for another table.
int64_t VertexCount(const share_ns::DataTablePolygons& table) {
  // For tables of another class the -1 matches any other -1, so telling them apart rests on the
  // polygon count and the hash.
  const auto* impl = dynamic_cast<const share_ns::DataTablePolygonsImpl*>(&table);
  return impl != nullptr ? static_cast<int64_t>(impl->GetVertices().size()) : -1;
}

}  // namespace

// The status's own data set of a table of polygon rows, built on the
// manager's grid, and a cache pairing it with the manager's data sets. The
// status remembers the table (object, sizes, geometry hash) and prepares
// again for another: the same object of the same sizes is taken as the same
// table without hashing it again, so that a table whose rows are being
// written costs one hash, not one per row.
int ArealKriging::PrepareForTable(Status& s, const share_ns::DataTablePolygons& table) {
  // Expects a non-null dataManager, which DoCrossValidationPrediction checks before it calls.
  const int64_t polygons = table.GetnPolygons();
  const int64_t vertices = VertexCount(table);
  if (s.prepared && s.preparedTable == &table && s.preparedPolygons == polygons && s.preparedVertices == vertices) {
    s.caches[1] = &s.ownCache;
    return kSuccess;
  }
  const uint64_t geometry = GeometryHash(table);
  // A different object with identical geometry reuses the prepared data. Remembering its address
  // lets the following rows take the shorter test above and skip the hash.
  if (s.prepared && s.preparedPolygons == polygons && s.preparedVertices == vertices &&
      s.preparedGeometry == geometry) {
    s.preparedTable = &table;
    s.caches[1] = &s.ownCache;
    return kSuccess;
  }
  // Cleared before Build starts to replace ownData. If Build or Reset fails, the status stays
  // unprepared, the next call starts over, and a copy of the status does not rebind a half-built
  // cache.
  s.prepared = false;
  s.caches[1] = nullptr;
  if (int code = s.ownData.Build(-1, GeostatDataGrid<2>::kGeometryOnly, &table, dataManager->GetWeights(),
                                 dataManager->GetCellSizes(), kNeverCancelled))
    return code;
  s.ownCacheDataSets = dataManager->GetDataSetList();
  if (!s.ownCache.Reset(s.ownCacheDataSets, &s.ownData)) return kNotEnoughMemory;
  // The identity is recorded only after both the data set and the cache have succeeded.
  s.preparedTable = &table;
  s.preparedPolygons = polygons;
  s.preparedVertices = vertices;
  s.preparedGeometry = geometry;
  s.prepared = true;
  s.caches[1] = &s.ownCache;
  return kSuccess;
}

// Turns a row into a prediction place, predicts there and writes the outcome back into the row.
// Leave-one-out names a record of the first data set (kind 1), point rows supply coordinates from
// the table (kind 0), and polygon rows name a polygon of the table itself (kind 2).
int ArealKriging::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                              share_ns::DataTable<double, 0, 2>* table) {
  if (table == nullptr) return kInputValueOutOfRange;
  if (dataManager == nullptr) return kUnusableInput;
  Status& s = StatusOf(status);
  Result result;
  result.wantPrediction = true;
  result.wantStdError = true;
  result.prediction = result.stdError = kNaN;
  PredictionPlace place;
  int code;
  try {
    if (type == eLeaveOneOut) {
      const GeostatDataGrid<2>& data = dataManager->GetDataSet(0);
      if (row < 0 || row >= data.GetnRecords()) return kInputValueOutOfRange;
      const auto* source = dynamic_cast<const share_ns::DataTable<double, 0, 2>*>(dataManager->GetDataSetTable(0));
      // Stays -1 when the source table is of another class or has no source id column.
      int32_t sourceId = -1;
      if (source != nullptr && source->IsField(FieldStorageBase::kSourceId))
        source->GetField(row, FieldStorageBase::kSourceId, &sourceId, 0);
      const GeostatDataGrid<2>::DataType kind = data.GetDataType();
      // Events are compared as a rate: a count of 12 over a time of 4 is measured as 3. Other
      // types use the data value directly.
      const double measured =
          kind == GeostatDataGrid<2>::kEvent ? data.GetK(row) / data.GetTime(row) : data.GetData(row);
      const double countValue = data.GetK(row), population = data.GetNT(row), time = data.GetTime(row);
      // Columns are optional, so a value whose field the table lacks is skipped. These observed
      // values are written before the prediction and remain in the row even if it fails.
      auto put = [&](FieldStorageBase::eFieldID id, const void* v) {
        if (table->IsField(id)) table->SetField(row, id, v, 0);
      };
      put(FieldStorageBase::kSourceId, &sourceId);
      put(FieldStorageBase::kMeasured, &measured);
      put(FieldStorageBase::kCount, &countValue);
      put(FieldStorageBase::kPopulation, &population);
      put(FieldStorageBase::kTime, &time);
      place.kind = 1;
      place.record = row;
    } else if (type == 0 || type == eHostPointRows) {
      if (!table->GetField(row, FieldStorageBase::kX, &place.point[0], 0) ||
          !table->GetField(row, FieldStorageBase::kY, &place.point[1], 0))
        return kInputValueOutOfRange;
      place.kind = 0;
    } else if (type == eHostPolygonRows) {
      // The rows being written and the polygons being read must be one object, so the table has to
      // offer both interfaces.
      const auto* polygons = dynamic_cast<const share_ns::DataTablePolygons*>(table);
      if (polygons == nullptr) return kUnusableInput;
      if (row < 0 || row >= polygons->GetnPolygons()) return kInputValueOutOfRange;
      // Has to precede the prediction, which needs caches[1] to pair this table with the manager's
      // data sets.
      if (int prepare = PrepareForTable(s, *polygons)) return prepare;
      place.kind = 2;
      place.table = polygons;
      place.record = row;
    } else {
      return kUnusableInput;
    }
    code = InPointFuncInternal(s, result, place, kNeverCancelled);
  } catch (...) {
    // Exceptions of any kind end here, and the floating-point unit is reset before the code goes
    // back to the caller.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // Too few neighbours or a large condition number concern this row alone. The function still
  // returns kSuccess for them, so a run over many rows goes on; other codes are returned to the
  // caller.
  if (code != kSuccess && code != kNotEnoughNeighbours && code != kLargeConditionNumber) return code;
  if (table->IsField(FieldStorageBase::kIncluded)) {
    // The column receives the result code itself, which tells a reader why a row has no
    // prediction.
    const auto included = static_cast<uint8_t>(code);
    table->SetField(row, FieldStorageBase::kIncluded, &included, 0);
  }
  // After a row-level failure the predicted and standard error fields keep what they held before.
  if (code == kSuccess) {
    if (table->IsField(FieldStorageBase::kPredicted))
      table->SetField(row, FieldStorageBase::kPredicted, &result.prediction, 0);
    if (table->IsField(FieldStorageBase::kStandardError))
      table->SetField(row, FieldStorageBase::kStandardError, &result.stdError, 0);
  }
  return kSuccess;
}

// Has two sources: for outputFlags other than 16 it samples the predicted surface over the data's
// box and ignores n; for 16 it takes the first data set's own values, thinned according to n.
int ArealKriging::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  try {
    if (outputFlags != 16) {
      double box[2][2];
      if (int code = QueryOriginalDataBox(box)) return code;
      return QueryAreaData2(samples, box, this, kSurfaceSamples, cancel);
    }
    if (dataManager == nullptr || dataManager->GetnDataSets() == 0) return kUnusableInput;
    const GeostatDataGrid<2>& data = dataManager->GetDataSet(0);
    PagedDoubleList values;
    for (int64_t r = 0; r < data.GetnRecords(); ++r) values.Append(data.GetData(r));
    std::map<std::string, double> requests = {{"min", kNaN}, {"max", kNaN}};
    if (int code = CalculateStatisticsOfRange(requests, &cancel, 0, values, values.size())) return code;
    const size_t count = values.size();
    size_t stride = 0, size = 2;
    if (n >= 2) {
      // Aims at 2500 samples for each of n - 1 intervals. With n = 5 and 50000 values the stride
      // is 50000 / 10000 = 5 and the size 10002; with 12000 values the stride is 1 and they are
      // all kept. For n below 2 only the minimum and maximum are returned.
      stride = std::max<size_t>(1, count / ((static_cast<size_t>(n) - 1) * kSamplesPerBreak));
      size = stride == 1 ? count : count / stride + 2;
    }
    samples.resize(size);
    if (stride == 1) {
      for (size_t i = 0; i < size; ++i) samples[i] = values[i];
    } else {
      // Thinning could step over the extremes, so they are stored first. In the example the last
      // index read is 9999 * 5 = 49995, still inside the 50000 values.
      samples[0] = requests["min"];
      samples[1] = requests["max"];
      for (size_t i = 2; i < size; ++i) samples[i] = values[(i - 2) * stride];
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
