/*
 * Reads the command line shared by several of the host's models into HostOptions, in two phases.
 * The loop offers each argument to the option readers of single models and stores plain values at
 * once, but keeps back texts whose meaning hangs on a later argument. Once the loop has ended the
 * model is known, so the kept texts are read and the combinations checked; the areal and gwr paths
 * return early. The first check that fails ends the parse with false and a message in error.
 * ParseDouble and ParseInt64 serve the other option files too.
 */
#include "host_options.h"

#include "host_gpi_options.h"
#include "option_values.h"
#include "synthetic_polygons.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace host {

// --kernel is listed twice because its value is a number for lpi and gwr but a name for rbf;
// ParseHostOptions picks the reading by model.
const char* UsageText() {
  return "usage: qeengine_host [options] POINTS.csv\n"
         "       qeengine_host [options] --value FIELD [--layer NAME] POINTS\n"
         "       qeengine_host --generate FILE N [--sphere | --areal] [--seed S]\n"
         "\n"
         "Reads measured points (x,y,value; with --sphere longitude,latitude,value in\n"
         "degrees on WGS 84, longitudes from -360 to 360), cross-validates the model\n"
         "(leave one out), prints the summary and writes the predicted grid over the\n"
         "data's extent as CSV (on the sphere the shorter way round: across the\n"
         "dateline its longitudes run past 180). A first line that is not numeric is\n"
         "taken as a header.\n"
         "POINTS may also be a point layer of any vector source GDAL opens\n"
         "(GeoPackage, GeoJSON, shapefile, CSV with a WKT or x/y columns): the value\n"
         "is the field FIELD; a layer in longitude and latitude is on the sphere.\n"
         "\n"
         "  --model M        idw (inverse distance weighting, the default), kriging\n"
         "                   (ordinary kriging, planar points; the grid gains a\n"
         "                   standard_error column), gpi (global polynomial\n"
         "                   interpolation: one trend surface through every point,\n"
         "                   planar points, with a standard_error column), lpi\n"
         "                   (local polynomial interpolation, planar points; order 1\n"
         "                   adds standard errors), gwr (geographically weighted\n"
         "                   regression, planar points; its options follow below),\n"
         "                   rbf (radial basis functions, planar points) or ebk\n"
         "                   (empirical Bayesian kriging: semivariograms simulated and\n"
         "                   fitted per subset of the points; planar or --sphere; the\n"
         "                   grid gains a standard_error column)\n"
         "  --power P        idw: exponent of the distance ratio (default 2); gpi: the\n"
         "                   degree of the polynomial, a whole number from 0 to 10\n"
         "  --robust         gpi: fit again without the outliers\n"
         "  --order 0|1      lpi: kernel-weighted mean (0) or stabilised local plane (1)\n"
         "  --kernel ID      lpi, gwr: the distance kernel, 1 to 10 (2 gaussian, 4 quadratic,\n"
         "                   7 inverse distance with power H, 8 uniform, ...)\n"
         "  --bandwidth H    lpi, gwr: the kernel's bandwidth (for kernel 7 its power)\n"
         "  --taper T        lpi: weights taper from (1 - T) R to (1 + T) R (default 0)\n"
         "  --stability S    lpi: stabilisation of the local plane (default 0.5; 0 none)\n"
         "  --barriers FILE  lpi: a line layer the neighbourhoods do not cross\n"
         "                   (lpi takes every point within --radius R, which it\n"
         "                   needs; --neighbours K keeps at most the K nearest)\n"
         "  --variogram KIND:NUGGET:PARTIAL_SILL:RANGE\n"
         "                   kriging: the semivariogram, KIND spherical, exponential or\n"
         "                   gaussian; RANGE where it reaches the sill (95% of it for\n"
         "                   exponential and gaussian), e.g. spherical:0.5:120:400\n"
         "  --anisotropy MINOR_RANGE:AZIMUTH\n"
         "                   kriging: RANGE is along the major axis at AZIMUTH degrees\n"
         "                   clockwise from north, MINOR_RANGE across it\n"
         "  --kernel NAME    rbf: crs (completely regularized spline, the default),\n"
         "                   tension (spline with tension), mq (multiquadric), imq\n"
         "                   (inverse multiquadric) or tps (thin-plate spline)\n"
         "  --kappa K        rbf: the kernel parameter (> 0); without it the one with\n"
         "                   the least leave-one-out error is found and printed\n"
         "  --rbf-anisotropy RATIO:ANGLE\n"
         "                   rbf: distances along ANGLE (degrees from the x axis,\n"
         "                   counter-clockwise) shrink by sqrt(RATIO), across it they\n"
         "                   grow by it\n"
         "  --subset-size N  ebk: points per subset (default 100, at least 20)\n"
         "  --overlap F      ebk: overlap factor of the subsets (default 0.5; above 1 they\n"
         "                   reach into their neighbours)\n"
         "  --simulations N  ebk: semivariograms simulated per subset (default 100)\n"
         "  --semivariogram KIND\n"
         "                   ebk: 1 linear, 2 power (default), 3 thin plate, 4 linear\n"
         "                   and 5 power with thin plate (these three with a local\n"
         "                   trend), 6 exponential, 7 Whittle, 8 K-Bessel, 9-11 the\n"
         "                   exponential, Whittle and K-Bessel with half-value scales\n"
         "  --transformation none|empirical|log\n"
         "                   ebk: the data transformation (default none; log needs\n"
         "                   positive values)\n"
         "  --neighbours K   nearest points used (per sector; default 15)\n"
         "  --sectors S      1, 4 or 8 sectors around each location (default 1)\n"
         "  --radius R       only points within R (degrees with --sphere, at most 180);\n"
         "                   cells with none are left empty (default: no limit)\n"
         "  --cell-size C    grid spacing in data units\n"
         "  --cells N        grid nodes along the longer side (default 100)\n"
         "  --value FIELD    the field of the measured values of a vector layer\n"
         "  --layer NAME     the layer of a vector source holding several\n"
         "  --output FILE    the grid (default grid.csv): CSV, or by the extension a\n"
         "                   raster GDAL writes (.tif: the standard error in band 2;\n"
         "                   .asc: in NAME_se.asc beside NAME.asc); nodes are cell\n"
         "                   centres\n"
         "  --contours LEVELS|N\n"
         "                   also contour the model: a list of levels (holding a comma\n"
         "                   or a point, e.g. 10,20.5,30) or N levels evenly inside the\n"
         "                   data's range; node spacing = the grid's cell size\n"
         "  --filled         class polygons (MultiPolygons with lower, upper, nodata)\n"
         "                   instead of lines (LineStrings with level)\n"
         "  --contours-out FILE  the contours, as the vector format of its extension\n"
         "                   (.geojson, .gpkg, ...) in the grid's coordinate system\n"
         "  --threads T      prediction threads (default: one per processor, at most 16)\n"
         "  --quiet          no progress display on standard error\n"
         "  --times          print the seconds each step took\n"
         "  --generate FILE N  write N reproducible synthetic points to FILE and stop\n"
         "  --areal          with --generate: N polygons tiling a square instead, with\n"
         "                   id, value, count, population and time, as the vector\n"
         "                   format of FILE's extension (.geojson, .gpkg, ...)\n"
         "  --seed S         the generator's seed\n"
         "\n"
         "Exit codes: 0 done, 1 the library refused a step (also when no record could\n"
         "be cross-validated or no grid node has a value), 2 bad command line, 3 bad\n"
         "points file or layer, 4 an output file could not be written.\n";
}

