/*
 * Implements kernel TUN creation and its rtnetlink configuration. kernelTUNCreator::Open opens the
 * clone device and names and owns the interface with two ioctls. It then passes the kernel's final
 * name to configureLink (MTU, then up) and to configureAddressesAndRoutes (addresses, then
 * link-scope routes). The two configurer adapters each forward to their own rtnetlinkClient, so
 * configureLinkWith and route replacement can also run against other implementations. prefixIPNet
 * turns prefixes into the address-and-mask form those calls take.
 */
#include "netadmin/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "netadmin/route_replace.hpp"

namespace tesk::netadmin {

namespace {

constexpr const char* tunDevicePath = "/dev/net/tun";

}  // namespace

IPNet prefixIPNet(const ip::Prefix& prefix) {
  IPNet n;
  if (!prefix.isValid()) return n;
  const auto bytes = prefix.addr().bytes();
  n.IP.assign(bytes.begin(), bytes.end());
  n.Mask.assign(bytes.size(), 0);
  int bits = prefix.bits();
  for (auto& m : n.Mask) {
    if (bits <= 0) break;
    // Each mask byte takes up to 8 of the remaining bits. For an IPv4 /20, bits runs 20, 12, 4,
    // giving ff ff f0, and the loop stops with the last byte left at 0. The cast drops the bits
    // shifted past the byte (0xff << 4 is 0xff0).
    m = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    bits -= 8;
  }
  return n;
}

Result<Link> kernelLinkConfigurer::LinkByName(const std::string& name) { return client_.linkByName(name); }

Status kernelLinkConfigurer::SetMTU(const Link& link, int64_t mtu) {
  // The netlink value is 32-bit, and this check keeps the narrowing cast below exact for any
  // caller.
  if (mtu < 0 || mtu > std::numeric_limits<uint32_t>::max()) {
    return fail(Error("rtnetlink: invalid request: mtu is outside uint32").withErrno(EINVAL));
  }
  return client_.setMTU(link.Index, static_cast<uint32_t>(mtu));
}

Status kernelLinkConfigurer::SetUp(const Link& link) { return client_.setUp(link.Index); }

Status kernelRouteConfigurer::Add(const Route& route) { return client_.addRoute(route); }

Status kernelRouteConfigurer::Delete(const Route& route) { return client_.deleteRoute(route); }

Result<Link> kernelRouteConfigurer::LinkByName(const std::string& name) { return client_.linkByName(name); }

Status configureLink(const std::string& name, int64_t mtu) {
  kernelLinkConfigurer links;
  return configureLinkWith(links, name, mtu);
}

Status configureLinkWith(linkConfigurer& links, const std::string& name, int64_t mtu) {
  // Checked before the lookup, so a bad MTU touches no link.
  if (mtu < 0 || mtu > std::numeric_limits<uint32_t>::max()) return fail(Error("tun mtu is outside uint32"));
  const Link link = TRY_WRAP(links.LinkByName(name), "finding tun link for configuration");
  TRY_WRAP(links.SetMTU(link, mtu), "setting tun mtu");
  TRY_WRAP(links.SetUp(link), "bringing tun interface up");
  return {};
}

Status configureAddressesAndRoutes(const std::string& name, const std::vector<ip::Prefix>& addresses,
                                   const std::vector<ip::Prefix>& routes) {
  rtnetlinkClient client;
  const Link link = TRY_WRAP(client.linkByName(name), "finding tun link");
  for (const auto& a : addresses) {
    TRY_WRAP(client.addAddress(link.Index, prefixIPNet(a)), "adding tun address");
  }
  for (const auto& r : routes) {
    // Routes go in only after all addresses, bound to this link's index with link scope.
    TRY_WRAP(client.addRoute(Route{link.Index, prefixIPNet(r), routeScopeLink}), "adding tun route");
  }
  return {};
}

Result<UniqueFd> kernelTUNCreator::Open(const std::string& name, int mtu, uint32_t uid,
                                        const std::vector<ip::Prefix>& addresses,
                                        const std::vector<ip::Prefix>& routes) {
  // Non-blocking and close-on-exec from the start; the descriptor handed back keeps these flags.
  const int raw = ::open(tunDevicePath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail(errorf("opening tun device: %w", Error::path("open", tunDevicePath, errno)));
  // From here on every way out closes the descriptor, and with it the
  // interface and everything configured on it.
  UniqueFd tun(raw);
  if (!tun.valid()) return fail(Error("creating tun file: invalid descriptor"));

  ifreq request;
  std::memset(&request, 0, sizeof request);
  // The name and its closing zero byte must fit the 16-byte field; a name
  // with a zero byte inside would name a different interface.
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) {
    // IFNAMSIZ is 16, so at most 15 name bytes fit; the zeroed request supplies the terminator, so
    // the copy below needs none.
    return fail(errorf("creating tun interface request: %w", Error::fromErrno(EINVAL)));
  }
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;

  if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) {
    return fail(errorf("creating tun interface: %w", Error::fromErrno(errno)));
  }
  // Comes after TUNSETIFF because the owner applies to the interface now attached to this
  // descriptor.
  if (::ioctl(tun.get(), TUNSETOWNER, static_cast<unsigned long>(uid)) != 0) {
    return fail(errorf("setting tun owner: %w", Error::fromErrno(errno)));
  }
  // The kernel writes the interface's name back into ifr_name, and configuration must use that
  // name rather than the requested one.
  const std::string actual(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  TRY(configureLink(actual, mtu));
  TRY(configureAddressesAndRoutes(actual, addresses, routes));
  return tun;
}

Status kernelTUNCreator::ReplaceRoutes(const std::string& name, const std::vector<ip::Prefix>& current,
                                       const std::vector<ip::Prefix>& desired) {
  kernelRouteConfigurer routes;
  return replaceRoutesWith(routes, name, current, desired);
}

}  // namespace tesk::netadmin
