// The library's polygon table, the one the areal data are built from (a
// host fills one with its polygons): one record per polygon in a record table
// without coordinates (the polygon's attribute fields), and the geometry in
// three file-backed stores: the vertices, the first vertex of every ring
// (ring r uses vertices [ringStarts[r], ringStarts[r + 1])) and the first
// ring of every polygon (polygon p uses rings [polygonStarts[p],
// polygonStarts[p + 1])). Both start lists begin with 0 and never decrease.
//
// The creator fills the stores directly through the Edit accessors while
// keeping those invariants; every Edit call marks the content digest stale,
// and so does any change of the record table or of a store's length. The
// digest (BuildMD5) is the MD5 over the table's own digest, the class tag
// and every stored element; it identifies the table in cache keys. Saved
// as a save set with parts "ds06" to "ds08" beside the records' "ds01"; a
// load validates the start lists against the stores.
//
// Thread safety: reading through separate cursors from several threads is
// safe; filling, InitStorages, BuildMD5 and Register exclude everything
// else.
#pragma once

#include <cstdint>

#include "qeengine/data_table.h"
#include "qeengine/data_table_polygons.h"
#include "qeengine/export.h"
#include "qeengine/file_storage2.h"

namespace share_ns {

class QE_EXPORT DataTablePolygonsImpl : public DataTable<double, 0, 2>, public DataTablePolygons {
 public:
  using Table = DataTable<double, 0, 2>;
  using Vertices = FileStorage2<PolygonPoint, int64_t, 1>;
  using Starts = FileStorage2<int64_t, int64_t, 1>;

  static constexpr int32_t kRegisterVersion = 4;
  static constexpr const wchar_t* kRegisterTag = L"DataTablePolygonsImpl";
  static constexpr enumDataTableType kPolygonTableType = static_cast<enumDataTableType>(3);

  DataTablePolygonsImpl();
  // Throws the integer 1 when the stores cannot be copied.
  DataTablePolygonsImpl(const DataTablePolygonsImpl& other);
  DataTablePolygonsImpl& operator=(const DataTablePolygonsImpl&) = delete;
  ~DataTablePolygonsImpl() override;

  // Opens the three stores as new temporary files holding no polygon (both
  // start lists [0]) and marks the digest stale. False when a store cannot
  // be opened.
  bool InitStorages();

  // The content digest: 0 (cached when nothing changed), else the record
  // table's error code (the digest stays stale).
  int BuildMD5();
  // BuildMD5, then the 16 bytes on 0.
  int QueryPolygonsMD5(unsigned char digest[16]);

  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  enumDataTableType GetType() const override { return kPolygonTableType; }
  // The extent of all polygons; false when there is no finite vertex.
  bool QueryBox(double (*const box)[2]) const override;

  int64_t GetnPolygons() const override;
  PolygonCursor* CreatePolygonCursor() const override;
  void SelectPolygon(PolygonCursor* cursor, int64_t p) const override;

  const Vertices& GetVertices() const { return vertices_; }
  const Starts& GetRingStarts() const { return ring_starts_; }
  const Starts& GetPolygonStarts() const { return polygon_starts_; }
  Vertices& EditVertices() {
    digest_valid_ = false;
    return vertices_;
  }
  Starts& EditRingStarts() {
    digest_valid_ = false;
    return ring_starts_;
  }
  Starts& EditPolygonStarts() {
    digest_valid_ = false;
    return polygon_starts_;
  }

 private:
  bool StartsAreValid();
  void RememberSizes();
  bool SizesUnchanged() const;

  // Destroyed in reverse order: polygon starts, ring starts, vertices.
  Vertices vertices_;
  Starts ring_starts_;
  Starts polygon_starts_;
  bool digest_valid_ = false;
  uint8_t digest_[16] = {};
  // What the cached digest was built over.
  uint8_t table_digest_[16] = {};
  int64_t sizes_[3] = {-1, -1, -1};
};

}  // namespace share_ns
