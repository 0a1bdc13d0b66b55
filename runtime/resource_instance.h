// The module from which messages and captions are loaded.
#pragma once

#include "platform/user_services.h"

namespace qe_ns {

// The localized resource module, or the library's own module when there is
// none. Computed on first use.
qe_platform::ModuleHandle ResourceInstance();

// Frees a localized module at unload (nothing to free for the own module).
void ReleaseResourceInstance();

}  // namespace qe_ns
