// A vector file the host writes: one layer in the format GDAL's vector
// drivers give the name's extension (.geojson, .gpkg, .shp, ...), replacing
// a file of that name. A file that is not finished is removed, so a failed
// write leaves nothing half-written behind. Uses nothing of the library.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <memory>
#include <string>

#include "gdal_support.h"

namespace host {

// True when a GDAL vector driver that creates files takes the name's
// extension.
bool IsVectorLayerName(const std::string& path);

class VectorLayerFile {
 public:
  // Creates the file and its layer (crsWkt empty for none); on failure
  // layer() is null and error names the file.
  VectorLayerFile(const std::string& path, const char* layerName, const std::string& crsWkt,
                  OGRwkbGeometryType type, std::string& error);
  ~VectorLayerFile();
  VectorLayerFile(const VectorLayerFile&) = delete;
  VectorLayerFile& operator=(const VectorLayerFile&) = delete;

  OGRLayer* layer() const { return layer_; }
  bool AddField(const char* name, OGRFieldType type, std::string& error);
  bool Add(OGRFeature& feature, std::string& error);
  // Closes the file; false when the driver could not finish it.
  bool Finish(std::string& error);

 private:
  struct Close {
    void operator()(GDALDataset* d) const { GDALClose(d); }
  };
  GdalErrors errors_;
  std::string path_;
  GDALDriver* driver_ = nullptr;
  std::unique_ptr<GDALDataset, Close> dataset_;
  OGRLayer* layer_ = nullptr;
  bool kept_ = false;
};

}  // namespace host
