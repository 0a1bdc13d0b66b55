/*
 * Keeps table records on the nodes of a regular grid and answers point and circle queries by cell
 * arithmetic. Two maps tie the table to the grid: recordOfCell_ leads from a cell index to its
 * record and cellOfRecord_ leads back, with converter_ turning cells into indexes. The grid fields
 * must be set before InitIndexStores prepares the maps, which SetCellRecord then fills. InitQuery
 * sets up a cursor and NextRecord empties it; a failure during setup is kept in the cursor as the
 * kind SortedCircle, which NextRecord answers with kQueryError.
 */
#include "storage/data_raster_storage.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"
#include "storage/cells_in_ellipse.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace share_ns {
namespace {

// The digest input begins with these 31 bytes: the int32 1, a zero byte,
// the C runtime's quiet NaN and the name "DataRasterStorage" with its zero.
constexpr unsigned char kDigestHeader[31] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xF8, 0x7F, 'D',  'a',  't',  'a',  'R',  'a',  's',  't',  'e',
                                             'r',  'S',  't',  'o',  'r',  'a',  'g',  'e',  0x00};

constexpr int64_t kNoRecord = -1;
constexpr FieldStorageBase::eFieldID kIdField = static_cast<FieldStorageBase::eFieldID>(24);

}  // namespace

DataRasterStorage::DataRasterStorage(bool isMemory) : DataRasterRecordTable(isMemory) {}

DataRasterStorage::~DataRasterStorage() = default;

bool DataRasterStorage::ValidGrid() const {
  if (cellSize[0] <= 0 || cellSize[1] <= 0) return false;
  // Every node of the range must have int32 coordinates.
  for (int a = 0; a < 2; ++a) {
    // A node's coordinate is linear in its cell, so testing the first and last cell covers those
    // between. With origin 100, size 10 and cells 0 to 4, the tested nodes are 100 and 140. The
    // product is taken in 64 bits so that it cannot overflow before the test.
    for (const int64_t cell : {int64_t{cellRange[a]}, int64_t{cellRange[a + 2]} - 1}) {
      const int64_t node = origin[a] + cell * cellSize[a];
      if (node < INT32_MIN || node > INT32_MAX) return false;
    }
  }
  const int32_t range[2][2] = {{cellRange[0], cellRange[1]}, {cellRange[2], cellRange[3]}};
  Converter check;
  return check.Init(range);
}

