// Runs the current test again, alone, in a new start of the test program.
//
// Some behaviour is fixed by the first use in a process (the temporary
// folder is chosen, opened and cleared of leftovers once), and a forked
// child inherits what the test process already fixed. A test of such
// behaviour reruns itself: outside, it prepares folders and calls
// RerunCurrentTest; inside the new start, InFreshProcess() is true and the
// test body runs its checks there.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace qe_test {

// True inside a start made by RerunCurrentTest.
bool InFreshProcess();

// Starts the test program anew with a filter for the running test and the
// extra environment entries ("NAME=value"); returns its exit code and
// output, and whether it shows that the one test ran and passed.
struct RerunResult {
  CommandResult command;
  bool passed;
};
RerunResult RerunCurrentTest(const std::vector<std::string>& environment);

}  // namespace qe_test