// The whole text must be one number: "1.5x" stops before its end and is refused, though value may
// have been overwritten by then. from_chars ignores the locale, so the decimal sign is a point on
// every system. It also reads "inf" and "nan", so callers that need a finite number must test for
// that.
bool ParseDouble(std::string_view text, double& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && first != last;
}

// Stricter than ParseDouble: a leading plus is refused, "2.5" fails because reading stops at the
// point, and a number beyond 64 bits comes back as an error code and not as a wrapped value.
bool ParseInt64(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last;
}

namespace {

// Splits at colons (no trimming: a part with spaces is a bad number).
std::vector<std::string> Parts(const std::string& text) {
  // There is always one part more than there are colons. "spherical:0.5:120:400" gives four, an
  // empty text gives one empty part, and a doubled or trailing colon gives an empty part that the
  // number readers then refuse.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// Changes the letters A to Z only and does not depend on the locale, which is enough to compare
// with the ASCII kind names.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Checks the number of parts first, so the indices 0 to 3 below exist. The kind may be typed in
// any case and is stored in lower case.
bool ParseVariogram(const std::string& text, Semivariogram& variogram, std::string& error) {
  const std::vector<std::string> parts = Parts(text);
  if (parts.size() != 4) {
    error = "--variogram needs KIND:NUGGET:PARTIAL_SILL:RANGE (four parts), not '" + text + "'";
    return false;
  }
  const std::string kind = Lower(parts[0]);
  if (kind != "spherical" && kind != "exponential" && kind != "gaussian") {
    error = "--variogram: unknown kind '" + parts[0] + "' (spherical, exponential or gaussian)";
    return false;
  }
  // The parts go into a copy that is assigned at the end, so a refused text leaves the caller's
  // variogram as it was. Copying also carries over the fields that are not set here, such as the
  // anisotropy.
  Semivariogram v = variogram;
  v.kind = kind;
  // A nugget of 0 is allowed, while the partial sill and the range must be above 0.
  if (!ParseDouble(parts[1], v.nugget) || !std::isfinite(v.nugget) || v.nugget < 0.0) {
    error = "--variogram: the nugget '" + parts[1] + "' must be a number of 0 or more";
    return false;
  }
  if (!ParseDouble(parts[2], v.partialSill) || !std::isfinite(v.partialSill) || v.partialSill <= 0.0) {
    error = "--variogram: the partial sill '" + parts[2] + "' must be a positive number";
    return false;
  }
  if (!ParseDouble(parts[3], v.range) || !std::isfinite(v.range) || v.range <= 0.0) {
    error = "--variogram: the range '" + parts[3] + "' must be a positive number";
    return false;
  }
  variogram = v;
  return true;
}

// Compares with variogram.range, so ParseVariogram must have filled it first. With a range of 400,
// "150:30" sets a minor range of 150 at 30 degrees, "400:30" still passes and "500:30" is refused.
bool ParseAnisotropy(const std::string& text, Semivariogram& variogram, std::string& error) {
  const std::vector<std::string> parts = Parts(text);
  if (parts.size() != 2) {
    error = "--anisotropy needs MINOR_RANGE:AZIMUTH (two parts), not '" + text + "'";
    return false;
  }
  double minor = 0.0, azimuth = 0.0;
  if (!ParseDouble(parts[0], minor) || !std::isfinite(minor) || minor <= 0.0 || minor > variogram.range) {
    // Formatted with %.9g so that the message shows 400 and not 400.000000, as std::to_string
    // would.
    char range[32];
    std::snprintf(range, sizeof range, "%.9g", variogram.range);
    error = "--anisotropy: the minor range '" + parts[0] + "' must be a positive number no larger than the range " +
            range + " of --variogram";
    return false;
  }
  if (!ParseDouble(parts[1], azimuth) || !std::isfinite(azimuth) || azimuth < -360.0 || azimuth > 360.0) {
    error = "--anisotropy: the azimuth '" + parts[1] + "' must be a number of degrees from -360 to 360";
    return false;
  }
  // Nothing is written until both parts have passed, so a failure leaves the variogram isotropic
  // if it was so before.
  variogram.anisotropic = true;
  variogram.minorRange = minor;
  variogram.azimuth = azimuth;
  return true;
}

// On false, error holds the message and options may be partly filled. The model can stand anywhere
// on the line, so the loop checks a value by itself and leaves questions of which model it suits
// to the code after the loop.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error) {
  // These flags tell a typed option from a default, which the stored value alone cannot do.
  bool sawCellSize = false, sawCells = false, sawPower = false;
  // Kept as text because the anisotropy can be judged only against the range of the variogram,
  // whichever comes first on the line. An empty text means that the option was not given.
  std::string variogramText, anisotropyText;
  std::string sharedKernelOption;  // --kernel or --bandwidth of lpi and gwr, if given
  std::string kernelText;
  bool sawKernel = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    int64_t whole = 0;
    // Must stay ahead of the readers below: the rbf, gwr and lpi ones all know --kernel, and the
    // first of them would read it in its own way.
    if (arg == "--kernel") {
      // lpi and gwr number their kernels, rbf names them: read once the
      // model is known, which may come later on the line.
      if (!NeedValue(argc, argv, i, kernelText, error)) return false;
      sawKernel = true;
      continue;
    }
    // These readers answer twice: false means a bad value, and the flag says whether the argument
    // was theirs. When it was, i may already stand on its value, so the loop has to go on to the
    // next argument.
    bool rbfOption = false;
    if (!ParseRbfOption(argc, argv, i, options.rbf, rbfOption, error)) return false;
    if (rbfOption) continue;
    bool arealOption = false;
    if (!ParseArealOption(argc, argv, i, options.areal, arealOption, error)) return false;
    if (arealOption) continue;
    bool ebkOption = false;
    if (!ParseEbkOption(argc, argv, i, options.ebk, ebkOption, error)) return false;
    if (ebkOption) continue;
    // The loop does not stop at --help, so a bad option elsewhere on the line is still reported.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--sphere") {
      options.sphere = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--times") {
      options.times = true;
    } else if (arg == "--robust") {
      options.robust = true;
    } else if (arg == "--model") {
      if (!NeedValue(argc, argv, i, text, error)) return false;
      // gwr2 is named in the message but has no branch here, because ParseGwr2Options reads its
      // command line.
      if (text == "idw") {
        options.model = ModelKind::kIdw;
      } else if (text == "kriging") {
        options.model = ModelKind::kKriging;
      } else if (text == "gpi") {
        options.model = ModelKind::kGpi;
      } else if (text == "lpi") {
        options.model = ModelKind::kLpi;
      } else if (text == "gwr") {
        options.model = ModelKind::kGwr;
      } else if (text == "rbf") {
        options.model = ModelKind::kRbf;
      } else if (text == "areal") {
        options.model = ModelKind::kAreal;
      } else if (text == "ebk") {
        options.model = ModelKind::kEbk;
      } else {
        error = "--model must be idw, kriging, gpi, lpi, gwr, gwr2, rbf, areal, ebk or diffusion, not '" + text + "'";
        return false;
      }
    } else if (arg == "--variogram") {
      if (!NeedValue(argc, argv, i, variogramText, error)) return false;
    } else if (arg == "--anisotropy") {
      if (!NeedValue(argc, argv, i, anisotropyText, error)) return false;
    } else if (arg == "--power") {
      // Noted so that models without a power can refuse the option later. Whether gpi gets a whole
      // number is not looked at here.
      sawPower = true;
      if (!NeedValue(argc, argv, i, text, error)) return false;
      if (!ParseDouble(text, options.power) || !std::isfinite(options.power) || options.power < 0.0) {
        error = "--power must be a number of 0 or more, not '" + text + "'";
        return false;
      }
    } else if (arg == "--neighbours" || arg == "--neighbors") {
      // The wide limit suits all the models that share the option; CheckGwrOptions lowers it to
      // 1000 for gwr.
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 1, 100000, whole, error)) return false;
      options.neighbours = static_cast<int32_t>(whole);
      options.lpi.neighboursGiven = true;
      options.gwr.neighboursGiven = true;
    } else if (arg == "--bandwidth") {
      // Shared by lpi and gwr, which may come after it on the line: read
      // once, kept for both, and claimed by neither until --model is known.
      const std::string lpiFirst = options.lpi.firstGiven;
      if (ParseLpiOption(argc, argv, i, options.lpi, error) < 0) return false;
      // ParseLpiOption has just recorded --bandwidth as an lpi option. If that stayed, the gwr
      // checks after the loop would refuse a bandwidth that gwr needs.
      options.lpi.firstGiven = lpiFirst;
      options.gwr.bandwidth = options.lpi.bandwidth;
      if (sharedKernelOption.empty()) sharedKernelOption = arg;
    } else if (host::IsGwrOption(arg)) {
      if (!ParseGwrOption(argc, argv, i, options.gwr, error)) return false;
    } else if (arg == "--sectors") {
      if (!NeedValue(argc, argv, i, text, error)) return false;
      if (!ParseInt64(text, whole) || (whole != 1 && whole != 4 && whole != 8)) {
        error = "--sectors must be 1, 4 or 8, not '" + text + "'";
        return false;
      }
      options.sectors = static_cast<int32_t>(whole);
    } else if (arg == "--radius") {
      if (!NeedValue(argc, argv, i, text, error) || !PositiveNumber(arg, text, options.radius, error)) return false;
    } else if (arg == "--cell-size") {
      if (!NeedValue(argc, argv, i, text, error) || !PositiveNumber(arg, text, options.cellSize, error)) return false;
      sawCellSize = true;
    } else if (arg == "--cells") {
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 2, 100000, whole, error)) return false;
      options.cells = static_cast<int32_t>(whole);
      sawCells = true;
    } else if (arg == "--value") {
      if (!NeedValue(argc, argv, i, options.valueField, error)) return false;
    } else if (arg == "--layer") {
      if (!NeedValue(argc, argv, i, options.layerName, error)) return false;
    } else if (arg == "--output" || arg == "-o") {
      if (!NeedValue(argc, argv, i, options.outputPath, error)) return false;
    } else if (arg == "--contours") {
      if (!NeedValue(argc, argv, i, options.contours.levelsText, error)) return false;
    } else if (arg == "--filled") {
      options.contours.filled = true;
    } else if (arg == "--contours-out") {
      if (!NeedValue(argc, argv, i, options.contours.path, error)) return false;
    } else if (arg == "--threads") {
      if (!NeedValue(argc, argv, i, text, error) || !IntegerIn(arg, text, 1, 256, whole, error)) return false;
      options.threads = static_cast<int32_t>(whole);
    } else if (arg == "--seed") {
      // The seed is parsed as a signed number and stored unsigned; the lower bound of 0 makes that
      // cast exact.
      if (!NeedValue(argc, argv, i, text, error) ||
          !IntegerIn(arg, text, 0, std::numeric_limits<int64_t>::max(), whole, error)) {
        return false;
      }
      options.seed = static_cast<uint64_t>(whole);
    } else if (arg == "--generate") {
      // Takes two values, the file and the count. The file goes into pointsPath, so a bare
      // argument after it is refused as a second points file.
      if (!NeedValue(argc, argv, i, options.pointsPath, error)) return false;
      if (!NeedValue(argc, argv, i, text, error) ||
          !IntegerIn("the point count of --generate", text, 1, int64_t{100000000}, options.generateCount, error)) {
        return false;
      }
      options.generate = true;
    } else if (arg == "--areal") {
      options.generateAreal = true;
    } else if (const int lpi = ParseLpiOption(argc, argv, i, options.lpi, error); lpi != 0) {
      if (lpi < 0) return false;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.pointsPath.empty()) {
      options.pointsPath = arg;
    } else {
      error = "more than one points file: " + options.pointsPath + " and " + arg;
      return false;
    }
  }
  // Leaves before the cross-checks, so --help works without a points file or a complete set of
  // model options.
  if (options.help) return true;
  if (options.generateAreal) {
    if (!options.generate) {
      error = "--areal is for --generate FILE N";
      return false;
    }
    if (options.sphere) {
      error = "--sphere is not for --generate --areal: the polygons are planar";
      return false;
    }
    // The loop allows up to 100000000 points; polygons have this limit of their own, which can be
    // applied only now that --areal is known.
    if (options.generateCount > kMaxGeneratedPolygons) {
      error = "the polygon count of --generate --areal must lie in 1 to " + std::to_string(kMaxGeneratedPolygons);
      return false;
    }
  }
  if (!CheckEbkOptions(options, sawPower, !variogramText.empty() || !anisotropyText.empty(), error)) return false;
  if (sawCellSize && sawCells) {
    error = "give --cell-size or --cells, not both";
    return false;
  }
  // Filled in after the loop so that --cell-size alone does not also bring a default number of
  // cells.
  if (!sawCellSize && !sawCells) options.cells = 100;
  // An areal option leads here even under another model, and CheckArealOptions decides what to
  // accept. The return skips all the checks below, including the one for a missing points file.
  if (options.model == ModelKind::kAreal || options.areal.given) {
    // Gathers every sign of a kernel, gwr, rbf or lpi option. The kept --kernel text has not been
    // read yet, so its flag stands in for it.
    const bool others = sawKernel || !sharedKernelOption.empty() || options.gwr.given || options.rbf.given ||
                        !options.lpi.firstGiven.empty();
    return CheckArealOptions(options, sawPower, others, variogramText, anisotropyText, error);
  }
  if (options.pointsPath.empty()) {
    error = "no points file given";
    return false;
  }
  if (sawKernel) {
    // A small command line made of the option and its kept text, so the usual readers can be used
    // again. k starts at 0, where --kernel stands, and the value follows at 1.
    const char* const kernelArgs[] = {"--kernel", kernelText.c_str()};
    int k = 0;
    if (options.model == ModelKind::kRbf) {
      bool handled = false;
      if (!ParseRbfOption(2, kernelArgs, k, options.rbf, handled, error)) return false;
    } else if (options.model == ModelKind::kLpi || options.model == ModelKind::kGwr) {
      const std::string lpiFirst = options.lpi.firstGiven;
      // The lpi reader serves both models because both number their kernels 1 to 10: "--kernel 4
      // --model gwr" ends with gwr.kernel at 4. Without --kernel, gwr keeps its default of 2,
      // while lpi keeps -1 and is refused by CheckLpiOptions.
      if (ParseLpiOption(2, kernelArgs, k, options.lpi, error) < 0) return false;
      // Restored for the same reason as after --bandwidth: a recorded --kernel would make the gwr
      // branch below fail.
      options.lpi.firstGiven = lpiFirst;
      options.gwr.kernel = options.lpi.kernel;
      if (sharedKernelOption.empty()) sharedKernelOption = "--kernel";
    } else {
      error = "--kernel is for --model lpi, gwr or rbf";
      return false;
    }
  }
  const bool sawVariogram = !variogramText.empty() || !anisotropyText.empty();
  if (options.model == ModelKind::kGwr) {
    // The shared options have been taken out of firstGiven, so what is left belongs to lpi alone.
    if (!options.lpi.firstGiven.empty()) {
      error = options.lpi.firstGiven + " is for --model lpi";
      return false;
    }
    // Sectors and radius have no flags, so values other than the defaults show that they were
    // given; "--sectors 1" passes unnoticed. The sphere is refused through this value as well,
    // since CheckSphereOptions is not reached on this path.
    const bool others = sawPower || sawVariogram || options.sectors != 1 || options.radius > 0.0 || options.sphere;
    // --bandwidth and --kernel did not go through ParseGwrOption, so the mark is set here for
    // them.
    if (!sharedKernelOption.empty()) options.gwr.given = true;
    return CheckGwrOptions(options.gwr, options.neighbours, others, error);
  }
  // Beyond this point the model is not gwr, so a gwr option is an error.
  if (options.gwr.given) {
    error = "--optimise, --condition-limit, --explanatory and --result are for --model gwr";
    return false;
  }
  // For these models --kernel has either been refused or read for rbf without being recorded here,
  // so the option named in the message is --bandwidth.
  if (options.model != ModelKind::kLpi && !sharedKernelOption.empty()) {
    error = sharedKernelOption + " is for --model lpi or gwr";
    return false;
  }
  if (options.model != ModelKind::kRbf && options.rbf.given) {
    error = "--kappa and --rbf-anisotropy are for --model rbf";
    return false;
  }
  // Both checks are called whichever model is left. CheckLpiOptions also refuses lpi options under
  // the other models, so it must not be limited to lpi.
  if (!CheckGpiOptions(options, sawPower, sawVariogram, error)) return false;
  if (!CheckLpiOptions(options, sawPower, sawVariogram, error)) return false;
  if (options.model == ModelKind::kGpi || options.model == ModelKind::kLpi || options.model == ModelKind::kEbk) {
    // Checked above.
  } else if (options.model == ModelKind::kRbf) {
    // The message names one option even if several were given, in the order power, variogram,
    // anisotropy.
    if (sawPower || !variogramText.empty() || !anisotropyText.empty()) {
      error = std::string(sawPower ? "--power" : !variogramText.empty() ? "--variogram" : "--anisotropy") +
              " is not for --model rbf";
      return false;
    }
  } else if (options.model == ModelKind::kIdw) {
    if (!variogramText.empty() || !anisotropyText.empty()) {
      error = std::string(variogramText.empty() ? "--anisotropy" : "--variogram") + " is for --model kriging";
      return false;
    }
  } else if (options.model == ModelKind::kKriging) {
    if (sawPower) {
      error = "--power is for --model idw or gpi";
      return false;
    }
    if (variogramText.empty()) {
      error = "--model kriging needs --variogram KIND:NUGGET:PARTIAL_SILL:RANGE";
      return false;
    }
    // The order matters: the anisotropy is checked against the range that ParseVariogram stores.
    // This is also the first time either text is examined, so for kriging a malformed one is
    // reported here and not in the loop.
    if (!ParseVariogram(variogramText, options.variogram, error)) return false;
    if (!anisotropyText.empty() && !ParseAnisotropy(anisotropyText, options.variogram, error)) return false;
  }
  if (!CheckContourOptions(options.contours, error)) return false;
  return CheckSphereOptions(options, error);
}

