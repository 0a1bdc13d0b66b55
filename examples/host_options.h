// The example host's command line: what to read, which model (inverse
// distance weighting or ordinary kriging with the user's semivariogram), how
// to search, what grid to write. ParseHostOptions never exits; it fills the
// options or a one-line message for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host_lpi_options.h"
#include "host_gwr_options.h"
#include "host_rbf_options.h"
#include "host_areal_options.h"
#include "host_ebk_options.h"
#include "contour_options.h"

namespace host {

// Exit codes of the program.
enum ExitCode : int {
  kExitOk = 0,
  kExitLibrary = 1,  // the library refused a step (its message is printed)
  kExitUsage = 2,    // a bad command line
  kExitInput = 3,    // the points file is missing, unreadable or unusable
  kExitOutput = 4,   // a file could not be written
};

enum class ModelKind { kIdw, kKriging, kGpi, kLpi, kGwr, kRbf, kAreal, kEbk };

// The semivariogram of --variogram KIND:NUGGET:PARTIAL_SILL:RANGE and
// --anisotropy MINOR_RANGE:AZIMUTH. The range is the distance at which the
// structure reaches its sill (the practical range: 95% for the exponential
// and Gaussian kinds); with anisotropy it is the range along the major axis,
// whose azimuth is in degrees clockwise from north.
struct Semivariogram {
  std::string kind;  // "spherical", "exponential" or "gaussian"
  double nugget = 0.0;
  double partialSill = 0.0;
  double range = 0.0;
  bool anisotropic = false;
  double minorRange = 0.0;
  double azimuth = 0.0;
};

struct HostOptions {
  bool help = false;

  // --generate FILE N: write a reproducible data set instead of a grid.
  bool generate = false;
  int64_t generateCount = 0;
  bool generateAreal = false;  // --areal: polygons for --model areal instead of points
  uint64_t seed = 20261226;

  std::string pointsPath;  // the CSV of x,y,value (or longitude,latitude,value), or a vector source
  bool sphere = false;     // points are longitude, latitude in degrees on WGS 84
  std::string valueField;  // --value: the field of the measured values of a vector layer
  std::string layerName;   // --layer: the layer of a source of several

  ModelKind model = ModelKind::kIdw;
  double power = 2.0;       // inverse distance weighting; gpi: the polynomial's degree
  bool robust = false;      // gpi: the robust fit
  Semivariogram variogram;  // kriging only
  LpiOptions lpi;           // local polynomial interpolation only
  GwrOptions gwr;           // geographically weighted regression only
  RbfOptions rbf;           // radial basis functions only
  ArealOptions areal;       // areal kriging only
  EbkOptions ebk;           // empirical Bayesian kriging only
  int32_t neighbours = 15;  // per sector
  int32_t sectors = 1;      // 1, 4 or 8
  double radius = 0.0;      // > 0: only points within it (degrees on the sphere, at most 180)

  double cellSize = 0.0;  // > 0 when given
  int32_t cells = 0;      // nodes along the longer side when given
  std::string outputPath = "grid.csv";

  ContourOptions contours;  // --contours, --filled, --contours-out

  int32_t threads = 0;  // 0: one per processor, at most 16
  bool quiet = false;   // no progress display
  bool times = false;   // print the seconds of each step
};

// The usage text (several lines).
const char* UsageText();

// True with the options filled; false with a message in error.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error);

// The limits of points on the sphere (no kriging, one sector, a radius of at
// most 180 degrees), checked again once a layer in longitude and latitude
// has set sphere. False with a message.
bool CheckSphereOptions(const HostOptions& options, std::string& error);

// Strict number parsing: the whole text must be the number.
bool ParseDouble(std::string_view text, double& value);
bool ParseInt64(const std::string& text, int64_t& value);

// The texts of --variogram and --anisotropy (which needs the variogram's
// range); false with a message naming the bad part.
bool ParseVariogram(const std::string& text, Semivariogram& variogram, std::string& error);
bool ParseAnisotropy(const std::string& text, Semivariogram& variogram, std::string& error);

}  // namespace host
