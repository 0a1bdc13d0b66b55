/*
 * Keeps the answer in one process-wide guard, so a change to the environment after first use goes
 * unseen.
 */
#include "storage/wine_probe.h"

#include "platform/environment.h"
#include "runtime/lazy_static_guard.h"

namespace share_ns {
namespace {

qe_ns::LazyStaticGuard<bool> g_wine_probe;

}  // namespace

const bool& WineProbe() {
  return g_wine_probe.Get([] { return qe_platform::GetEnvironmentVariable("WINEPREFIX").has_value(); });
}

}  // namespace share_ns
