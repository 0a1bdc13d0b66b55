/*
 * Keeps a two-dimensional raster of values in a file-backed store and answers reads, area sums,
 * digests and save or load on it. A read turns a coordinate into a cell with origin and cellSize,
 * the cell into an index through converter_, and the index into a stored value. The geometry, that
 * is origin, cellSize and cellBox, must be set before InitRaster, which checks it and derives the
 * converter from the box. The MD5 digest is kept beside a copy of the geometry it was made from;
 * cell writes through SetValue drop it and a changed geometry makes it stale.
 */
#include "qeengine/raster_storage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace share_ns {
namespace {

using Converter = MixIndexConverter<int64_t, int32_t, 2>;

// The digest input begins with these 27 bytes: the int32 1, a zero byte, the
// C runtime's quiet NaN and the name "RasterStorage" with its zero.
constexpr unsigned char kDigestHeader[27] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x00, 0xF8, 0x7F, 'R',  'a',  's',  't',  'e',  'r',  'S',
                                             't',  'o',  'r',  'a',  'g',  'e',  0x00};

template <class T>
double AsDouble(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);
  }
}

bool ReadOnlyMode(FileStorageMode::Mode mode) {
  return mode == FileStorageMode::kReadOnly || mode == FileStorageMode::kReadOnlyKeep;
}

}  // namespace

template <class T, class C>
RasterStorage<T, C>::RasterStorage() = default;

template <class T, class C>
RasterStorage<T, C>::RasterStorage(const RasterStorage& other)
    : Store(other), StatusSaver::StatusSaverFunctionality(other) {
  CopyMembersFrom(other);
}

template <class T, class C>
RasterStorage<T, C>& RasterStorage<T, C>::operator=(const RasterStorage& other) {
  if (this != &other) {
    Store::operator=(other);
    StatusSaver::StatusSaverFunctionality::operator=(other);
    CopyMembersFrom(other);
  }
  return *this;
}

template <class T, class C>
RasterStorage<T, C>::~RasterStorage() = default;

// The digest, its geometry and its flag are read under the source's mutex, because a const digest
// call on another thread may be writing them. This object's own mutex is not taken, so no other
// thread may use it during the copy; the mutex itself is not copied.
template <class T, class C>
void RasterStorage<T, C>::CopyMembersFrom(const RasterStorage& other) {
  std::memcpy(origin, other.origin, sizeof(origin));
  std::memcpy(cellSize, other.cellSize, sizeof(cellSize));
  std::memcpy(cellBox, other.cellBox, sizeof(cellBox));
  initialised_ = other.initialised_;
  converter_ = other.converter_;
  std::lock_guard<std::mutex> guard(other.digestMutex_);
  std::memcpy(digest_, other.digest_, sizeof(digest_));
  digestGeometry_ = other.digestGeometry_;
  digestBuilt_.store(other.digestBuilt_.load(std::memory_order_acquire), std::memory_order_release);
}

template <class T, class C>
typename RasterStorage<T, C>::Geometry RasterStorage<T, C>::CurrentGeometry() const {
  Geometry g;
  std::memcpy(g.origin, origin, sizeof(origin));
  std::memcpy(g.cellSize, cellSize, sizeof(cellSize));
  std::memcpy(g.cellBox, cellBox, sizeof(cellBox));
  return g;
}

// A cell size of 0 would be divided by; a negative one is allowed and mirrors the axis.
template <class T, class C>
bool RasterStorage<T, C>::ValidGeometry() const {
  for (int a = 0; a < 2; ++a) {
    if (!std::isfinite(origin[a]) || !std::isfinite(cellSize[a]) || cellSize[a] == 0.0) return false;
  }
  return true;
}

template <class T, class C>
bool RasterStorage<T, C>::KeptDigestCurrent() const {
  if (!digestBuilt_.load(std::memory_order_acquire)) return false;
  const Geometry now = CurrentGeometry();
  // The geometry fields can be changed without a call that drops the digest, so they are compared
  // byte by byte. An origin changed from 0.0 to -0.0 counts as a change, in line with the digest,
  // which hashes the same bytes.
  return std::memcmp(&now, &digestGeometry_, sizeof(Geometry)) == 0;
}

