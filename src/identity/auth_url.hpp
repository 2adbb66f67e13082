// The rule for a pending authorization URL of an identity record.
#pragma once

#include <string_view>

namespace tesk::identity {

// True when text is an absolute URI (RFC 3986) whose scheme is "https" in any
// letter case, with an authority whose host (without port and brackets) is
// not empty, without user information, and with an empty fragment or none.
// Every component must consist of the characters RFC 3986 allows there, with
// well-formed percent escapes.
bool isHTTPSAuthURL(std::string_view text);

}  // namespace tesk::identity
