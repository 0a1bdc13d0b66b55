/*
 * Defines the constructors, copies and destructors of three raster classes as defaults, so copying
 * one copies its bases and members in turn.
 */
#include "qeengine/raster_storage_2d.h"

namespace qe_ns {

// Defaulted here rather than at the declaration, these functions are user-provided, so the types
// are not trivially copyable and must not be copied with memcpy.
RasterStorage2D::RasterStorage2D() = default;
RasterStorage2D::RasterStorage2D(const RasterStorage2D& other) = default;
RasterStorage2D& RasterStorage2D::operator=(const RasterStorage2D& other) = default;
RasterStorage2D::~RasterStorage2D() = default;

RasterZonalStorage2D::RasterZonalStorage2D() = default;
RasterZonalStorage2D::RasterZonalStorage2D(const RasterZonalStorage2D& other) = default;
RasterZonalStorage2D& RasterZonalStorage2D::operator=(const RasterZonalStorage2D& other) = default;
RasterZonalStorage2D::~RasterZonalStorage2D() = default;

RasterMaskStorage2D::RasterMaskStorage2D() = default;
RasterMaskStorage2D::RasterMaskStorage2D(const RasterMaskStorage2D& other) = default;
RasterMaskStorage2D& RasterMaskStorage2D::operator=(const RasterMaskStorage2D& other) = default;
RasterMaskStorage2D::~RasterMaskStorage2D() = default;

}  // namespace qe_ns
