// QueryAreaData2: the values of a model's surface on a regular lattice over
// a rectangle, predicted in parallel, for histograms and class breaks. Only
// the multiset of finite values is returned, not the locations.
//
// The lattice has nx + 1 by ny + 1 points, nx = floor(min(w / cell, 1024)) + 1
// (ny likewise with h), cell = sqrt(w h / n), so at most 1026 x 1026 points
// whatever n is; x runs outer, y inner. Points where the model has no value
// (NaN, as it reports codes 6, 7 and 202) drop out.
//
// The call holds the per-process pool mutex for its whole run, so it never
// runs beside another large parallel job of the process. Points go to the
// workers in runs of up to 256 consecutive lattice points. Each worker keeps
// one status of the model (when the model's GetMaxThreads is not 0), made by
// its first point and deleted at the end; a model that is not faster with a
// status of its own, or whose GetMaxThreads is below 2, is driven on the
// calling thread. Safe to call from any thread; the model must allow
// concurrent InPointFunc calls with separate statuses.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"

// box[0] = {xmin, ymin}, box[1] = {xmax, ymax}; n = the wanted number of
// lattice points. Returns 0 with the finite values in lattice order; 2 when
// memory runs out, a status cannot be made or a worker throws; 8 for a box
// without positive finite width and height; 25 when cancelled (also while
// waiting for the pool mutex); or the first prediction code that is not 0.
// values is empty on failure.
QE_EXPORT int QueryAreaData2(std::vector<double>& values, const double (*const box)[2], InWApproximator* model,
                             unsigned n, const volatile int32_t& cancel);
