// Build information and the version line.
#pragma once

#include <string>

namespace tesk::version {

// Fixed when the program is built: the release version (for example
// "0.1.0"), the commit identifier ("unknown" outside a git checkout) and the
// build time in UTC, RFC 3339 with a trailing Z.
extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildTime;

// "<version> (commit <commit>, built <build time>)".
std::string String();

}  // namespace tesk::version
