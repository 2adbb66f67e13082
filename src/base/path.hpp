// Lexical path handling: no file system access, no link resolution.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

// The shortest path naming the same file as p by lexical processing alone:
// repeated "/" collapse, "." elements go, ".." removes the element before it
// (at the root it is dropped), no trailing "/" except for the root itself.
// An empty result is ".".
std::string cleanPath(std::string_view p);

// Everything before the last "/", cleaned; "." when p has no "/".
std::string dirPath(std::string_view p);

}  // namespace tesk
