// The example host: loads the engine as a GIS host application does and
// shows the settings the library fixed at start-up.
#include <cstdio>
#include <cwchar>

#include "qeengine/runtime_services.h"
#include "qeengine/static_thread_pool.h"

int main() {
  std::printf("qeengine example host\n");
  std::printf("  temporary folder : %ls\n", GetTemporaryPath());
  std::printf("  math kernel branch: %d (alignment %u bytes)\n", GetIntelMKLBranch(),
              GetIntelMKLAlignment());
  std::printf("  storage error flag: %s\n", share_ns::FileStorageError() ? "set" : "clear");
  std::printf("  worker threads cap: %u\n",
              qe_ns::static_thread_pool<qe_ns::static_thread_poolT>::GetNumberOfThreads());
  return 0;
}
