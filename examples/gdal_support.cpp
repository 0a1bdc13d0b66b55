/*
 * Wraps the GDAL state shared by the host's readers and writers: the driver registry, and each
 * thread's error handlers and last error. DriverForExtension registers the drivers itself before
 * searching, and compares names in the form LowerExtension gives them.
 */
#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <mutex>
#include <sstream>

namespace host {

void RegisterGdalDrivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

GdalErrors::GdalErrors() {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

// Pops the handler on top of this thread's stack, so objects must end on the thread that made
// them, in reverse order of creation.
GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

std::string GdalErrors::Reason() const {
  const CPLErr level = CPLGetLastErrorType();
  const char* message = CPLGetLastErrorMsg();
  // Warnings alone give an empty reason.
  if ((level != CE_Failure && level != CE_Fatal) || message == nullptr || *message == '\0') return {};
  return std::string(": ") + message;
}

std::string Wgs84Wkt() {
  OGRSpatialReference srs;
  std::string wkt;
  if (srs.SetWellKnownGeogCS("WGS84") == OGRERR_NONE) {
    char* text = nullptr;
    const char* const options[] = {"FORMAT=WKT2_2019", nullptr};
    if (srs.exportToWkt(&text, options) == OGRERR_NONE && text != nullptr) wkt = text;
    // GDAL allocates the text, so CPLFree has to release it. When a step fails the result stays
    // empty.
    CPLFree(text);
  }
  return wkt;
}

std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, as in "v1.2/grid".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

GDALDriver* DriverForExtension(const std::string& extension, const std::function<bool(GDALDriver&)>& accepts) {
  if (extension.empty()) return nullptr;
  RegisterGdalDrivers();
  GDALDriverManager& drivers = *GetGDALDriverManager();
  for (int i = 0; i < drivers.GetDriverCount(); ++i) {
    GDALDriver* driver = drivers.GetDriver(i);
    if (!accepts(*driver)) continue;
    const char* list = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
    // Fall back to the single-extension item when a driver has no space-separated list.
    if (list == nullptr) list = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
    if (list == nullptr) continue;
    std::istringstream names(list);
    for (std::string name; names >> name;) {
      // The added dot lets LowerExtension normalise a listed name: "TIF" becomes ".TIF", then
      // "tif".
      if (LowerExtension("." + name) == extension) return driver;
    }
  }
  return nullptr;
}

}  // namespace host
