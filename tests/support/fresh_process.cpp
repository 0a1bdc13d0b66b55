/*
 * Starts the running test program again for a single test and uses an environment variable to tell
 * the new start from the outer one.
 */
#include "support/fresh_process.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qe_test {
namespace {

constexpr char kMarker[] = "QE_TEST_FRESH_PROCESS";

}  // namespace

bool InFreshProcess() {
  const char* value = std::getenv(kMarker);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

RerunResult RerunCurrentTest(const std::vector<std::string>& environment) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> entries = environment;
  entries.push_back(std::string(kMarker) + "=1");
  // On Linux this path names the running executable.
  RerunResult result{RunCommand("/proc/self/exe", {filter}, entries), false};
  // A filter that matches nothing can also exit with 0, so the summary must report one passed
  // test.
  result.passed = result.command.exit_code == 0 &&
                  result.command.output.find("[  PASSED  ] 1 test.") != std::string::npos;
  return result;
}

}  // namespace qe_test
