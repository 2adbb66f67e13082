// Which prefixes an overlay interface may carry: the host prefixes of a
// request (addresses and routes), the operator's allow list, and the check of
// one against the other. Every function is pure: it returns new lists and
// never changes its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "netadmin/types.hpp"

namespace tesk::netadmin {

inline constexpr size_t maxTUNAddresses = 8;
inline constexpr size_t maxTUNRoutes = 512;
inline constexpr size_t maxAllowedPrefixes = 16;

// Valid, zone-free, not IPv4-mapped, full-width length (/32 or /128) and a
// global unicast address.
bool isCanonicalGlobalHostPrefix(const ip::Prefix& p);

// Parses and normalizes the address and route texts of a request. Errors
// wrap errInvalidTUNConfiguration.
Result<TUNConfig> parseTUNConfig(const std::vector<std::string>& addresses,
                                 const std::vector<std::string>& routes);

// Parses each text as a prefix whose canonical text is exactly the input;
// the result keeps the input order. Error: "prefix is not canonical".
Result<std::vector<ip::Prefix>> parsePrefixStrings(const std::vector<std::string>& texts);

// Checks, sorts and cross-checks parsed addresses and routes.
Result<TUNConfig> normalizeTUNConfig(const std::vector<ip::Prefix>& addresses,
                                     const std::vector<ip::Prefix>& routes);

// At most limit canonical global host prefixes, returned sorted; kind is
// "address" or "route" and names the element in messages.
Result<std::vector<ip::Prefix>> normalizeHostPrefixes(std::string_view kind,
                                                      const std::vector<ip::Prefix>& prefixes,
                                                      size_t limit);

// Canonical order: invalid, then IPv4, then IPv6; addresses as big-endian
// numbers, then zones; on equal addresses the shorter prefix first. Negative,
// zero or positive.
int comparePrefixes(const ip::Prefix& a, const ip::Prefix& b);

// The operator's allow list: 1 to 16 masked, zone-free, unmapped prefixes
// inside the safe overlay frame, none containing another; returned sorted.
Result<std::vector<ip::Prefix>> normalizeAllowedPrefixes(const std::vector<ip::Prefix>& prefixes);

// Every address and route of a normalized configuration lies in some prefix
// of the allow list. Errors wrap errInvalidTUNConfiguration.
Status validateAllowedTUNConfig(const TUNConfig& config, const std::vector<ip::Prefix>& allowed);

}  // namespace tesk::netadmin
