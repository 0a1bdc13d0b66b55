// The plain search of a tile (see contour_trace_plain.cpp): a build run
// through it with SetTileProcessorForTesting gives the reference output.
#pragma once

#include "qeengine/contour_builder.h"

namespace qe_ns {

int ProcessTilePlain(ContourTile& tile, sb_ns::BaseClassStatus* status);

}  // namespace qe_ns
