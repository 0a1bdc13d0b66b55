#include <dirent.h>
#include <dlfcn.h>

#include <cblas.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

TEST(BlasStartup, LoadingTheLibrarySetsOneBlasThread) {
  // In a fresh child: let the linear algebra library use several threads,
  // then load the engine as a host would; its load-time initialiser must
  // bring the count back to 1 before any call.
  const int code = qe_test::RunInChildProcess([] {
    openblas_set_num_threads(3);
    if (openblas_get_num_threads() != 3) return 10;
    void* library = dlopen(QE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 11;
    return openblas_get_num_threads();
  });
  EXPECT_EQ(code, 1);
}

}  // namespace

namespace {

int ThreadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// Starts OpenBLAS's server threads (one per further processor) with a
// product large enough to run on them; false when they do not appear.
bool StartBlasServers(int processors) {
  openblas_set_num_threads(processors);
  std::vector<double> a(512 * 512, 1.0);
  std::vector<double> c(512 * 512, 0.0);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 512, 512, 512, 1.0, a.data(), 512, a.data(), 512, 0.0,
              c.data(), 512);
  return ThreadsOfThisProcess() == processors;
}

}  // namespace

TEST(BlasStartup, LoadingTheLibraryStopsIdleBlasServers) {
  const int processors = openblas_get_num_procs();
  if (processors < 2) GTEST_SKIP() << "one processor: OpenBLAS starts no servers";
  // Only the servers besides the loading thread: they are stopped, and the
  // process is left with its one thread.
  const int alone = qe_test::RunInChildProcess([processors] {
    if (!StartBlasServers(processors)) return 100;
    if (dlopen(QE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) return 101;
    return ThreadsOfThisProcess();
  });
  if (alone == 100) GTEST_SKIP() << "OpenBLAS started no servers";
  EXPECT_EQ(alone, 1);
  // Another thread of the host may be using them: they are left running.
  const int shared = qe_test::RunInChildProcess([processors] {
    if (!StartBlasServers(processors)) return 100;
    std::atomic<bool> done{false};
    std::thread host([&done] {
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    int result = 101;
    if (dlopen(QE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL) != nullptr) result = ThreadsOfThisProcess();
    done = true;
    host.join();
    return result;
  });
  EXPECT_EQ(shared, processors + 1);
}
