// The five operation handlers of the request server.
#include <chrono>

#include "netadmin/prefix_policy.hpp"
#include "netadmin/protocol.hpp"
#include "netadmin/server.hpp"

namespace tesk::netadmin {

namespace {

using namespace std::chrono_literals;

// Every tool run for the resolver gets this long, counted from its start.
constexpr auto dnsToolTimeout = 5s;
// The DNS service interface always has the minimum IPv6 MTU.
constexpr int dnsLinkMTU = 1280;

// A context derived for one piece of work, cancelled on every way out.
class scopedTimeout {
 public:
  // The derived context and its cancel function come from one withTimeout call, and both are kept
  // for the lifetime of this object.
  scopedTimeout(const Context& parent, Clock::duration d) {
    auto [ctx, cancel] = Context::withTimeout(parent, d);
    ctx_.emplace(std::move(ctx));
    cancel_ = std::move(cancel);
  }
  // Cancelling in the destructor releases the derived context on every return path of a handler,
  // early error returns included.
  ~scopedTimeout() { cancel_(); }
  scopedTimeout(const scopedTimeout&) = delete;
  scopedTimeout& operator=(const scopedTimeout&) = delete;
  const Context& context() const { return *ctx_; }

 private:
  std::optional<Context> ctx_;
  CancelFunc cancel_;
};

// The resolver's address as a host prefix, without its zone.
ip::Prefix hostPrefix(const ip::Addr& addr) {
  // The zone is dropped before the width is taken, so the result is always a full-width host
  // prefix: /32 for an IPv4 resolver, /128 for an IPv6 one.
  ip::Addr a = addr.withoutZone();
  const int bits = a.bitLen();
  return ip::Prefix(std::move(a), bits);
}

}  // namespace

// The allow list is checked before anything is opened, so a refused request touches no interface.
// The opened file is handed to writeResponse together with the response.
Status Server::openTUN(packetConn& conn, const TUNConfig& config) {
  if (auto r = validateAllowedTUNConfig(config, allowedPrefixes); !r) {
    return answer(conn, failInvalidTUNConfig, std::move(r).error());
  }
  // Interface name, MTU and UID are the helper's own; only the addresses and routes come from the
  // request.
  auto file = creator->Open(interfaceName, mtu, allowedUID, config.Addresses, config.Routes);
  if (!file) {
    return answer(conn, failTUNUnavailable, errorf("netadmin: opening tun: %w", file.error()));
  }
  // Recorded before the send: a failed send still leaves this interface active.
  activeTUN = cloneTUNConfig(config);
  hasActiveTUN = true;

  response resp = successResponse();
  resp.InterfaceName = interfaceName;
  resp.MTU = mtu;
  resp.Addresses = prefixStrings(config.Addresses);
  resp.Routes = prefixStrings(config.Routes);
  return writeResponse(conn, &*file, resp);
}

Status Server::setTUN(packetConn& conn, const TUNConfig& config) {
  // Only the interface this server opened may be re-routed, and its address list must equal
  // exactly the one recorded by openTUN, because only the routes may change.
  if (!hasActiveTUN || config.Addresses != activeTUN.Addresses) {
    return answer(conn, failInvalidTUNState,
                  Error("netadmin: tun interface is not owned by this helper generation"));
  }
  if (auto r = validateAllowedTUNConfig(config, allowedPrefixes); !r) {
    return answer(conn, failInvalidTUNConfig, std::move(r).error());
  }
  // ReplaceRoutes gets both the recorded routes and the new ones. activeTUN is updated only after
  // it succeeds, so after a failure it still holds the previous routes.
  if (auto r = creator->ReplaceRoutes(interfaceName, activeTUN.Routes, config.Routes); !r) {
    return answer(conn, failTUNConfigFailed,
                  errorf("netadmin: replacing tun routes: %w", r.error()));
  }
  activeTUN = cloneTUNConfig(config);
  return writeResponse(conn, nullptr, successResponse());
}

Status Server::openDNS(packetConn& conn) {
  // Both a DNS configurator and a valid configured resolver are needed. The link gets only the
  // resolver's host address and no routes.
  if (!dns || !dnsEndpoint.Resolver.isValid()) {
    return answer(conn, failDNSUnavailable, Error("netadmin: dns support is not enabled"));
  }
  const std::vector<ip::Prefix> addresses{hostPrefix(dnsEndpoint.Resolver.addr())};
  auto file = creator->Open(dnsEndpoint.InterfaceName, dnsLinkMTU, allowedUID, addresses, {});
  if (!file) {
    return answer(conn, failDNSLinkUnavailable,
                  errorf("netadmin: opening dns link: %w", file.error()));
  }
  response resp = successResponse();
  resp.InterfaceName = dnsEndpoint.InterfaceName;
  resp.Resolver = dnsEndpoint.Resolver.toString();
  return writeResponse(conn, &*file, resp);
}

Status Server::setDNS(const Context& ctx, packetConn& conn, const DNSConfig& config) {
  // The endpoint must equal the helper's configured one, so a request naming any other interface
  // or resolver is refused before any tool runs.
  if (!dns || config.Endpoint != dnsEndpoint) {
    return answer(conn, failInvalidDNSConfig,
                  Error("netadmin: dns endpoint does not match helper configuration"));
  }
  // One timeout covers the whole Apply call, including every resolvectl command and any revert it
  // runs on failure.
  scopedTimeout work(ctx, dnsToolTimeout);
  if (auto r = dns->Apply(work.context(), config); !r) {
    return answer(conn, failDNSConfigFailed,
                  errorf("netadmin: configuring host dns: %w", r.error()));
  }
  return writeResponse(conn, nullptr, successResponse());
}

Status Server::resetDNS(const Context& ctx, packetConn& conn) {
  if (!dns) {
    return answer(conn, failDNSUnavailable, Error("netadmin: dns support is not enabled"));
  }
  scopedTimeout work(ctx, dnsToolTimeout);
  // The configured endpoint is used here, because a reset_dns request carries no endpoint fields.
  if (auto r = dns->Reset(work.context(), dnsEndpoint); !r) {
    return answer(conn, failDNSResetFailed,
                  errorf("netadmin: resetting host dns: %w", r.error()));
  }
  return writeResponse(conn, nullptr, successResponse());
}

}  // namespace tesk::netadmin
