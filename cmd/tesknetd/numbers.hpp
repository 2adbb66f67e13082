// Integer parsing for the command line.
//
// The rules are those the option parser documents to users: with base 0 a
// number may carry a base prefix (0x, 0o, 0b, or a leading 0 for octal) and
// underscores between digits; with an explicit base only that base's digits
// are allowed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tesk::tesknetd {

inline constexpr ErrorKind errSyntax{"invalid syntax"};
inline constexpr ErrorKind errRange{"value out of range"};

// Parses an unsigned integer of at most bits bits (1..64) in base (0 or
// 2..36). Errors: 'parsing "<text>": invalid syntax' (kind errSyntax) or
// 'parsing "<text>": value out of range' (kind errRange).
Result<uint64_t> parseUint(std::string_view text, int base, int bits);

// As parseUint, with an optional leading "+" or "-".
Result<int64_t> parseInt(std::string_view text, int base, int bits);

}  // namespace tesk::tesknetd