// Planar input passes at once. On the sphere, kriging, gpi, lpi and rbf are refused by name, and
// the models that remain must also keep to the radius, sector and contour rules below.
bool CheckSphereOptions(const HostOptions& options, std::string& error) {
  if (!options.sphere) return true;
  if (options.model == ModelKind::kKriging || options.model == ModelKind::kGpi || options.model == ModelKind::kLpi) {
    error = std::string("--model ") +
            (options.model == ModelKind::kGpi ? "gpi" : options.model == ModelKind::kLpi ? "lpi" : "kriging") +
            " is for planar points only";
    return false;
  }
  if (options.model == ModelKind::kRbf) {
    error = "--model rbf is for planar points only";
    return false;
  }
  // A radius beyond half a turn folds back: 359 degrees would reach no
  // further than 1.
  if (options.radius > 180.0) {
    char radius[32];
    // Keeps the number short in the message: 359.5 is shown as 359.5 and not as 359.500000.
    std::snprintf(radius, sizeof radius, "%.9g", options.radius);
    error = std::string("--radius with --sphere must be at most 180 degrees, not ") + radius;
    return false;
  }
  // The default of 1 passes, so the message appears just for 4 or 8.
  if (options.sectors != 1) {
    error = "--sectors is for planar points only (on the sphere the search has one sector)";
    return false;
  }
  if (options.contours.Requested()) {
    error = "--contours is for planar points only";
    return false;
  }
  return true;
}

}  // namespace host
