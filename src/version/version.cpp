/*
 * Formats the three build constants into the single version line.
 */
#include "version/version.hpp"

#include "base/error.hpp"

namespace tesk::version {

std::string String() { return tesk::sprintf("%s (commit %s, built %s)", Version, Commit, BuildTime); }

}  // namespace tesk::version
