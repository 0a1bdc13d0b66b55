// The rasters the host builds and hands to the models: value rasters of
// float (costs, counts, populations), zone rasters of int32_t and mask
// rasters of bool. Each is its share_ns::RasterStorage instance with nothing
// added (see raster_storage.h for geometry, reads, digest and save sets).
// The host owns them; models keep borrowed pointers.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/mix_index_converter.h"
#include "qeengine/raster_storage.h"

namespace qe_ns {

using RasterIndexConverter = share_ns::MixIndexConverter<int64_t, int32_t, 2>;

class QE_EXPORT RasterStorage2D final : public share_ns::RasterStorage<float, RasterIndexConverter> {
 public:
  RasterStorage2D();
  RasterStorage2D(const RasterStorage2D& other);
  RasterStorage2D& operator=(const RasterStorage2D& other);
  ~RasterStorage2D() override;
};

class QE_EXPORT RasterZonalStorage2D final : public share_ns::RasterStorage<int32_t, RasterIndexConverter> {
 public:
  RasterZonalStorage2D();
  RasterZonalStorage2D(const RasterZonalStorage2D& other);
  RasterZonalStorage2D& operator=(const RasterZonalStorage2D& other);
  ~RasterZonalStorage2D() override;
};

class QE_EXPORT RasterMaskStorage2D final : public share_ns::RasterStorage<bool, RasterIndexConverter> {
 public:
  RasterMaskStorage2D();
  RasterMaskStorage2D(const RasterMaskStorage2D& other);
  RasterMaskStorage2D& operator=(const RasterMaskStorage2D& other);
  ~RasterMaskStorage2D() override;
};

}  // namespace qe_ns
