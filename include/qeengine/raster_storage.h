// A raster: a regular grid of values of one type over a rectangle of the
// plane, kept in a paged temporary file in the bit-interleaved cell order of
// share_ns::MixIndexConverter (element i of the store holds the cell whose
// index is i), so that neighbouring cells stay within a few pages.
//
// share_ns::RasterStorage<T, MixIndexConverter<int64_t, int32_t, 2>> exists
// for float (cost, count and population rasters), int32_t (zone rasters) and
// bool (mask rasters); raster_storage_2d.h holds the final classes the host
// builds. Values of int32_t and bool are read as doubles (false = 0, true =
// 1) wherever the raster computes.
//
// Geometry: the host writes origin, cellSize and cellBox, then calls
// InitRaster. For a positive size s, cell k of an axis covers [origin + k s,
// origin + (k + 1) s); for a negative size it covers (origin + (k + 1) s,
// origin + k s], so that axis counts the other way (rows numbered downward).
// cellBox[0][a] is the first cell of axis a and cellBox[1][a] its end
// (exclusive). Axis 0 is x, axis 1 is y.
//
// Reads: GetValue(index) and GetValue(cell) check nothing (callers pass
// cells of the box that InitRaster with fill created or SetValue wrote); the
// forms with an outside value answer it for a cell or point off the raster,
// and read a cell beyond the end of the store as 0. SetValue writes through
// the store, which grows as needed (AbstractStorage::SetValue); on a saved
// or loaded store, which is read-only, it throws the integer 1 (InitRaster
// gives the raster a new store). A frame that cannot be mapped throws the
// integer 1 (FileStorage2).
//
// Digest: BuildMD5 takes an MD5 over the tag, the geometry and every cell in
// index order. A kept digest (keep = true) answers later calls at once until
// SetValue, InitRaster, a load or a change of the geometry members drops it.
// Writes through the store's own operations (AddValue, push_back, iterators)
// leave a kept digest as it is.
//
// Save sets (tag "RasterStorage", version 2): the cell store as part
// "ds09", the geometry, the initialised flag and the digest. A save first
// grows the store over the whole index space (cells never written as 0), so
// a loaded store always holds every cell of its box. After a save or a load
// the store is the part file, read-only, until the next InitRaster.
//
// Ownership: the host owns the raster, models borrow it. Copies own a store
// of their own with the same cells (FileStorage2 copies).
//
// Thread safety: any number of threads may read a raster at once (GetValue,
// CalculateSum, BuildMD5, QueryMD5; the digest is computed once). Writing
// the geometry, InitRaster, SetValue, Register and copying exclude every
// other use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/status_saver.h"

namespace share_ns {

template <class T, class Converter>
class QE_EXPORT RasterStorage : public FileStorage2<T, int64_t, 1>, public StatusSaver::StatusSaverFunctionality {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, bool>,
                "rasters hold float, int32_t or bool cells");

 public:
  using Store = FileStorage2<T, int64_t, 1>;

  // The record of Register: this int32 first, then the tag and the version.
  static constexpr int32_t kRegisterKind = 6;
  static constexpr const wchar_t* kRegisterTag = L"RasterStorage";
  static constexpr int32_t kRegisterVersion = 2;

  // World x and y where cell coordinate 0 starts on each axis.
  double origin[2] = {0.0, 0.0};
  // Signed cell size per axis; finite and non-zero.
  double cellSize[2] = {0.0, 0.0};
  // [0][a] first cell of axis a, [1][a] end (exclusive).
  int32_t cellBox[2][2] = {{0, 0}, {0, 0}};

  // No file, no layout, flags false.
  RasterStorage();
  // Throws the integer 1 when the store cannot be copied.
  RasterStorage(const RasterStorage& other);
  RasterStorage& operator=(const RasterStorage& other);
  ~RasterStorage() override;

  bool IsInit() const { return initialised_; }
  void SetInit() { initialised_ = true; }

  // Builds the index converter from cellBox and binds the raster to a new
  // temporary store, holding GetIndexCount() zeros when fill is set (empty
  // otherwise). Drops a kept digest. False when a cell size is zero or not
  // finite, an origin is not finite, the box is empty, reversed or wider
  // than int32 allows, or the store cannot be created or filled.
  bool InitRaster(bool fill);

  // The value at an index.
  using Store::GetValue;
  // The value of a cell; no check.
  T GetValue(const int32_t* cell) const;
  // outside for a cell not in cellBox, else its value.
  T GetValue(const int32_t* cell, T outside) const;
  // The value of the cell holding the point, or outside (also for NaN).
  T GetValue(const double* point, T outside) const;

  // Writes a value at an index or cell (no check) and drops a kept digest.
  void SetValue(int64_t index, const T& value);
  void SetValue(const int32_t* cell, const T& value);

  const Converter* GetIndexConverter() const { return &converter_; }

