// Running a tool from a test and collecting what it printed.
#pragma once

#include <string>
#include <vector>

namespace tesk::testing {

struct CommandResult {
  // The exit status, or 128 + the signal number when the tool was killed;
  // -1 when it could not be started.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with argv, without a shell, standard input
// from /dev/null, and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv);

// Runs argv and records a test failure (with the tool's standard error) unless
// it exits with status 0; returns its standard output.
std::string mustRun(const std::vector<std::string>& argv);

}  // namespace tesk::testing
