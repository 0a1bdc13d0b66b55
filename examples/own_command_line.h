// The start every model with a command line of its own shares: --help
// prints its usage, the options are parsed, and the planar points file is
// read, each failure with the host's message and exit code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host_options.h"
#include "point_csv.h"

namespace host {

// -1 when the run goes on with options and points filled; else the exit
// code to end with (kExitOk after the usage text).
template <class Options>
int StartOwnCommandLine(int argc, const char* const* argv, const char* usage,
                        bool (*parse)(int, const char* const*, Options&, std::string&), Options& options,
                        std::vector<MeasuredPoint>& points) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(usage, stdout);
      return kExitOk;
    }
  }
  std::string error;
  if (!parse(argc, argv, options, error)) {
    std::fprintf(stderr, "qeengine_host: %s (--help lists the options)\n", error.c_str());
    return kExitUsage;
  }
  if (!ReadPointsCsv(options.pointsPath, false, points, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitInput;
  }
  if (points.empty()) {
    std::fprintf(stderr, "qeengine_host: %s holds no points\n", options.pointsPath.c_str());
    return kExitInput;
  }
  return -1;
}

}  // namespace host
