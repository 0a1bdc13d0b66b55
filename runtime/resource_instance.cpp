#include "runtime/resource_instance.h"

#include <atomic>

namespace qe_ns {
namespace {
std::atomic<qe_platform::ModuleHandle> g_resources{nullptr};
}  // namespace

qe_platform::ModuleHandle ResourceInstance() {
  qe_platform::ModuleHandle module = g_resources.load(std::memory_order_acquire);
  if (module != nullptr) return module;
  module = VONDLocale::LoadLocalizedRes(qe_platform::OwnModule());
  if (module == nullptr) module = qe_platform::OwnModule();
  // Concurrent first calls compute the same module; keep the first stored.
  qe_platform::ModuleHandle expected = nullptr;
  if (!g_resources.compare_exchange_strong(expected, module)) return expected;
  return module;
}

void ReleaseResourceInstance() {
  // The localized module is part of the library itself: nothing to free.
  g_resources.store(nullptr);
}

}  // namespace qe_ns