  // The area-weighted sum of the positive values over a box given by two
  // corners (box[0] and box[1], x then y, in any order): each value weighs
  // by the covered fraction of its cell (a value sum, not multiplied by the
  // cell area). NaN and non-positive values are left out; 0 for a box that
  // misses the raster; NaN for a box with a NaN corner (or a cell size or
  // origin that InitRaster would refuse).
  double CalculateSum(const double box[2][2]) const;

  // ---- step costs ------------------------------------------------------------
  // A walker's step in its own grid units: it starts at P = position x step
  // (per axis) and runs along axis (0 or 1) to (position[axis] + 1) x
  // step[axis], at P's other coordinate; its length is |step[axis]|. Values
  // are read at cell centres through GetValue(point, outside); long and bool
  // values count as doubles. Nothing is written or allocated; a position or
  // step that is not finite gives NaN.
  //
  // Additive: the integral along the step of the value raised to at least 1
  // (GetValue1), the parts beyond the raster priced at outside unraised (the
  // whole length when P's other coordinate is off the raster).
  double CalculatePenaltyAdditive(const double* position, const double* step, int axis, T outside) const;
  // Cumulative: the sum of |change| between the consecutive cells whose
  // centres lie on the step, the raster widened by half a cell (a centre off
  // the raster reads outside). 0 for a step off the raster with a finite
  // outside, else NaN; NaN when a value met is not finite.
  double CalculatePenaltyCumulative(const double* position, const double* step, int axis, T outside) const;
  // Flow: as the cumulative cost, summing only the changes that are positive
  // when multiplied by direction; the direction is negated for a step whose
  // end lies below its start and once more for a negative cell size.
  double CalculatePenaltyFlow(const double* position, const double* step, int axis, int direction,
                              T outside) const;
  // The value at the point raised to at least 1: a non-finite float stays as
  // it is; a bool raster gives true.
  T GetValue1(const double* point, T outside) const;

  // Computes the digest into the raster, keeping it when keep is set. 0, or 2
  // when the store cannot be read (the digest is then unchanged).
  int BuildMD5(bool keep) const;
  // BuildMD5(keep), then on 0 the 16 digest bytes to out.
  int QueryMD5(unsigned char* out, bool keep) const;

  // Saves (op 1) or loads (op 2) the raster. A save fails for a box the
  // converter refuses or a read-only store shorter than the box's index
  // space. A load refuses a record whose kind, tag or version differs, a
  // zero or non-finite cell size, a non-finite origin, a box the converter
  // refuses, a part file that cannot be opened or holds fewer cells than the
  // box's index space and, for masks, a cell byte other than 0 or 1 (the
  // store is then dropped). Fields read before a refusal stay loaded.
  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

 private:
  // What a digest covers besides the cells, as the members hold it.
  struct Geometry {
    double origin[2];
    double cellSize[2];
    int32_t cellBox[2][2];
  };
  static_assert(sizeof(Geometry) == 48);

  // The grid with every cell size made positive: sizes[a] = |cellSize[a]|
  // and box[0][a], box[1][a] the first and end cell of axis a counted that
  // way (the negated end and first for a negative size), so that cell k
  // covers [origin + k sizes, origin + (k + 1) sizes].
  void QueryPositiveCellSize(double* sizes, int64_t box[2][2]) const;
  // The value of the cell whose centre along axis is (k + 0.5) sizes[axis] +
  // origin[axis], at the other coordinate of point; raised or not.
  double StepCellValue(const double* point, int axis, double size, int64_t k, T outside, bool raised) const;
  // The cumulative cost, or with flow set the flow cost in direction.
  double ChangesAlongStep(const double* position, const double* step, int axis, bool flow, int direction,
                          T outside) const;

  Geometry CurrentGeometry() const;
  bool ValidGeometry() const;
  // The kept digest when it still covers the current geometry.
  bool KeptDigestCurrent() const;
  void DropDigest() { digestBuilt_.store(false, std::memory_order_release); }
  int ComputeDigest(unsigned char* out, bool keep) const;
  bool ValidMaskBytes() const;
  // Grows the store with zeros to the index count of cellBox; false for a
  // refused box or a short read-only store.
  bool CoverIndexSpace();
  void CopyMembersFrom(const RasterStorage& other);

  bool initialised_ = false;
  Converter converter_;
  mutable std::atomic<bool> digestBuilt_{false};
  mutable unsigned char digest_[16] = {};
  mutable Geometry digestGeometry_ = {};
  mutable std::mutex digestMutex_;
};

extern template class RasterStorage<float, MixIndexConverter<int64_t, int32_t, 2>>;
extern template class RasterStorage<int32_t, MixIndexConverter<int64_t, int32_t, 2>>;
extern template class RasterStorage<bool, MixIndexConverter<int64_t, int32_t, 2>>;

}  // namespace share_ns
