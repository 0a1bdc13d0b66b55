// Runs test code in a forked child process, for values that a process
// computes only once (settings read at load, the temporary folder).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qe_test {

// Forks, runs the body in the child and returns its exit code (the body's
// result), or -signal when the child died from a signal.
int RunInChildProcess(const std::function<int()>& body);

struct CommandResult {
  int exit_code;     // -signal when killed
  std::string output;  // standard output and standard error
};

// Runs a program with arguments and extra environment entries ("NAME=value"),
// capturing its output.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {});

}  // namespace qe_test
