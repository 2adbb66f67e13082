// The daemon's whole lifecycle.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace tesk::tesknetd {

inline constexpr int exitOK = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// Parses args (without the program name), checks, builds, serves until
// SIGINT or SIGTERM and returns the exit code. out receives only the version
// line; everything else goes to err.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tesk::tesknetd
