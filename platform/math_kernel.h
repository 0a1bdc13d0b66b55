// Stand-ins for the math kernel library's process-wide controls.
//
// The code branch of conditional numerical reproducibility enters the
// compatibility word of stored files, so it is one fixed constant: files
// written by one run are readable by the next.
#pragma once

namespace qe_platform {

// The branch this build reports (an AVX2-class branch; within 3..10).
inline constexpr int kMathKernelBranch = 9;

int mkl_cbwr_get_auto_branch();
// Accepts the branch; the result mirrors the original library's status.
int mkl_cbwr_set(int branch);
// The fast memory manager does not exist here: always succeeds (1).
int mkl_disable_fast_mm();

}  // namespace qe_platform
