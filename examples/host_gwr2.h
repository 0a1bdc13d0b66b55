// The example host's second-generation geographically weighted regression
// (--model gwr2): read the points, optionally search the bandwidth and the
// condition-number limit, fit, print the summary (settings, optimum, sigma²,
// effective number of parameters, leave-one-out error) and write the grid
// of predictions with their standard errors. Returns the exit code (2 bad
// options, 3 bad points file, 1 a refused step, 4 an unwritable grid).
#pragma once

namespace host {

int RunGwr2(int argc, const char* const* argv);

}  // namespace host
