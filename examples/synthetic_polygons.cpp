/*
 * Makes a layer of quadrilaterals with smooth, noisy attributes and writes it feature by feature.
 * One generator seeded by the caller supplies all the randomness: first the corner offsets, then
 * the value, population, count and time of each polygon, so reordering the draws changes the
 * output for a given seed. Once the file is open, a return before Finish succeeds leaves its
 * removal to the destructor of VectorLayerFile.
 */
#include "synthetic_polygons.h"

#include <ogr_spatialref.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector_layer_file.h"

namespace host {
namespace {

constexpr double kSide = 1000.0;

// UTM zone 33N: any projected system will do; GeoJSON without one would be
// read as longitude and latitude, which areal kriging refuses.
std::string ProjectedCrsWkt() {
  OGRSpatialReference crs;
  if (crs.importFromEPSG(32633) != OGRERR_NONE) return {};
  char* text = nullptr;
  if (crs.exportToWkt(&text) != OGRERR_NONE) return {};
  std::string wkt = text;
  CPLFree(text);
  return wkt;
}

}  // namespace

bool WriteSyntheticPolygons(const std::string& path, int64_t n, uint64_t seed, std::string& error) {
  // Checked before the file object exists, because its constructor deletes a file already at path.
  const std::string crsWkt = ProjectedCrsWkt();
  if (crsWkt.empty()) {
    error = "cannot write " + path + ": GDAL has no definition of EPSG:32633";
    return false;
  }
  VectorLayerFile file(path, "polygons", crsWkt, wkbPolygon, error);
  if (file.layer() == nullptr || !file.AddField("id", OFTInteger, error) || !file.AddField("value", OFTReal, error) ||
      !file.AddField("population", OFTInteger, error) || !file.AddField("count", OFTInteger, error) ||
      !file.AddField("time", OFTReal, error)) {
    return false;
  }

  // A grid of columns x rows cells, filled row by row; its inner corners
  // move by up to a quarter of a cell, which keeps every cell simple.
  const int64_t columns = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  // Rounds up so that columns * rows is at least n: 10 polygons give 4 columns and 3 rows, and the
  // last 2 cells of the top row stay empty. n must be at least 1, as columns is a divisor.
  const int64_t rows = (n + columns - 1) / columns;
  const double w = kSide / static_cast<double>(columns), h = kSide / static_cast<double>(rows);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> cornerX((columns + 1) * (rows + 1)), cornerY(cornerX.size());
  for (int64_t j = 0; j <= rows; ++j) {
    for (int64_t i = 0; i <= columns; ++i) {
      const bool inner = i > 0 && i < columns && j > 0 && j < rows;
      // Drawn for border corners too, which ignore them, so the number of draws here depends on
      // the grid size alone.
      const double dx = unit(random) - 0.5, dy = unit(random) - 0.5;
      cornerX[j * (columns + 1) + i] = (static_cast<double>(i) + (inner ? 0.5 * dx : 0.0)) * w;
      cornerY[j * (columns + 1) + i] = (static_cast<double>(j) + (inner ? 0.5 * dy : 0.0)) * h;
    }
  }

  std::uniform_real_distribution<double> logPopulation(std::log(500.0), std::log(50000.0));
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = k % columns, j = k / columns;
    // Neighbouring cells look up the same corner entries, so their shared edges match exactly.
    const int64_t corners[4] = {j * (columns + 1) + i, j * (columns + 1) + i + 1, (j + 1) * (columns + 1) + i + 1,
                                (j + 1) * (columns + 1) + i};
    OGRLinearRing ring;  // counter-clockwise
    double cx = 0.0, cy = 0.0;
    for (const int64_t c : corners) {
      ring.addPoint(cornerX[c], cornerY[c]);
      cx += 0.25 * cornerX[c];
      cy += 0.25 * cornerY[c];
    }
    ring.closeRings();
    OGRPolygon polygon;
    polygon.addRing(&ring);

    const double u = cx / kSide, v = cy / kSide;
    const double value = 100.0 + 20.0 * std::sin(6.0 * u) * std::cos(4.0 * v) + 15.0 * u + (unit(random) - 0.5);
    // The logarithm is drawn uniformly, so 500 to 5000 is as likely as 5000 to 50000.
    const int population = static_cast<int>(std::lround(std::exp(logPopulation(random))));
    const double rate = 0.002 * (1.0 + 0.5 * std::sin(5.0 * u) * std::cos(3.0 * v));
    // The rate lies between 0.001 and 0.003 per head; a population of 10000 at 0.002 gives a mean
    // count of 20.
    std::poisson_distribution<int> events(rate * population);
    const int count = events(random);
    const double time = 1.0 + 4.0 * unit(random);

    OGRFeature feature(file.layer()->GetLayerDefn());
    feature.SetField("id", static_cast<int>(k + 1));
    feature.SetField("value", value);
    feature.SetField("population", population);
    feature.SetField("count", count);
    feature.SetField("time", time);
    feature.SetGeometry(&polygon);
    if (!file.Add(feature, error)) return false;
  }
  return file.Finish(error);
}

}  // namespace host
