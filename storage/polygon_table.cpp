/*
 * Keeps a set of polygons in three stores: vertices, ring starts and polygon starts. Both start
 * lists hold one entry more than the items they describe, so item k spans entry k up to, but not
 * including, entry k + 1. A reader creates a cursor, points it at a polygon through the table,
 * then picks a ring and reads its points; the extent functions at the end work this way. The table
 * also caches an MD5 digest over its base table and the stores, and Register saves or loads it all
 * in one fixed sequence.
 */
#include "qeengine/polygon_table.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace share_ns {

PolygonCursor::~PolygonCursor() = default;
DataTablePolygons::~DataTablePolygons() = default;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Presents one vertex range at a time as a ring. An index past the ring's end yields a NaN point
// instead of touching the store.
class RingReader final : public RingPoints {
 public:
  explicit RingReader(const AbstractStorage<PolygonPoint, int64_t>& vertices) : vertex_(&vertices, 0) {}
  uint32_t GetnPoints() override { return count_; }
  PolygonPoint& GetPoint(uint32_t i, PolygonPoint& out) override {
    if (i >= count_) {
      out = PolygonPoint{kNaN, kNaN};
      return out;
    }
    vertex_.set_position(first_ + i);
    out = *vertex_;
    return out;
  }
  // Does no checking of its own; Cursor::SelectRing has already held the range against the vertex
  // count.
  void Select(int64_t first, uint32_t count) {
    first_ = first;
    count_ = count;
  }

 private:
  AbstractStorage<PolygonPoint, int64_t>::const_iterator vertex_;
  int64_t first_ = 0;
  uint32_t count_ = 0;
};

// Walks the table's own stores through iterators, so it must not outlive the table. The two store
// sizes are taken at construction and stay the limits even if the stores grow later.
class Cursor final : public PolygonCursor {
 public:
  explicit Cursor(const DataTablePolygonsImpl& table)
      : ring_(table.GetVertices()),
        vertex_count_(table.GetVertices().size()),
        ring_start_(&table.GetRingStarts(), 0),
        ring_starts_(table.GetRingStarts().size()),
        polygon_start_(&table.GetPolygonStarts(), 0) {}

  uint32_t GetnRings() override { return ring_count_; }

  // Returns the cursor's single ring object, so the next successful call redirects a pointer
  // obtained earlier. With ring starts 0, 4, 7, ring 1 of polygon 0 reads s = 4 and e = 7 and gets
  // 3 points. Null means an index out of range or starts that don't fit the vertices.
  RingPoints* SelectRing(uint32_t r) override {
    if (r >= ring_count_) return nullptr;
    const int64_t ring = first_ring_ + r;
    ring_start_.set_position(ring);
    const int64_t s = *ring_start_;
    ring_start_.set_position(ring + 1);
    const int64_t e = *ring_start_;
    if (s < 0 || e < s || e > vertex_count_ || e - s > int64_t{std::numeric_limits<uint32_t>::max()}) return nullptr;
    ring_.Select(s, static_cast<uint32_t>(e - s));
    return &ring_;
  }

  // Clears the selection first, so a bad index or bad starts leave a polygon with no rings rather
  // than the previous one. With 3 ring starts, b may be at most 2, because ring b - 1 ends at
  // entry b.
  void Select(int64_t p, int64_t polygon_count) {
    ring_count_ = 0;
    first_ring_ = 0;
    if (p < 0 || p >= polygon_count) return;
    polygon_start_.set_position(p);
    const int64_t a = *polygon_start_;
    polygon_start_.set_position(p + 1);
    const int64_t b = *polygon_start_;
    // Rings a .. b - 1 need ring starts a .. b.
    if (a < 0 || b < a || b >= ring_starts_ || b - a > int64_t{std::numeric_limits<uint32_t>::max()}) return;
    first_ring_ = a;
    ring_count_ = static_cast<uint32_t>(b - a);
  }

 private:
  RingReader ring_;
  int64_t vertex_count_;
  AbstractStorage<int64_t, int64_t>::const_iterator ring_start_;
  // Number of entries in the ring start list, one more than the rings it describes.
  int64_t ring_starts_;
  AbstractStorage<int64_t, int64_t>::const_iterator polygon_start_;
  int64_t first_ring_ = 0;
  uint32_t ring_count_ = 0;
};

// Feeds every element of a store, window by window.
template <class T>
void Feed(qe_ns::Md5Context& md5, const AbstractStorage<T, int64_t>& store) {
  const int64_t size = store.size();
  for (int64_t position = 0; position < size;) {
    const T* pointer = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    const auto token = store.QueryPointer(pointer, first, end, position);
    // A window may reach past the last element: with size 10 and window [8, 16), only 2 elements
    // are hashed.
    const int64_t stop = end < size ? end : size;
    // The pointer addresses element first of the window, not element position, hence the offset.
    md5.Update(pointer + (position - first), static_cast<size_t>(stop - position) * sizeof(T));
    if (token != 0) store.ReleaseLock(token);
    position = stop;
  }
}

}  // namespace

