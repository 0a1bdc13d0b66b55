// Test hook of the cost surface build: called on the building thread when a
// combined barrier table is built rather than restored (null: none).
#pragma once

namespace qe_ns {

void SetCostSurfaceBuildHookForTesting(void (*hook)());

}  // namespace qe_ns