bool DataRasterStorage::InitIndexStores() {
  digestValid_ = false;
  if (!ValidGrid()) return false;
  const int32_t range[2][2] = {{cellRange[0], cellRange[1]}, {cellRange[2], cellRange[3]}};
  if (!converter_.Init(range)) return false;
  if (!recordOfCell_.InitFile(FileStorageMode::kReadWrite, nullptr, nullptr, nullptr) ||
      !cellOfRecord_.InitFile(FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) {
    return false;
  }
  try {
    const int64_t count = converter_.GetIndexCount();
    recordOfCell_.resize(count);
    // Each cell must start out empty, otherwise a query would take the initial content for a
    // record number.
    for (int64_t i = 0; i < count; ++i) recordOfCell_.SetValue(i, kNoRecord);
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
  return true;
}

// Both directions are written together, because queries read the cell map while coordinates come
// from the record map. This method makes no range check itself, so the cell must lie inside
// cellRange.
void DataRasterStorage::SetCellRecord(const int32_t cell[2], int64_t record) {
  const int64_t index = converter_.CellToIndex(cell);
  recordOfCell_.SetValue(index, record);
  cellOfRecord_.SetValue(record, index);
}

// ---- coordinates ------------------------------------------------------------------

bool DataRasterStorage::GetCoordinates(int64_t record, int32_t point[2]) const {
  if (record < 0 || record >= cellOfRecord_.size()) return false;
  int32_t cell[2];
  // The unchecked conversion relies on valid stored indexes: they come from SetCellRecord or from
  // a load that LoadedMapsValid accepted. Origin 100, size 10 and cell 3 give coordinate 130.
  converter_.IndexToCellUnchecked(cell, cellOfRecord_.GetValue(record));
  // The grid is checked to give every node of its range int32 coordinates.
  for (int a = 0; a < 2; ++a) point[a] = static_cast<int32_t>(origin[a] + int64_t{cellSize[a]} * cell[a]);
  return true;
}

bool DataRasterStorage::GetCoordinate(int64_t record, int dim, int32_t& value) const {
  int32_t point[2];
  if (dim < 0 || dim > 1 || !GetCoordinates(record, point)) return false;
  value = point[dim];
  return true;
}

bool DataRasterStorage::GetBox(int64_t record, int32_t out[4]) const {
  int32_t point[2];
  if (!GetCoordinates(record, point)) return false;
  out[0] = out[2] = point[0];
  out[1] = out[3] = point[1];
  return true;
}

bool DataRasterStorage::GetCoordinates(int64_t record, int32_t* const out, unsigned /*k*/) {
  return static_cast<const DataRasterStorage&>(*this).GetCoordinates(record, out);
}

bool DataRasterStorage::GetCoordinate(int64_t record, int d, int32_t& out, unsigned /*k*/) {
  return static_cast<const DataRasterStorage&>(*this).GetCoordinate(record, d, out);
}

bool DataRasterStorage::QueryBox(int32_t (*const out)[2]) const {
  out[0][0] = box[0];
  out[0][1] = box[1];
  out[1][0] = box[2];
  out[1][1] = box[3];
  return true;
}

void DataRasterStorage::Clean() {
  DataRasterRecordTable::Clean();
  recordOfCell_.Delete();
  cellOfRecord_.Delete();
  digestValid_ = false;
}

// ---- digest and save set ----------------------------------------------------------

int DataRasterStorage::BuildMD5() {
  if (digestValid_) return qe_ns::kSuccess;
  unsigned char table[16];
  const int code = DataRasterRecordTable::QueryMD5(table, true);
  if (code != qe_ns::kSuccess) return code;
  qe_ns::Md5Context context;
  // The order and widths of these updates define the digest, so changing either changes the result
  // for the same data. The two maps are not hashed.
  context.Update(kDigestHeader, sizeof(kDigestHeader));
  context.Update(origin, sizeof(origin));
  context.Update(cellSize, sizeof(cellSize));
  context.Update(cellRange, sizeof(cellRange));
  context.Update(box, sizeof(box));
  context.Update(table, sizeof(table));
  context.Final(digest_);
  digestValid_ = true;
  return qe_ns::kSuccess;
}

// Both maps of a loaded set must describe one record per cell: sizes that
// match the range and the record count, entries in range, and each record
// back on its own cell. Queries then never read past a store.
bool DataRasterStorage::LoadedMapsValid() const {
  const int64_t cells = converter_.GetIndexCount();
  const int64_t records = GetnRecords();
  if (recordOfCell_.size() != cells || cellOfRecord_.size() != records) return false;
  int32_t cell[2];
  for (int64_t i = 0; i < cells; ++i) {
    const int64_t r = recordOfCell_.GetValue(i);
    if (r == kNoRecord) continue;
    if (r < 0 || r >= records || !converter_.IndexToCell(cell, i)) return false;
  }
  // A cell holds a single record number, so two records cannot both claim it: if records 4 and 9
  // both name cell 7, at least one of them does not find its own number there and the set is
  // refused.
  for (int64_t r = 0; r < records; ++r) {
    const int64_t i = cellOfRecord_.GetValue(r);
    if (i < 0 || i >= cells || !converter_.IndexToCell(cell, i) || recordOfCell_.GetValue(i) != r) return false;
  }
  return true;
}

bool DataRasterStorage::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                 StatusSaver::Operation op) {
  using namespace StatusSaver;
  // Memory tables are not saved.
  if (IsMemory() || (op != kSave && op != kLoad)) return false;
  // A refused load leaves nothing of the set behind.
  const auto fail = [&]() {
    if (op == kLoad) Clean();
    return false;
  };
  try {
    // The same calls run for saving and loading, with op giving the direction, so their order is
    // the file layout. The chain stops at the first part that fails.
    bool ok = RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
              DataRasterRecordTable::Register(name, file, offset, op) &&
              RegisterInt32Array(file, offset, origin, 2, op) && RegisterInt32Array(file, offset, cellSize, 2, op) &&
              RegisterInt32Array(file, offset, cellRange, 4, op) && RegisterInt32Array(file, offset, box, 4, op);
    if (!ok) return fail();
    // A loaded grid must pass before the converter and the queries use it; a zero cell size, for
    // example, would make the point query divide by zero.
    if (op == kLoad && !ValidGrid()) return fail();
    const int32_t range[2][2] = {{cellRange[0], cellRange[1]}, {cellRange[2], cellRange[3]}};
    if (!converter_.Init(range)) return fail();
    // A save writes the digest only when it has already been built; a load takes this flag from
    // the file.
    bool valid = op == kSave && digestValid_;
    unsigned char digest[16];
    // A loaded digest goes into this local buffer and reaches digest_ only after both maps have
    // passed.
    std::memcpy(digest, digest_, sizeof(digest));
    if (op == kLoad) digestValid_ = false;
    ok = RegisterStorageFile(file, offset, recordOfCell_, name, PartNames::kRasterCellRecords, op) &&
         RegisterStorageFile(file, offset, cellOfRecord_, name, PartNames::kRasterRecordCells, op) &&
         RegisterBool(file, offset, valid, op);
    if (ok && valid) ok = TransferField(file, offset, digest, sizeof(digest), op);
    if (!ok) return fail();
    if (op == kLoad) {
      if (!LoadedMapsValid()) return fail();
      if (valid) std::memcpy(digest_, digest, sizeof(digest_));
      digestValid_ = valid;
    }
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return fail();
  }
}

// ---- queries ------------------------------------------------------------------------

bool DataRasterStorage::Excluded(int64_t record, int64_t excluded, bool byField) const {
  // Without the field, or when the caller does not ask for it, excluded is compared with the
  // record number itself. A failed read throws, which the circle query turns into an error cursor.
  if (!byField || !IsField(kIdField)) return record == excluded;
  int64_t id = 0;
  if (!GetField(record, kIdField, &id, 0)) throw 1;
  return id == excluded;
}

void DataRasterStorage::InitQuery(RecordPos& pos, int64_t, bool, const double* const, double, double, double, double,
                                  bool, int) const {
  // Not served by a grid: the cursor yields nothing.
  pos.kind = Query::kIdle;
}

void DataRasterStorage::InitQuery(RecordPos& pos, int64_t, bool, const int32_t (*const)[2]) const {
  pos.kind = Query::kIdle;
}

void DataRasterStorage::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                  const int32_t* const point) const {
  // The cursor starts idle, so each early return below means that no record lies at the point.
  pos.kind = Query::kIdle;
  pos.excluded = excluded;
  pos.excludeByField = excludeByField;
  int32_t cell[2];
  for (int a = 0; a < 2; ++a) {
    if (point[a] < box[a] || point[a] > box[a + 2]) return;
    const int64_t d = int64_t{point[a]} - origin[a];
    // Truncation gives cell 0 for points just below the origin too, and the node test below
    // rejects them. With origin 100 and size 10, points 95 and 134 give cells 0 and 3, whose nodes
    // 100 and 130 differ from the point, while point 130 passes.
    const int64_t k = d / cellSize[a];  // truncating, as the grid's own division
    if (k < cellRange[a] || k >= cellRange[a + 2]) return;
    if (int64_t{origin[a]} + k * cellSize[a] != point[a]) return;
    cell[a] = static_cast<int32_t>(k);
    pos.parameters[a] = point[a];
  }
  try {
    const int64_t index = converter_.CellToIndex(cell);
    if (index >= recordOfCell_.size()) return;
    const int64_t record = recordOfCell_.GetValue(index);
    if (record < 0 || record == excluded) return;
    pos.next = record;
    pos.kind = Query::AtPoint;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    pos.kind = Query::SortedCircle;  // answers kQueryError
  }
}

