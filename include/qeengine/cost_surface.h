// A cost surface: how hard it is to move across the plane, for the diffusion
// kernel. It combines inputs the host owns and hands over by pointer (nothing
// is copied): line barriers (segments nothing may cross) and up to three
// float cost rasters, an additive one (a resistance multiplying the distance
// travelled), a cumulative one (its absolute change along the way is added)
// and a flow one (only its rise in the direction of travel is added). The
// outside value stands for every location beyond a raster's extent; NaN (the
// default) makes the outside impassable. A raster cell that is not finite is
// no data and impassable.
//
// CostSurfaceBuild merges the line barriers and the no-data edges of every
// raster (and, with a non-finite outside value, each raster's four border
// sides) into one segment table, the combined barrier vector, in that order.
// The table lives in a temporary file and is memoised for every process in
// the guarded-build file "qe" + the MD5 of the inputs' contents + "-c" in
// the temporary folder, built under the computation mutex of that name, so
// equal inputs are merged once and restored afterwards.
//
// Setting an input neither rebuilds nor clears the combined table: build
// again after changing inputs. Copies share the combined table, released
// with the last holder. Ownership: the host's barrier table and rasters must
// outlive the cost surface's use of them.
//
// Thread safety: CheckPoint, CalculateValue, CalculateValue2b, IsVector and
// the getters only read and may run on many threads at once; the setters and
// CostSurfaceBuild exclude every other use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qeengine/data_storage.h"
#include "qeengine/export.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/raster_storage.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

template <class T, class I, int nDim>
class CostSurface;

template <>
class QE_EXPORT CostSurface<float, int32_t, 2> {
 public:
  using Segments = share_ns::DataStorage<double, 2, 2>;
  using Raster = share_ns::RasterStorage<float, share_ns::MixIndexConverter<int64_t, int32_t, 2>>;

  static constexpr int32_t kStateVersion = 3;

  // No inputs, no combined table, the outside value NaN.
  CostSurface();
  // Copies the inputs and shares the other's combined table.
  CostSurface(const CostSurface& other);
  CostSurface& operator=(const CostSurface& other);
  ~CostSurface();

  void SetBarrierVector(Segments* barriers) { barrierVector_ = barriers; }
  Segments* GetBarrierVector() const { return barrierVector_; }
  void SetCostSurface1(Raster* raster) { costSurface1_ = raster; }
  Raster* GetCostSurface1() const { return costSurface1_; }
  void SetCostSurface2(Raster* raster) { costSurface2_ = raster; }
  Raster* GetCostSurface2() const { return costSurface2_; }
  void SetCostSurfaceFlow(Raster* raster) { costSurfaceFlow_ = raster; }
  Raster* GetCostSurfaceFlow() const { return costSurfaceFlow_; }
  void SetCostSurfaceOutsideValue(float value) { outsideValue_ = value; }
  float GetCostSurfaceOutsideValue() const { return outsideValue_; }

  // Builds (or restores) the combined barrier vector. 0; 2 when the table
  // cannot be made, filled, given its tree or saved; 25 when cancel is
  // raised while barriers are copied, raster cells visited or the tree
  // built; the digest's code when an input's MD5 fails. After a failure
  // there is no combined barrier vector.
  int CostSurfaceBuild(const volatile int32_t& cancel);
  // The table of the last successful build when it holds a segment, else
  // null.
  Segments* GetCombinedBarrierVector() const { return combinedBarrierVector_; }
  bool IsVector() const { return combinedBarrierVector_ != nullptr; }

  // "qe" + the 32 hexadecimal digits of the build key's MD5 + "-c": the
  // computation mutex and the guarded-build file of the current inputs. 0 or
  // the digest's code.
  int CacheName(std::wstring& name);

  // True when every raster that is set has a finite value at the point (the
  // outside value off a raster).
  bool CheckPoint(const double* point) const;
  // The cost of a step along axis sampled at index x step + origin, in
  // single precision: |step[axis]|, times the additive value where above 1,
  // plus the cumulative raster's change across the step; 0 when a sample is
  // not finite. The flow raster takes no part.
  float CalculateValue(int axis, const double* index, const double* origin, const double* step) const;
  // The cost of the step from index x step along axis (length |step[axis]|)
  // integrated over the cells it crosses: the additive penalty (or the
  // length without an additive raster), plus the cumulative penalty, plus the
  // flow penalty in direction. Not finite: impassable.
  double CalculateValue2b(const double* index, const double* step, int axis, int direction) const;

  // The state stream: the tag "CostSurface", version 3, a presence byte and
  // the MD5 of the barrier table, the outside value, and for each raster a
  // presence byte and its MD5. Reading compares tag and version (29) and
  // reads the outside value back; the presence bytes and digests are passed
  // over.
  int CheckChange(StreamCursor* cursor, uint32_t* size, int mode);

 private:
  int AddFeatureBarrierFromRaster(const Raster* raster, const volatile int32_t& cancel);
  int BuildCombinedBarrierVector(const volatile int32_t& cancel);

  Segments* barrierVector_ = nullptr;
  float outsideValue_;
  Raster* costSurface1_ = nullptr;
  Raster* costSurface2_ = nullptr;
  Raster* costSurfaceFlow_ = nullptr;
  std::shared_ptr<Segments> combinedStorage_;
  Segments* combinedBarrierVector_ = nullptr;
};

// The cost surface the host builds.
using cost_surface2D = CostSurface<float, int32_t, 2>;

}  // namespace qe_ns