// The digest goes first, so a failed call leaves no old one behind. The converter must precede the
// file work, as it supplies the index count for the fill. Without fill, cells the store does not
// reach read as zero in the checked GetValue.
template <class T, class C>
bool RasterStorage<T, C>::InitRaster(bool fill) {
  DropDigest();
  if (!ValidGeometry() || !converter_.Init(cellBox)) return false;
  if (!this->InitFile(FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return false;
  if (fill && !this->ResizeAndZero(converter_.GetIndexCount())) return false;  // resets the FPU itself
  return true;
}

// No range check: the cell must lie in cellBox and its index in the store.
template <class T, class C>
T RasterStorage<T, C>::GetValue(const int32_t* cell) const {
  return Store::GetValue(converter_.CellToIndex(cell));
}

template <class T, class C>
T RasterStorage<T, C>::GetValue(const int32_t* cell, T outside) const {
  for (int a = 0; a < 2; ++a) {
    if (cell[a] < cellBox[0][a] || cell[a] >= cellBox[1][a]) return outside;
  }
  const int64_t index = converter_.CellToIndex(cell);
  // A cell the store does not reach was never written.
  if (index >= this->size()) return T{};
  return Store::GetValue(index);
}

template <class T, class C>
T RasterStorage<T, C>::GetValue(const double* point, T outside) const {
  int32_t cell[2];
  for (int a = 0; a < 2; ++a) {
    const double d = point[a] - origin[a];
    const double s = cellSize[a];
    const double first = static_cast<double>(cellBox[0][a]);
    const double end = static_cast<double>(cellBox[1][a]);
    // For a negative size the span is mirrored: with s = -2 and cells 0 to 5 it is -10 < d <= 0,
    // and d = -3 gives floor(1.5) = cell 1.
    const bool inside = s > 0 ? (first * s <= d && d < end * s) : (end * s < d && d <= first * s);
    if (!inside) return outside;  // also for NaN
    // The quotient may round onto the box's edge; the cell test below
    // decides, and the range test keeps the conversion defined.
    const double k = std::floor(d / s);
    if (!(k >= first && k < end)) return outside;
    cell[a] = static_cast<int32_t>(k);
  }
  return GetValue(cell, outside);
}

template <class T, class C>
void RasterStorage<T, C>::SetValue(int64_t index, const T& value) {
  // A saved or loaded store is mapped read-only: a write there is a storage
  // failure, not a fault.
  if (ReadOnlyMode(this->GetFileMode())) throw 1;
  DropDigest();
  Store::SetValue(index, value);
}

template <class T, class C>
void RasterStorage<T, C>::SetValue(const int32_t* cell, const T& value) {
  SetValue(converter_.CellToIndex(cell), value);
}

// Sums the positive cell values weighted by the share of each cell the box covers. With size 1 and
// origin 0, a box from 0.5 to 2 in x and 0 to 1 in y over the values 4 and 6 gives 0.5 * 4 + 1 * 6
// = 8. The weights are in cells, so the cell size does not scale the result. The corners may come
// in either order.
template <class T, class C>
double RasterStorage<T, C>::CalculateSum(const double box[2][2]) const {
  double f0[2];
  double f1[2];
  int32_t block[2][2];
  // Tested on both axes first, because min and max can lose a NaN and an empty first axis would
  // return 0 before the second is seen.
  for (int a = 0; a < 2; ++a) {
    if (std::isnan(box[0][a]) || std::isnan(box[1][a])) return std::numeric_limits<double>::quiet_NaN();
  }
  // Geometry written after InitRaster that no raster can have.
  if (!ValidGeometry()) return std::numeric_limits<double>::quiet_NaN();
  for (int a = 0; a < 2; ++a) {
    const double s = cellSize[a];
    const double first = static_cast<double>(cellBox[0][a]);
    const double end = static_cast<double>(cellBox[1][a]);
    double lo = std::min(box[0][a], box[1][a]) - origin[a];
    double hi = std::max(box[0][a], box[1][a]) - origin[a];
    lo = std::max(lo, (s > 0 ? first : end) * s);
    hi = std::min(hi, (s > 0 ? end : first) * s);
    if (lo >= hi) return 0.0;
    double c0 = lo / s;
    double c1 = hi / s;
    // Dividing by a negative size reverses the order: lo = -3, hi = -1 and s = -2 give 1.5 and
    // 0.5.
    if (s < 0) std::swap(c0, c1);
    c0 = std::max(c0, first);
    c1 = std::min(c1, end);
    if (c0 >= c1) return 0.0;
    f0[a] = c0;
    f1[a] = c1;
    // Both lie in [first, end], so the covered block converts exactly.
    block[0][a] = static_cast<int32_t>(std::floor(c0));
    block[1][a] = static_cast<int32_t>(std::ceil(c1));
  }
  // The covered block is walked in its own index order, which keeps
  // consecutive reads of the raster within a few frames.
  C walk;
  if (!walk.Init(block)) return 0.0;
  typename Store::const_iterator it(this, 0);
  const int64_t stored = this->size();
  double sum = 0.0;
  int64_t index;
  int32_t cell[2];
  walk.First(&index, cell);
  do {
    // walk numbers only the covered block, so its index is no position in the raster and the cell
    // is converted again. The continue below still runs walk.Next, as it jumps to the loop
    // condition.
    const int64_t at = converter_.CellToIndex(cell);
    if (at >= stored) continue;
    it.set_position(at);
    const double value = AsDouble<T>(*it);
    if (!(value > 0.0)) continue;  // NaN and non-positive values are left out
    const double x = static_cast<double>(cell[0]);
    const double y = static_cast<double>(cell[1]);
    const double wx = std::min(x + 1.0, f1[0]) - std::max(x, f0[0]);
    const double wy = std::min(y + 1.0, f1[1]) - std::max(y, f0[1]);
    sum += wx * wy * value;
  } while (walk.Next(&index, cell));
  return sum;
}

// MD5 over the header, the geometry and the cells. A current kept digest is returned even when
// keep is false; a null out only skips the copy. When hashing throws, neither out nor the kept
// digest has been touched.
template <class T, class C>
int RasterStorage<T, C>::ComputeDigest(unsigned char* out, bool keep) const {
  // Concurrent first callers wait here; a kept digest is computed once.
  std::lock_guard<std::mutex> guard(digestMutex_);
  if (KeptDigestCurrent()) {
    if (out != nullptr) std::memcpy(out, digest_, sizeof(digest_));
    return qe_ns::kSuccess;
  }
  const Geometry geometry = CurrentGeometry();
  uint8_t digest[qe_ns::Md5Context::kDigestSize];
  try {
    qe_ns::Md5Context context;
    context.Update(kDigestHeader, sizeof(kDigestHeader));
    context.Update(geometry.origin, sizeof(geometry.origin));
    context.Update(geometry.cellSize, sizeof(geometry.cellSize));
    context.Update(geometry.cellBox, sizeof(geometry.cellBox));
    // Every cell in the converter's walk order, as stored; cells the store
    // does not reach count as zero.
    constexpr size_t kChunk = 4096;
    unsigned char chunk[kChunk];
    size_t used = 0;
    typename Store::const_iterator it(this, 0);
    const int64_t stored = this->size();
    int64_t index;
    int32_t cell[2];
    if (converter_.GetCellCount() > 0) {
      converter_.First(&index, cell);
      do {
        T value{};
        if (index < stored) {
          it.set_position(index);
          value = *it;
        }
        std::memcpy(chunk + used, &value, sizeof(T));
        used += sizeof(T);
        // The cell sizes in use, 4 and 1 bytes, divide kChunk, so used meets it exactly; a size
        // that does not divide it would run past the buffer.
        if (used == kChunk) {
          context.Update(chunk, used);
          used = 0;
        }
      } while (converter_.Next(&index, cell));
    }
    context.Update(chunk, used);
    context.Final(digest);
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  if (keep) {
    std::memcpy(digest_, digest, sizeof(digest_));
    digestGeometry_ = geometry;
    // The flag is stored last with release, which pairs with the acquire in KeptDigestCurrent: a
    // thread that sees it also sees the digest and geometry.
    digestBuilt_.store(true, std::memory_order_release);
  }
  if (out != nullptr) std::memcpy(out, digest, sizeof(digest));
  return qe_ns::kSuccess;
}

template <class T, class C>
int RasterStorage<T, C>::BuildMD5(bool keep) const {
  return ComputeDigest(nullptr, keep);
}

template <class T, class C>
int RasterStorage<T, C>::QueryMD5(unsigned char* out, bool keep) const {
  return ComputeDigest(out, keep);
}

template <class T, class C>
bool RasterStorage<T, C>::ValidMaskBytes() const {
  // Read as bytes: a stored byte other than 0 or 1 is no bool value.
  const int64_t n = this->size();
  // Each pass maps the window of cells around position, checks its part below n and moves on to
  // its end.
  for (int64_t position = 0; position < n;) {
    const T* window = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    const auto token = this->QueryPointer(window, first, end, position);
    const int64_t stop = std::min(end, n);
    const auto* bytes = reinterpret_cast<const unsigned char*>(window) + (position - first);
    const bool valid = std::all_of(bytes, bytes + (stop - position), [](unsigned char b) { return b <= 1; });
    if (token != 0) this->ReleaseLock(token);
    if (!valid) return false;
    position = stop;
  }
  return true;
}

// Grows the store to the index count of the current cellBox and zeroes the new part: with 60 of
// 100 stored, positions 60 to 99. The layout is local because Register calls this before it sets
// converter_ anew. A read-only store passes only when it is long enough already.
template <class T, class C>
bool RasterStorage<T, C>::CoverIndexSpace() {
  C layout;
  if (!layout.Init(cellBox)) return false;
  const int64_t count = layout.GetIndexCount();
  const int64_t stored = this->size();
  if (stored >= count) return true;
  if (ReadOnlyMode(this->GetFileMode())) return false;
  // Cells never written read as 0; the saved store holds them as 0.
  this->resize(count);
  for (int64_t position = stored; position < count;) {
    T* window = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    const auto token = this->QueryPointer(window, first, end, position);
    const int64_t stop = std::min(end, count);
    std::memset(static_cast<void*>(window + (position - first)), 0, static_cast<size_t>(stop - position) * sizeof(T));
    if (token != 0) this->ReleaseLock(token);
    position = stop;
  }
  return true;
}

// One sequence of calls serves saving and loading, so the order of the fields is the file format
// and changing it breaks existing saves. The first failed field stops the rest.
template <class T, class C>
bool RasterStorage<T, C>::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                   StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    bool built = op == kSave && KeptDigestCurrent();
    unsigned char digest[16];
    std::memcpy(digest, digest_, sizeof(digest));
    // Dropped before a field is overwritten, so a failed load leaves no digest of the former
    // content.
    if (op == kLoad) DropDigest();
    if (op == kSave && !CoverIndexSpace()) return false;
    bool ok = RegisterInt32Checked(file, offset, kRegisterKind, op) && RegisterTag(file, offset, kRegisterTag, op) &&
              RegisterInt32Checked(file, offset, kRegisterVersion, op) &&
              RegisterStorageFile(file, offset, static_cast<Store&>(*this), name, PartNames::kRasterCells, op);
    for (int a = 0; ok && a < 2; ++a) ok = RegisterInt64(file, offset, origin[a], op);
    for (int a = 0; ok && a < 2; ++a) ok = RegisterInt64(file, offset, cellSize[a], op);
    ok = ok && RegisterInt32Array(file, offset, &cellBox[0][0], 4, op) &&
         RegisterBool(file, offset, initialised_, op) && RegisterBool(file, offset, built, op);
    if (ok && built) ok = TransferField(file, offset, digest, sizeof(digest), op);
    if (!ok) return false;
    if (op == kLoad && !ValidGeometry()) return false;
    // Rebuilt on saving too, because cellBox may have changed since InitRaster.
    if (!converter_.Init(cellBox)) return false;
    if (op == kLoad) {
      // Every cell of the loaded box must be stored: the work of a read over
      // the box stays bounded by the data actually there.
      if (this->size() < converter_.GetIndexCount()) return false;
      if constexpr (std::is_same_v<T, bool>) {
        if (!ValidMaskBytes()) {
          // No invalid byte stays readable through the raster.
          this->InitFile(FileStorageMode::kReadWrite, nullptr, nullptr, nullptr);
          return false;
        }
      }
      if (built) {
        std::lock_guard<std::mutex> guard(digestMutex_);
        std::memcpy(digest_, digest, sizeof(digest_));
        digestGeometry_ = CurrentGeometry();
        digestBuilt_.store(true, std::memory_order_release);
      }
    }
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

// These instantiations emit the members for the three cell types; a further type needs a line here
// and one in raster_step_costs.cpp.
template class RasterStorage<float, Converter>;
template class RasterStorage<int32_t, Converter>;
template class RasterStorage<bool, Converter>;

}  // namespace share_ns
