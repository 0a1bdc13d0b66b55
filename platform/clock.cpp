/*
 * Reads the C library's clock in whole seconds, so calls within one second usually agree.
 */
#include "platform/clock.h"

#include <ctime>

namespace qe_platform {

int64_t CurrentTime64() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace qe_platform
