// The example host's command line for the second-generation geographically
// weighted regression (--model gwr2): the polynomial degree, the kernel and
// bandwidth, the neighbour search, the smoothing taper, the condition-number
// limit (a value, off, or best: optimised from the data) and an optional
// bandwidth search. The model reads the whole command line itself, so the
// other models' options do not apply. ParseGwr2Options never exits; it
// fills the options or a one-line message.
#pragma once

#include <cstdint>
#include <string>

namespace host {

enum class Gwr2Limit { kValue, kOff, kBest };

struct Gwr2Options {
  std::string pointsPath;      // CSV of x,y,value
  std::string outputPath = "grid.csv";
  int32_t power = 1;           // --power P, 0..6
  int32_t kernel = 3;          // --kernel ID, 1..10
  double bandwidth = 0.0;      // --bandwidth H (> 0); needed unless --optimise
  double radius = 0.0;         // --radius R; 0: the bandwidth
  int32_t neighbours = 1000;   // --neighbours N: at most N per sector
  int32_t minimum = 0;         // --min-neighbours N
  int32_t sectors = 1;         // --sectors 1|4|8
  double smoothing = 0.0;      // --smoothing S in (0, 1): the taper
  Gwr2Limit limit = Gwr2Limit::kValue;  // --condition-limit L|off|best
  double limitValue = 30.0;
  bool optimise = false;       // --optimise LO:HI
  double lower = 0.0, upper = 0.0;
  double cellSize = 0.0;       // --cell-size, or --cells (default 100)
  int32_t cells = 0;
};

// True when the command line names --model gwr2.
bool IsGwr2CommandLine(int argc, const char* const* argv);
bool ParseGwr2Options(int argc, const char* const* argv, Gwr2Options& options, std::string& error);
const char* Gwr2UsageText();

}  // namespace host
