// What every GIS reader and writer of the example host needs from GDAL:
// its drivers registered once, and its error messages caught for the
// host's own messages instead of printed by GDAL.
#pragma once

#include <functional>
#include <string>

class GDALDriver;

namespace host {

// Registers GDAL's raster and vector drivers; safe to call from any thread,
// any number of times.
void RegisterGdalDrivers();

// While alive, GDAL's errors and warnings are not printed, and Reason()
// tells the latest failure GDAL reported on this thread since construction.
// One per operation: a new one forgets earlier errors.
class GdalErrors {
 public:
  GdalErrors();
  ~GdalErrors();
  GdalErrors(const GdalErrors&) = delete;
  GdalErrors& operator=(const GdalErrors&) = delete;

  // ": <message>" after a failure GDAL explained, else empty: ready to
  // append to the host's own message.
  std::string Reason() const;
};

// WGS 84 longitude and latitude in degrees (longitude first), as WKT 2: the
// coordinate system of points read with --sphere.
std::string Wgs84Wkt();

// The lower-case extension of a path without its dot ("tif" for
// "a/grid.TIF"), empty when the file name has none.
std::string LowerExtension(const std::string& path);

// The first registered driver (in GDAL's order) that lists this lower-case
// extension and that accepts takes, null when none does.
GDALDriver* DriverForExtension(const std::string& extension, const std::function<bool(GDALDriver&)>& accepts);

}  // namespace host
