// Kernel TUN interfaces: creation, link set-up, host addresses and routes.
//
// kernelTUNCreator::Open makes a non-persistent, single-queue TUN interface
// without packet information, owned by the given uid, and configures it
// through rtnetlink in the calling thread's network namespace. The returned
// descriptor is the interface's only one: closing it removes the interface
// with its addresses and routes, which is also how every failed Open cleans
// up after itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/ip.hpp"
#include "netadmin/rtnetlink.hpp"
#include "netadmin/types.hpp"

namespace tesk::netadmin {

// The network form of a prefix: its (unmasked) address bytes and a mask of
// its length; empty for the invalid prefix.
IPNet prefixIPNet(const ip::Prefix& prefix);

// The link operations configureLinkWith needs.
class linkConfigurer {
 public:
  virtual ~linkConfigurer() = default;
  virtual Result<Link> LinkByName(const std::string& name) = 0;
  virtual Status SetMTU(const Link& link, int64_t mtu) = 0;
  virtual Status SetUp(const Link& link) = 0;
};

// The route operations a route replacement needs.
class routeConfigurer {
 public:
  virtual ~routeConfigurer() = default;
  virtual Status Add(const Route& route) = 0;
  virtual Status Delete(const Route& route) = 0;
  virtual Result<Link> LinkByName(const std::string& name) = 0;
};

// The kernel adapters. Each owns one rtnetlink client for its lifetime,
// opened on first use in the current network namespace. They add no text to
// the client's errors.
class kernelLinkConfigurer final : public linkConfigurer {
 public:
  Result<Link> LinkByName(const std::string& name) override;
  Status SetMTU(const Link& link, int64_t mtu) override;
  Status SetUp(const Link& link) override;

 private:
  rtnetlinkClient client_;
};

class kernelRouteConfigurer final : public routeConfigurer {
 public:
  Status Add(const Route& route) override;
  Status Delete(const Route& route) override;
  Result<Link> LinkByName(const std::string& name) override;

 private:
  rtnetlinkClient client_;
};

class kernelTUNCreator final : public tunCreator {
 public:
  Result<UniqueFd> Open(const std::string& name, int mtu, uint32_t uid, const std::vector<ip::Prefix>& addresses,
                        const std::vector<ip::Prefix>& routes) override;
  Status ReplaceRoutes(const std::string& name, const std::vector<ip::Prefix>& current,
                       const std::vector<ip::Prefix>& desired) override;
};

// Sets the MTU of the named link and brings it up, through the kernel.
Status configureLink(const std::string& name, int64_t mtu);
// The same through any linkConfigurer: refuses an MTU outside uint32, looks
// the link up, sets the MTU, then brings the link up.
Status configureLinkWith(linkConfigurer& links, const std::string& name, int64_t mtu);
// Adds the host addresses, then the link-scope routes, to the named link,
// in list order; stops at the first failure and removes nothing.
Status configureAddressesAndRoutes(const std::string& name, const std::vector<ip::Prefix>& addresses,
                                   const std::vector<ip::Prefix>& routes);

}  // namespace tesk::netadmin
