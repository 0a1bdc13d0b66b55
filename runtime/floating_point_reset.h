// Restores the floating-point environment after a failure was caught in the
// middle of numeric work, so that sticky exception flags or a changed
// rounding mode do not leak to the caller.
#pragma once

#include <cfenv>

namespace qe_ns {

inline void ResetFloatingPointUnit() { std::fesetenv(FE_DFL_ENV); }

}  // namespace qe_ns