DataTablePolygonsImpl::DataTablePolygonsImpl() : Table(false) {}

// The cached digest travels with the table digest and sizes it was built for, so a copy can answer
// without hashing again.
DataTablePolygonsImpl::DataTablePolygonsImpl(const DataTablePolygonsImpl& other)
    : Table(other),
      DataTablePolygons(other),
      vertices_(other.vertices_),
      ring_starts_(other.ring_starts_),
      polygon_starts_(other.polygon_starts_),
      digest_valid_(other.digest_valid_) {
  std::memcpy(digest_, other.digest_, 16);
  std::memcpy(table_digest_, other.table_digest_, 16);
  std::memcpy(sizes_, other.sizes_, sizeof(sizes_));
}

DataTablePolygonsImpl::~DataTablePolygonsImpl() = default;

bool DataTablePolygonsImpl::InitStorages() {
  digest_valid_ = false;
  try {
    using FileStorageMode::kReadWrite;
    if (!vertices_.InitFile(kReadWrite, nullptr, nullptr, nullptr) ||
        !ring_starts_.InitFile(kReadWrite, nullptr, nullptr, nullptr) ||
        !polygon_starts_.InitFile(kReadWrite, nullptr, nullptr, nullptr))
      return false;
    // A lone 0 in each start list is the empty table: size 1 gives zero polygons and zero rings.
    // StartsAreValid rejects a list without that entry.
    ring_starts_.resize(1);
    polygon_starts_.resize(1);
    ring_starts_.SetValue(0, 0);
    polygon_starts_.SetValue(0, 0);
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

void DataTablePolygonsImpl::RememberSizes() {
  sizes_[0] = vertices_.size();
  sizes_[1] = ring_starts_.size();
  sizes_[2] = polygon_starts_.size();
}

// Compares element counts only, not contents.
bool DataTablePolygonsImpl::SizesUnchanged() const {
  return sizes_[0] == vertices_.size() && sizes_[1] == ring_starts_.size() && sizes_[2] == polygon_starts_.size();
}

// Returns 0 on success, otherwise the base table's code with the cache marked invalid. The base
// digest is fetched on every call, since a change there must also invalidate the cached result.
// The sequence and bytes fed below define the digest, so altering any of them changes it for the
// same data.
int DataTablePolygonsImpl::BuildMD5() {
  unsigned char table_digest[16];
  const int code = Table::QueryMD5(table_digest, true);
  if (code != 0) {
    digest_valid_ = false;
    return code;
  }
  if (digest_valid_ && SizesUnchanged() && std::memcmp(table_digest, table_digest_, 16) == 0) return 0;
  qe_ns::Md5Context md5;
  const int32_t version = 3;
  const uint8_t zero = 0;
  // One fixed quiet NaN, the same in every build and process.
  const uint8_t nan[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
  md5.Update(&version, 4);
  md5.Update(&zero, 1);
  md5.Update(nan, 8);
  md5.Update(table_digest, 16);
  // 22 bytes take in the 21 letters and the terminating zero.
  md5.Update("DataTablePolygonsImpl", 22);
  Feed(md5, vertices_);
  Feed(md5, ring_starts_);
  Feed(md5, polygon_starts_);
  md5.Final(digest_);
  std::memcpy(table_digest_, table_digest, 16);
  RememberSizes();
  digest_valid_ = true;
  return 0;
}

// Leaves the output untouched when the digest can't be built.
int DataTablePolygonsImpl::QueryPolygonsMD5(unsigned char digest[16]) {
  const int code = BuildMD5();
  if (code == 0) std::memcpy(digest, digest_, 16);
  return code;
}

bool DataTablePolygonsImpl::StartsAreValid() {
  // Both start lists begin with 0, never decrease and stay inside what
  // they index.
  const auto check = [](const Starts& starts, int64_t limit) {
    const int64_t n = starts.size();
    if (n < 1) return false;
    AbstractStorage<int64_t, int64_t>::const_iterator it(&starts, 0);
    int64_t previous = 0;
    for (int64_t k = 0; k < n; ++k) {
      it.set_position(k);
      const int64_t v = *it;
      // Starting previous at 0 also rules out negative entries.
      if ((k == 0 && v != 0) || v < previous || v > limit) return false;
      previous = v;
    }
    return true;
  };
  // Ring starts may go up to the vertex count, polygon starts up to the ring count. With 7
  // vertices, ring starts 0, 4, 7 and polygon starts 0, 2 pass. The first check must come first:
  // it ensures the list is not empty before 1 is subtracted from its size.
  return check(ring_starts_, vertices_.size()) && check(polygon_starts_, ring_starts_.size() - 1);
}

bool DataTablePolygonsImpl::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                     StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    // The digest is built before anything is written, so a save always stores a valid one.
    if (op == kSave && BuildMD5() != 0) return false;
    bool valid = digest_valid_;
    // The same chain writes and reads, so its order is the file layout. On load, valid is replaced
    // by the stored flag, which tells whether digest bytes follow.
    const bool ok = RegisterInt32Checked(file, offset, kRegisterVersion, op) &&
                    RegisterTag(file, offset, kRegisterTag, op) && Table::Register(name, file, offset, op) &&
                    RegisterStorageFile(file, offset, vertices_, name, PartNames::kPolygonVertices, op) &&
                    RegisterStorageFile(file, offset, ring_starts_, name, PartNames::kPolygonRingStarts, op) &&
                    RegisterStorageFile(file, offset, polygon_starts_, name, PartNames::kPolygonStarts, op) &&
                    RegisterBool(file, offset, valid, op) && (!valid || RegisterDigest(file, offset, digest_, op));
    if (op == kSave) return ok;
    // Loading may have replaced the stores and digest_, so the old cache state no longer applies.
    // If the load or the start check fails, the stores are reset to empty.
    digest_valid_ = false;
    if (!ok || !StartsAreValid()) {
      InitStorages();
      return false;
    }
    // The loaded digest is paired with the base table's present digest and the loaded sizes, the
    // values BuildMD5 compares, so the next query can skip hashing.
    if (valid) {
      unsigned char table_digest[16];
      if (Table::QueryMD5(table_digest, true) != 0) return false;
      std::memcpy(table_digest_, table_digest, 16);
      RememberSizes();
      digest_valid_ = true;
    }
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

bool DataTablePolygonsImpl::QueryBox(double (*const box)[2]) const {
  // The extent is min x, min y, max x, max y; the box takes the minimum corner first. Without any
  // vertices the extent stays +inf to -inf, the comparison fails and box is left unwritten.
  double extent[4];
  if (!PolygonSetExtent(*this, extent) || !(extent[0] <= extent[2])) return false;
  box[0][0] = extent[0];
  box[0][1] = extent[1];
  box[1][0] = extent[2];
  box[1][1] = extent[3];
  return true;
}

int64_t DataTablePolygonsImpl::GetnPolygons() const {
  // A start list with no entries would give -1, which is reported as 0.
  const int64_t n = polygon_starts_.size() - 1;
  return n > 0 ? n : 0;
}

// The caller owns the cursor; null means memory ran out.
PolygonCursor* DataTablePolygonsImpl::CreatePolygonCursor() const { return new (std::nothrow) Cursor(*this); }

void DataTablePolygonsImpl::SelectPolygon(PolygonCursor* cursor, int64_t p) const {
  // A null cursor or one of another type is ignored.
  if (auto* own = dynamic_cast<Cursor*>(cursor)) own->Select(p, GetnPolygons());
}

}  // namespace share_ns

// Starts from an inverted box, so the first ordinary point sets both sides, and a polygon without
// points returns true with the box still inverted. On false, from an unreadable ring or a raised
// flag, extent may cover only part of the polygon.
bool PolygonExtent(share_ns::PolygonCursor& cursor, double extent[4], const volatile int32_t* cancel) {
  extent[0] = extent[1] = std::numeric_limits<double>::infinity();
  extent[2] = extent[3] = -std::numeric_limits<double>::infinity();
  const uint32_t rings = cursor.GetnRings();
  for (uint32_t r = 0; r < rings; ++r) {
    share_ns::RingPoints* ring = cursor.SelectRing(r);
    if (ring == nullptr) return false;
    const uint32_t n = ring->GetnPoints();
    for (uint32_t i = 0; i < n; ++i) {
      if (qe_ns::IsFlagRaised(cancel)) return false;
      share_ns::PolygonPoint p;
      ring->GetPoint(i, p);
      // Strict, ordered comparisons: a NaN coordinate never changes the box.
      if (p.x < extent[0]) extent[0] = p.x;
      if (p.x > extent[2]) extent[2] = p.x;
      if (p.y < extent[1]) extent[1] = p.y;
      if (p.y > extent[3]) extent[3] = p.y;
    }
  }
  return true;
}

bool PolygonSetExtent(const share_ns::DataTablePolygons& table, double extent[4]) {
  extent[0] = extent[1] = std::numeric_limits<double>::infinity();
  extent[2] = extent[3] = -std::numeric_limits<double>::infinity();
  std::unique_ptr<share_ns::PolygonCursor> cursor(table.CreatePolygonCursor());
  if (cursor == nullptr) return false;
  for (int64_t p = 0, n = table.GetnPolygons(); p < n; ++p) {
    table.SelectPolygon(cursor.get(), p);
    double box[4];
    if (!PolygonExtent(*cursor, box, nullptr)) return false;
    // An inverted box from an empty polygon changes nothing here. Boxes {0, 0, 2, 1} and {1, -1,
    // 3, 1} merge into {0, -1, 3, 1}.
    if (box[0] < extent[0]) extent[0] = box[0];
    if (box[1] < extent[1]) extent[1] = box[1];
    if (box[2] > extent[2]) extent[2] = box[2];
    if (box[3] > extent[3]) extent[3] = box[3];
  }
  return true;
}
