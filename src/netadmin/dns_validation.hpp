// Rules every DNS setting passes before it reaches the host resolver:
// interface names, the resolver endpoint, search and route domains and the
// default-route flag. Every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "netadmin/types.hpp"

namespace tesk::netadmin {

inline constexpr uint16_t minDNSResolverPort = 1024;
inline constexpr size_t maxDNSDomains = 256;
inline constexpr size_t maxDNSDomainBytes = 16384;
inline constexpr size_t maxDNSDomainLength = 253;
inline constexpr size_t maxDNSLabelLength = 63;

// 5 to 15 bytes: "tesk", then ASCII letters, digits and '-'.
bool validInterfaceName(std::string_view name);

// The endpoint of the overlay's DNS service: a valid interface name and a
// resolver in canonical address-and-port text with a global unicast,
// unmapped address and a port of at least 1024. Errors wrap errProtocol.
Result<DNSEndpoint> parseDNSEndpoint(std::string_view interfaceName, std::string_view resolver);

// The whole configuration of one set_dns request. Errors wrap errProtocol.
Status validateDNSConfig(const DNSConfig& config);

// A lower-case domain name without a final dot, labels of 1 to 63 bytes of
// [a-z0-9-] not starting or ending with '-'; the root "." only when
// allowRoot is set.
bool validDNSDomain(std::string_view domain, bool allowRoot);

}  // namespace tesk::netadmin