void DataRasterStorage::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre,
                                  double a, double limit, bool sorted, int /*count*/, bool absoluteSum) const {
  pos.excluded = excluded;
  pos.excludeByField = excludeByField;
  pos.absoluteSum = absoluteSum;
  pos.centre[0] = centre[0];
  pos.centre[1] = centre[1];
  pos.limit = limit;
  pos.parameters[0] = a;
  pos.parameters[1] = 1.0 / a;
  pos.nodeStack.count = 0;
  pos.kind = sorted ? Query::SortedCircle : Query::Circle;
  if (sorted) return;
  const double sx = static_cast<double>(cellSize[0]);
  const double sy = static_cast<double>(cellSize[1]);
  // Rewrites the test "sum of ((node - centre) / a)^2 < limit" in cell units by multiplying it by
  // a squared. With cells of 10, a = 2 and limit 25, both coefficients and R are 100, so around a
  // centre on a node only that node passes; its neighbour at distance 10 lies on the border and is
  // left out.
  const double d[2] = {sx * sx, sy * sy};
  const double c[2] = {(centre[0] - origin[0]) / cellSize[0], (centre[1] - origin[1]) / cellSize[1]};
  const int32_t range[4] = {cellRange[0], cellRange[1], cellRange[2], cellRange[3]};
  try {
    const int64_t stored = recordOfCell_.size();
    const bool done = EnumerateCellsInEllipse(d, c, a * a * limit, range, [&](int32_t x, int32_t y) {
      const int32_t cell[2] = {x, y};
      const int64_t index = converter_.CellToIndex(cell);
      if (index >= stored) return true;
      const int64_t record = recordOfCell_.GetValue(index);
      if (record < 0 || Excluded(record, excluded, excludeByField)) return true;
      // Failing to grow stops the enumeration, so that a partial list is not returned as a full
      // answer.
      if (!pos.nodeStack.Reserve(pos.nodeStack.count + 1)) return false;
      pos.nodeStack.data[pos.nodeStack.count++] = record;
      return true;
    });
    if (!done) pos.kind = Query::SortedCircle;  // out of memory: answers kQueryError
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    pos.nodeStack.count = 0;
    pos.kind = Query::SortedCircle;
  }
}

