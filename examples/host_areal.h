// The example host's areal kriging (--model areal): read the polygon layer
// with its values or counts, build the library's polygon table and areal
// data over it, cross-validate leaving each polygon out, and write the
// point grid with standard errors or, with --targets, one row per target
// polygon. Returns the exit code after printing why a step failed.
#pragma once

#include "host_options.h"

namespace host {

int RunAreal(const HostOptions& options);

}  // namespace host
