// The example host's options of radial basis functions (--model rbf):
// --kernel, --kappa and --rbf-anisotropy. Parsing only; nothing of the
// library.
#pragma once

#include <string>

namespace host {

struct RbfOptions {
  bool given = false;  // any of the three options appeared
  int kernel = 0;      // 0 crs, 1 tension, 2 mq, 3 imq, 4 tps
  bool kappaGiven = false;
  double kappa = 0.0;  // > 0 when given; else optimised
  bool anisotropic = false;
  double ratio = 1.0;         // > 0
  double angleDegrees = 0.0;  // from the x axis, counter-clockwise
};

// The kernel's name on the command line ("crs" ...), and its caption.
const char* RbfKernelName(int kernel);
const char* RbfKernelCaption(int kernel);

// When argv[i] is one of the three options: consumes its value, fills o and
// sets handled; false with a message for a bad value.
bool ParseRbfOption(int argc, const char* const* argv, int& i, RbfOptions& o, bool& handled, std::string& error);

}  // namespace host
