// Data sets of the geographically weighted regression tests: records with
// explanatory values whose coefficients drift across the plane, loaded into
// a built qe_ns::DataStorage2D and read back in the storage's order (the
// tree build reorders records), so that record indices of the model and of
// the long-double reference agree.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr_2d.h"
#include "support/gwr_reference.h"

namespace qe_test {

// n records on [0, side)^2 with nExpl explanatory values, value =
// (1 + x/side) + sum_j (j + 1 + y/side) x_j + noise; record weights in
// [0.5, 2) when weighted.
std::vector<GwrRecord> DriftingRecords(int n, int nExpl, double side, uint64_t seed, bool weighted);

// Fills and builds storage (fields 1, 2 when weighted, 3 with the
// explanatory count); false on any failure. records becomes the storage's
// order.
bool LoadGwrRecords(qe_ns::DataStorage2D& storage, std::vector<GwrRecord>& records, bool weighted);

}  // namespace qe_test
