#include "contour_layer.h"

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "gdal_support.h"

namespace host {
namespace {

GDALDriver* VectorDriverFor(const std::string& extension) {
  if (extension.empty()) return nullptr;
  RegisterGdalDrivers();
  GDALDriverManager& drivers = *GetGDALDriverManager();
  for (int i = 0; i < drivers.GetDriverCount(); ++i) {
    GDALDriver* driver = drivers.GetDriver(i);
    if (driver->GetMetadataItem(GDAL_DCAP_VECTOR) == nullptr || driver->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr) {
      continue;
    }
    const char* list = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
    if (list == nullptr) list = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
    if (list == nullptr) continue;
    std::istringstream names(list);
    for (std::string name; names >> name;) {
      if (LowerExtension("." + name) == extension) return driver;
    }
  }
  return nullptr;
}

OGRLinearRing MakeRing(const ContourRing& ring) {
  OGRLinearRing r;
  for (const ContourPoint& p : ring) r.addPoint(p.x, p.y);
  r.closeRings();
  return r;
}

// The open dataset and layer of one output; the file is removed unless Keep.
class LayerFile {
 public:
  LayerFile(const std::string& path, const std::string& crsWkt, OGRwkbGeometryType type, std::string& error)
      : path_(path) {
    GDALDriver* driver = VectorDriverFor(LowerExtension(path));
    if (driver == nullptr) {
      error = "cannot write " + path + ": no GDAL vector driver takes its extension";
      return;
    }
    driver_ = driver;
    VSIUnlink(path.c_str());
    dataset_.reset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (dataset_ == nullptr) {
      error = "cannot write " + path + errors_.Reason();
      return;
    }
    OGRSpatialReference crs;
    OGRSpatialReference* reference = nullptr;
    if (!crsWkt.empty() && crs.importFromWkt(crsWkt.c_str()) == OGRERR_NONE) {
      crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      reference = &crs;
    }
    layer_ = dataset_->CreateLayer("contours", reference, type, nullptr);
    if (layer_ == nullptr) error = "cannot write " + path + errors_.Reason();
  }
  ~LayerFile() {
    const bool failed = !kept_;
    dataset_.reset();
    if (failed && driver_ != nullptr) VSIUnlink(path_.c_str());
  }

  OGRLayer* layer() const { return layer_; }
  bool AddField(const char* name, OGRFieldType type, std::string& error) {
    OGRFieldDefn field(name, type);
    if (layer_->CreateField(&field) == OGRERR_NONE) return true;
    error = "cannot write " + path_ + errors_.Reason();
    return false;
  }
  bool Add(OGRFeature& feature, std::string& error) {
    if (layer_->CreateFeature(&feature) == OGRERR_NONE) return true;
    error = "cannot write " + path_ + errors_.Reason();
    return false;
  }
  // Closes the file; false when the driver could not finish it.
  bool Finish(std::string& error) {
    GDALDataset* dataset = dataset_.release();
    CPLErrorReset();
    GDALClose(dataset);
    if (CPLGetLastErrorType() >= CE_Failure) {
      error = "cannot write " + path_ + errors_.Reason();
      return false;
    }
    kept_ = true;
    return true;
  }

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

}  // namespace

bool IsVectorLayerName(const std::string& path) { return VectorDriverFor(LowerExtension(path)) != nullptr; }

bool WriteContourLines(const std::string& path, const std::vector<ContourLine>& lines, const std::string& crsWkt,
                       std::string& error) {
  LayerFile file(path, crsWkt, wkbLineString, error);
  if (file.layer() == nullptr || !file.AddField("level", OFTReal, error)) return false;
  for (const ContourLine& line : lines) {
    OGRFeature feature(file.layer()->GetLayerDefn());
    feature.SetField("level", line.level);
    OGRLineString geometry;
    for (const ContourPoint& p : line.points) geometry.addPoint(p.x, p.y);
    feature.SetGeometry(&geometry);
    if (!file.Add(feature, error)) return false;
  }
  return file.Finish(error);
}

bool WriteContourClasses(const std::string& path, const std::vector<ContourClass>& classes,
                         const std::string& crsWkt, std::string& error) {
  LayerFile file(path, crsWkt, wkbMultiPolygon, error);
  if (file.layer() == nullptr || !file.AddField("lower", OFTReal, error) || !file.AddField("upper", OFTReal, error) ||
      !file.AddField("nodata", OFTInteger, error)) {
    return false;
  }
  for (const ContourClass& c : classes) {
    if (c.polygons.empty()) continue;
    OGRFeature feature(file.layer()->GetLayerDefn());
    if (std::isfinite(c.lower)) {
      feature.SetField("lower", c.lower);
    } else {
      feature.SetFieldNull(feature.GetFieldIndex("lower"));
    }
    if (std::isfinite(c.upper)) {
      feature.SetField("upper", c.upper);
    } else {
      feature.SetFieldNull(feature.GetFieldIndex("upper"));
    }
    feature.SetField("nodata", c.noData ? 1 : 0);
    OGRMultiPolygon geometry;
    for (const ContourPolygon& polygon : c.polygons) {
      OGRPolygon part;
      OGRLinearRing outer = MakeRing(polygon.outer);
      part.addRing(&outer);
      for (const ContourRing& hole : polygon.holes) {
        OGRLinearRing ring = MakeRing(hole);
        part.addRing(&ring);
      }
      geometry.addGeometry(&part);
    }
    feature.SetGeometry(&geometry);
    if (!file.Add(feature, error)) return false;
  }
  return file.Finish(error);
}

}  // namespace host
