// The example host's command line for the diffusion kernel (--model
// diffusion): the bandwidth, the walk's step count, the cutting
// proportion, density instead of values, line barriers and the three cost
// rasters with the value beyond their extent. The model reads the whole
// command line itself, so the other models' options do not apply.
// ParseDiffusionOptions never exits; it fills the options or a one-line
// message.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace host {

struct DiffusionOptions {
  std::string pointsPath;  // CSV of x,y,value
  std::string outputPath = "grid.csv";
  double bandwidth = 0.0;          // --bandwidth W (> 0), required
  int32_t iterations = 100;        // --iterations N, 1..1000 (the grid grows as N^2)
  double cutting = 0.05;           // --cutting P, 0..1
  bool density = false;            // --density: the points' density, values ignored
  std::string barriersPath;        // --barriers LINES (any OGR line layer)
  std::string costPath;            // --cost RASTER: resistance per unit distance
  std::string cumulativePath;      // --cost-cumulative RASTER: |change| added
  std::string flowPath;            // --cost-flow RASTER: rise added
  float outside = NAN;             // --outside-value V (>= 1): cost beyond the rasters
  double cellSize = 0.0;           // --cell-size, or --cells (default 100)
  int32_t cells = 0;
};

// True when the command line names --model diffusion.
bool IsDiffusionCommandLine(int argc, const char* const* argv);
bool ParseDiffusionOptions(int argc, const char* const* argv, DiffusionOptions& options, std::string& error);
const char* DiffusionUsageText();

}  // namespace host
