// Resetting the floating-point environment after a caught exception, as the
// catch-all handlers of the library do before they report a code: pending
// exception flags cleared and the default rounding restored.
#pragma once

#include <cfenv>

namespace qe_ns {

inline void ResetFloatingPointUnit() {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetenv(FE_DFL_ENV);
}

}  // namespace qe_ns
