// What happens when the library is loaded into the host process and when it
// is unloaded. The load step starts no thread; everything else is built on
// first use.
#include <stdexcept>

#include "platform/debug_output.h"
#include "platform/math_kernel.h"
#include "platform/ostrelith_allocator.h"
#include "runtime/process_values.h"
#include "runtime/recycle_thread_registry.h"
#include "runtime/resource_instance.h"

namespace {

// The geometry library's allocator, constructed at load.
[[maybe_unused]] Ostrel::thm_allocator g_geometry_allocator;

__attribute__((constructor)) void QeLibraryAttach() {
  (void)qe_ns::ResourceInstance();
  qe_platform::OutputDebugStringA(
      "******************************************  qeengine_init "
      "********************************************************");
  qe_ns::RecycleThreadRegistry::Create();
  if (!qe_ns::AddressSpaceScale::Instance().large && qe_platform::mkl_disable_fast_mm() != 1) {
    throw std::runtime_error("mkl_disable_fast_mm - failed.");
  }
}

__attribute__((destructor)) void QeLibraryDetach() { qe_ns::ReleaseResourceInstance(); }

}  // namespace
