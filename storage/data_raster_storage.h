// DataRasterStorage: records that sit on the nodes of an integer grid, found
// by their cell through a bit-interleaved cell index instead of a node tree.
// The diffusion kernel keeps its lattice data here.
//
// The records live in an integer record table without coordinates
// (DataRasterRecordTable, the fields only); a record's coordinates follow
// from its cell: origin + cellSize x cell per axis. recordOfCell maps each
// cell index of cellRange to the record there (-1: none) and cellOfRecord
// each record to its cell index. The filler writes the grid members first,
// then the table, then the two maps (InitIndexStores, then SetCellRecord).
//
// Queries (RecordsQuery): a single grid node (kind AtPoint) and an unsorted
// disc (kind Circle); sorted discs are not served (NextRecord answers
// kQueryError), box and ellipse queries find nothing. A disc returns its
// cells from the highest row down, right to left within a row.
//
// Save sets: tag "DataRasterStorage", version 13, the table part, the grid
// members, the maps as parts "ds04" and "ds05", and the digest. Memory
// tables are not saved. A load checks the grid and both maps against the
// range and the record count, and refuses (false) anything else.
//
// Thread safety: after filling, any number of threads may query at once,
// each with its own cursor. Filling, Clean, BuildMD5 and Register exclude
// every other use.
#pragma once

#include <cstdint>

#include "qeengine/data_table.h"
#include "qeengine/file_storage2.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/records_query.h"

namespace share_ns {

// The record table of lattice data: int32 grid coordinates, two dimensions,
// no coordinate block in the records.
using DataRasterRecordTable = DataTable<int32_t, 0, 2>;

// A disc or point query keeps everything in the cursor itself.
struct DataRasterQueryExtra {};

class DataRasterStorage : public DataRasterRecordTable, public RecordsQuery<int32_t, 2, DataRasterQueryExtra> {
 public:
  using Query = RecordsQuery<int32_t, 2, DataRasterQueryExtra>;
  using RecordPos = Query::RecordPos;
  using IndexStore = FileStorage2<int64_t, int64_t, 1>;
  using Converter = MixIndexConverter<int64_t, int32_t, 2>;

  static constexpr int32_t kRegisterVersion = 13;
  static constexpr const wchar_t* kRegisterTag = L"DataRasterStorage";
  // What GetType answers.
  static constexpr int32_t kDataRasterStorageType = 2;

  // Coordinates of cell (0, 0).
  int32_t origin[2] = {0, 0};
  // Coordinate step per cell; both positive.
  int32_t cellSize[2] = {1, 1};
  // (first x, first y, end x, end y), ends exclusive.
  int32_t cellRange[4] = {0, 0, 0, 0};
  // (xmin, ymin, xmax, ymax) of the records' coordinates, ends inclusive.
  int32_t box[4] = {0, 0, -1, -1};

  // Records in a temporary file, or in memory pages when isMemory (such a
  // storage is never saved); the maps are not opened.
  explicit DataRasterStorage(bool isMemory = false);
  DataRasterStorage(const DataRasterStorage&) = delete;
  DataRasterStorage& operator=(const DataRasterStorage&) = delete;
  ~DataRasterStorage() override;

  // ---- filling ----------------------------------------------------------------
  // Builds the converter for cellRange and gives both maps new temporary
  // files, recordOfCell filled with -1 over the index space. False when a
  // cell size is not positive, the range is refused or a file fails.
  bool InitIndexStores();
  // Puts record on cell (inside cellRange); throws the integer 1 when a
  // store cannot grow.
  void SetCellRecord(const int32_t cell[2], int64_t record);
  const Converter& GetIndexConverter() const { return converter_; }
  const IndexStore& RecordOfCell() const { return recordOfCell_; }
  const IndexStore& CellOfRecord() const { return cellOfRecord_; }

  // ---- coordinates --------------------------------------------------------------
  // The record's grid node; false for a record without a cell.
  bool GetCoordinates(int64_t record, int32_t point[2]) const;
  bool GetCoordinate(int64_t record, int dim, int32_t& value) const;
  // The point box (x, y, x, y) of the record.
  bool GetBox(int64_t record, int32_t out[4]) const;
  bool GetCoordinates(int64_t record, int32_t* const out, unsigned k) override;
  bool GetCoordinate(int64_t record, int d, int32_t& out, unsigned k) override;
  // Copies box; true.
  bool QueryBox(int32_t (*const out)[2]) const override;
  enumDataTableType GetType() const override { return static_cast<enumDataTableType>(kDataRasterStorageType); }

  // The table's Clean, then both maps are deleted (a file bound to a saved
  // part stays) and the digest dropped; the grid members stay.
  void Clean() override;

  // 0 at once when the digest is valid; else an MD5 over the tag, the grid
  // members and the record table's own digest, kept. The table's failure
  // code is returned unchanged.
  int BuildMD5();
  bool IsDigestValid() const { return digestValid_; }
  const unsigned char* Digest() const { return digest_; }

  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // ---- queries --------------------------------------------------------------------
  using Query::InitQuery;
  // Ellipses find nothing here.
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a, double b,
                 double angle, double limit, bool sorted, int count) const override;
  // The record exactly at a grid node of cellRange, unless it is excluded
  // (by index, whatever excludeByField says).
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const int32_t* const point) const override;
  // The records at the nodes strictly inside the circle of radius
  // a sqrt(limit), excluded by index or, with excludeByField, by field 24
  // (by index when the table has no field 24). count is not used.
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a,
                 double limit, bool sorted, int count, bool absoluteSum) const override;
  // Boxes find nothing here.
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const int32_t (*const box)[2]) const override;
  // Disc: the next record with distance ((p - c) / a)^2 summed and the
  // offsets (p - c) / a, written only when both pointers are given. Point:
  // the record once, distance 0, offsets 0. -1 at the end; kQueryError for a
  // sorted disc or a storage read that failed.
  int64_t NextRecord(RecordPos& pos, double* distance, double* offsets) const override;

 private:
  bool Excluded(int64_t record, int64_t excluded, bool byField) const;
  bool ValidGrid() const;
  bool LoadedMapsValid() const;

  Converter converter_;
  IndexStore recordOfCell_;
  IndexStore cellOfRecord_;
  bool digestValid_ = false;
  unsigned char digest_[16] = {};
};

}  // namespace share_ns
