// The example host's diffusion kernel (--model diffusion): read the points,
// the line barriers and the cost rasters, process, print the settings, the
// records the walk could not reach (at most ten by name) and the
// leave-one-out summary, and write the grid of values or densities.
// Returns the exit code (2 bad options, 3 bad input files, 1 a refused
// step, 4 an unwritable grid).
#pragma once

namespace host {

int RunDiffusion(int argc, const char* const* argv);

}  // namespace host