int64_t DataRasterStorage::NextRecord(RecordPos& pos, double* distance, double* offsets) const {
  switch (pos.kind) {
    case Query::Circle: {
      if (pos.nodeStack.count == 0) return -1;
      // The list is consumed from its end.
      const int64_t record = pos.nodeStack.data[--pos.nodeStack.count];
      // Distances are filled only when both outputs are given. Offsets are in units of a and the
      // distance is squared: from centre (0, 0) with a = 2, point (6, 8) gives offsets 3 and 4 and
      // distance 25.
      if (distance != nullptr && offsets != nullptr) {
        int32_t point[2];
        try {
          if (!GetCoordinates(record, point)) return kQueryError;
        } catch (...) {
          qe_ns::ResetFloatingPointUnit();
          return kQueryError;
        }
        const double a = pos.parameters[0];
        offsets[0] = (point[0] - pos.centre[0]) / a;
        offsets[1] = (point[1] - pos.centre[1]) / a;
        *distance = offsets[0] * offsets[0] + offsets[1] * offsets[1];
      }
      return record;
    }
    case Query::AtPoint: {
      // Going idle here limits the answer to one record; the next call returns -1.
      pos.kind = Query::kIdle;
      if (distance != nullptr) *distance = 0.0;
      if (offsets != nullptr) offsets[0] = offsets[1] = 0.0;
      return pos.next;
    }
    case Query::kIdle:
      return -1;
    default:
      // The kind stays unchanged, so further calls on this cursor report the error again.
      return kQueryError;
  }
}

}  // namespace share_ns
