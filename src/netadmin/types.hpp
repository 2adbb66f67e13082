// Values and interfaces shared across the netadmin package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/ip.hpp"

namespace tesk::netadmin {

inline constexpr ErrorKind errProtocol{"netadmin: protocol error"};
inline constexpr ErrorKind errInvalidTUNConfiguration{"netadmin: invalid tun configuration"};

// Host prefixes for a TUN interface: addresses to assign, routes to add.
struct TUNConfig {
  std::vector<ip::Prefix> Addresses;
  std::vector<ip::Prefix> Routes;
  bool operator==(const TUNConfig&) const = default;
};

struct DNSEndpoint {
  std::string InterfaceName;
  ip::AddrPort Resolver;
  bool operator==(const DNSEndpoint&) const = default;
};

struct DNSConfig {
  DNSEndpoint Endpoint;
  std::vector<std::string> SearchDomains;
  std::vector<std::string> RouteDomains;
  bool DefaultRoute = false;
  bool operator==(const DNSConfig&) const = default;
};

// How the server reaches the kernel.
class tunCreator {
 public:
  virtual ~tunCreator() = default;
  // Creates the interface and returns its only descriptor (non-blocking).
  virtual Result<UniqueFd> Open(const std::string& name, int mtu, uint32_t uid,
                                const std::vector<ip::Prefix>& addresses,
                                const std::vector<ip::Prefix>& routes) = 0;
  virtual Status ReplaceRoutes(const std::string& name, const std::vector<ip::Prefix>& current,
                               const std::vector<ip::Prefix>& desired) = 0;
};

// How the server reaches the host resolver.
class dnsConfigurator {
 public:
  virtual ~dnsConfigurator() = default;
  virtual Status Apply(const Context& ctx, const DNSConfig& config) = 0;
  virtual Status Reset(const Context& ctx, const DNSEndpoint& endpoint) = 0;
};

}  // namespace tesk::netadmin
