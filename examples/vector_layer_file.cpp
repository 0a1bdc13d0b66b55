/*
 * Writes one vector layer through GDAL and deletes the file again unless Finish succeeds. The
 * constructor picks a driver, replaces the file and creates the layer; a caller must find layer()
 * non-null before AddField or Add, which use it unchecked. Finish comes last, since it closes the
 * dataset that owns the layer.
 */
#include "vector_layer_file.h"

#include <cpl_conv.h>
#include <ogr_spatialref.h>


namespace host {
namespace {

// The first registered driver that creates vector files of this extension.
GDALDriver* VectorDriverFor(const std::string& extension) {
  return DriverForExtension(extension, [](GDALDriver& driver) {
    return driver.GetMetadataItem(GDAL_DCAP_VECTOR) != nullptr && driver.GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
  });
}

}  // namespace

bool IsVectorLayerName(const std::string& path) { return VectorDriverFor(LowerExtension(path)) != nullptr; }

VectorLayerFile::VectorLayerFile(const std::string& path, const char* layerName, const std::string& crsWkt,
                                 OGRwkbGeometryType type, std::string& error)
    : path_(path) {
  GDALDriver* driver = VectorDriverFor(LowerExtension(path));
  if (driver == nullptr) {
    error = "cannot write " + path + ": no GDAL vector driver takes its extension";
    return;
  }
  // Set only once a driver is found. The destructor removes the file only when this is set, so an
  // extension without a driver leaves an existing file alone.
  driver_ = driver;
  VSIUnlink(path.c_str());
  dataset_.reset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (dataset_ == nullptr) {
    error = "cannot write " + path + errors_.Reason();
    return;
  }
  OGRSpatialReference crs;
  OGRSpatialReference* reference = nullptr;
  // Text that cannot be parsed gives a layer without a coordinate system, not an error.
  if (!crsWkt.empty() && crs.importFromWkt(crsWkt.c_str()) == OGRERR_NONE) {
    // Coordinates are handed over as x then y, whatever axis order the system's definition states.
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    reference = &crs;
  }
  layer_ = dataset_->CreateLayer(layerName, reference, type, nullptr);
  if (layer_ == nullptr) error = "cannot write " + path + errors_.Reason();
}

VectorLayerFile::~VectorLayerFile() {
  const bool failed = !kept_;
  // Closed before the removal, as closing can still write to the file.
  dataset_.reset();
  if (failed && driver_ != nullptr) VSIUnlink(path_.c_str());
}

bool VectorLayerFile::AddField(const char* name, OGRFieldType type, std::string& error) {
  OGRFieldDefn field(name, type);
  if (layer_->CreateField(&field) == OGRERR_NONE) return true;
  error = "cannot write " + path_ + errors_.Reason();
  return false;
}

bool VectorLayerFile::Add(OGRFeature& feature, std::string& error) {
  if (layer_->CreateFeature(&feature) == OGRERR_NONE) return true;
  error = "cannot write " + path_ + errors_.Reason();
  return false;
}

bool VectorLayerFile::Finish(std::string& error) {
  // Released so that the destructor does not close the dataset a second time.
  GDALDataset* dataset = dataset_.release();
  // Earlier errors are cleared so that the test below sees only what closing raised.
  CPLErrorReset();
  GDALClose(dataset);
  if (CPLGetLastErrorType() >= CE_Failure) {
    error = "cannot write " + path_ + errors_.Reason();
    return false;
  }
  kept_ = true;
  return true;
}

}  // namespace host
