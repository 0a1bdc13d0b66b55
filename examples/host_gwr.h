// The example host's geographically weighted regression (--model gwr): read
// the points with their explanatory values, fit the model with a fixed
// bandwidth, the nearest neighbours or an optimised bandwidth, print the
// leave-one-out error and the model's information, and write the grid of
// the chosen local statistic. Returns the exit code after printing why a
// step failed.
#pragma once

#include "host_options.h"

namespace host {

int RunGwr(const HostOptions& options);

}  // namespace host
