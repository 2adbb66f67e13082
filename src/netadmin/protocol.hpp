// The request protocol between the overlay daemon (client) and tesknetd:
// the request and response records, the operations and the fields each one
// requires or forbids, and the fixed response vocabulary.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/json.hpp"
#include "netadmin/types.hpp"

namespace tesk::netadmin {

inline constexpr std::int64_t protocolVersion = 5;

inline constexpr std::string_view opOpenTUN = "open_tun";
inline constexpr std::string_view opSetTUNRoutes = "set_tun_routes";
inline constexpr std::string_view opOpenDNS = "open_dns";
inline constexpr std::string_view opSetDNS = "set_dns";
inline constexpr std::string_view opResetDNS = "reset_dns";

// Client to server. A list is absent (nullopt) when its member is missing or
// null, and present when it holds an array, even an empty one.
struct request {
  std::int64_t Version = 0;
  std::string Operation;
  json::TextList Addresses;
  json::TextList Routes;
  std::string InterfaceName;
  std::string Resolver;
  json::TextList SearchDomains;
  json::TextList RouteDomains;
  bool DNSDefaultRoute = false;
  bool operator==(const request&) const = default;
};

// Server to client. Version is 5 in every response the server builds.
struct response {
  std::int64_t Version = 0;
  bool OK = false;
  std::string Code;
  std::string Message;
  std::string InterfaceName;
  std::int64_t MTU = 0;
  json::TextList Addresses;
  json::TextList Routes;
  std::string Resolver;
  bool operator==(const response&) const = default;
};

std::array<json::Field, 9> jsonFields(request& r);
std::array<json::Field, 9> jsonFields(response& r);

// One code and message pair of a failed response.
struct responseFailure {
  std::string_view Code;
  std::string_view Message;
};

inline constexpr responseFailure failForbidden{"forbidden", "peer uid is not authorized"};
inline constexpr responseFailure failInvalidFraming{"invalid_request", "request framing is invalid"};
inline constexpr responseFailure failInvalidRequest{"invalid_request", "request is invalid"};
inline constexpr responseFailure failUnsupportedRequest{"unsupported_request", "request is not supported"};
inline constexpr responseFailure failInvalidTUNConfig{"invalid_tun_config",
                                                      "requested prefixes are outside the helper allowlist"};
inline constexpr responseFailure failTUNUnavailable{"tun_unavailable", "tun interface could not be opened"};
inline constexpr responseFailure failInvalidTUNState{"invalid_tun_state",
                                                     "tun interface is not owned by this helper generation"};
inline constexpr responseFailure failTUNConfigFailed{"tun_config_failed", "tun routes could not be replaced"};
inline constexpr responseFailure failDNSUnavailable{"dns_unavailable", "dns support is not enabled"};
inline constexpr responseFailure failDNSLinkUnavailable{"dns_link_unavailable", "dns link could not be opened"};
inline constexpr responseFailure failInvalidDNSConfig{"invalid_dns_config",
                                                      "dns endpoint does not match helper configuration"};
inline constexpr responseFailure failDNSConfigFailed{"dns_config_failed", "host dns configuration failed"};
inline constexpr responseFailure failDNSResetFailed{"dns_reset_failed", "host dns reset failed"};

// A failed response: version 5, not ok, the pair's code and message.
response failureResponse(const responseFailure& failure);
// A successful response with nothing but version 5 and ok; handlers add the
// members their operation returns.
response successResponse();

// A request that passed validateRequest. TUN is empty unless the operation
// is open_tun or set_tun_routes; DNS is empty unless it is set_dns.
struct validatedRequest {
  std::string Operation;
  TUNConfig TUN;
  DNSConfig DNS;
  bool operator==(const validatedRequest&) const = default;
};

// Checks the version, the operation and the fields it requires and forbids,
// and parses the prefix lists (which must already be canonical and sorted)
// or the DNS configuration. Errors wrap errProtocol or
// errInvalidTUNConfiguration.
Result<validatedRequest> validateRequest(const request& req);

// InterfaceName or Resolver non-empty, or DNSDefaultRoute set.
bool hasDNSConfigFields(const request& req);
// hasDNSConfigFields, or SearchDomains or RouteDomains present.
bool hasDNSRequestFields(const request& req);

// The canonical texts of the prefixes, in the same order.
std::vector<std::string> prefixStrings(const std::vector<ip::Prefix>& prefixes);

}  // namespace tesk::netadmin
