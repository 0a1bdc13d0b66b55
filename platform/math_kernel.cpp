/*
 * Reports one fixed branch and accepts only that one; another returns -1.
 */
#include "platform/math_kernel.h"

namespace qe_platform {

int mkl_cbwr_get_auto_branch() { return kMathKernelBranch; }

int mkl_cbwr_set(int branch) { return branch == kMathKernelBranch ? 0 : -1; }

int mkl_disable_fast_mm() { return 1; }

}  // namespace qe_platform
