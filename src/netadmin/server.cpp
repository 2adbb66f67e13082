/*
 * Builds and runs the privileged side of the helper protocol. NewServer and newServerWithDNS check
 * the configuration once and store it in a Server; Serve then accepts connections one at a time on
 * a unixpacket listener and passes each to handle. handle authenticates the peer by its kernel
 * credentials, reads one request packet, checks its framing and contents, and dispatches to the
 * TUN or DNS operation. Refusals still send a failure response before the error goes back to
 * Serve, which logs it, closes the connection and accepts the next.
 */
#include "netadmin/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "netadmin/descriptors.hpp"
#include "netadmin/dns_validation.hpp"
#include "netadmin/framing.hpp"
#include "netadmin/prefix_policy.hpp"
#include "netadmin/protocol.hpp"
#include "netadmin/resolvectl.hpp"
#include "netadmin/tun.hpp"

namespace tesk::netadmin {

namespace {

using namespace std::chrono_literals;

// A permitted peer gets five seconds for its exchange; a peer with another uid gets 250 ms, which
// limits how long it holds up the accept loop, since that loop serves one connection at a time.
constexpr auto exchangeTimeout = 5s;
constexpr auto foreignPeerTimeout = 250ms;
// One byte more than the largest body tells an oversize packet from a full one.
constexpr size_t requestBodyBuffer = maxMessageSize + 1;
// Room for one descriptor: enough to see that a peer sent any.
constexpr size_t requestControlBuffer = descriptorControlSize;

// The lower bound is the IPv6 minimum link MTU.
constexpr int minMTU = 1280;
constexpr int maxMTU = 9000;

// Closes whatever descriptors a refused packet brought along.
void closeReceivedDescriptors(const receivedPacket& p) {
  // A packet without control data brought no descriptors, so nothing is parsed.
  if (p.control.empty()) return;
  auto fds = parseDescriptors(p.control);
  closeDescriptors(fds);
}

Result<int> socketOption(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return fail(Error::syscall("getsockopt", errno));
  return value;
}

// The kernel's view of an accepted connection: a Unix-domain socket of the
// sequenced-packet type, whatever the listener reports about itself.
bool isUnixPacketConnection(int fd) {
  // A failing getsockopt for either option counts as not matching.
  auto domain = socketOption(fd, SO_DOMAIN);
  auto type = socketOption(fd, SO_TYPE);
  return domain && type && *domain == AF_UNIX && *type == SOCK_SEQPACKET;
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(uint32_t allowedUID, const std::string& interfaceName, int mtu,
                                          const std::vector<ip::Prefix>& allowList,
                                          const std::optional<DNSOptions>& dns, log::Logger& logger) {
  std::unique_ptr<dnsConfigurator> configurator;
  // A resolvectl configurator is built only when DNS options are given; if the binary is not
  // accepted, server creation fails.
  if (dns) configurator = TRY(newResolvectlConfigurator(dns->ResolvectlPath));
  return newServerWithDNS(allowedUID, interfaceName, mtu, allowList, dns, logger,
                          std::make_unique<kernelTUNCreator>(), std::move(configurator));
}

Result<std::unique_ptr<Server>> newServerWithDNS(uint32_t allowedUID, const std::string& interfaceName, int mtu,
                                                 const std::vector<ip::Prefix>& allowList,
                                                 const std::optional<DNSOptions>& dns, log::Logger& logger,
                                                 std::unique_ptr<tunCreator> creator,
                                                 std::unique_ptr<dnsConfigurator> configurator) {
  if (!creator) return fail(Error("netadmin: tun creator is required"));
  if (!validInterfaceName(interfaceName)) return fail(Error("netadmin: interface name is invalid"));
  if (mtu < minMTU || mtu > maxMTU) return fail(Error("netadmin: mtu is outside the allowed range"));
  auto allowed = TRY(normalizeAllowedPrefixes(allowList));

  DNSEndpoint endpoint;
  if (dns) {
    if (!configurator) return fail(Error("netadmin: dns configurator is required"));
    // The resolver is reparsed from its own text form and must come back equal, so a value the
    // text form does not reproduce is refused.
    auto parsed = parseDNSEndpoint(dns->InterfaceName, dns->Resolver.toString());
    if (!parsed || parsed->Resolver != dns->Resolver) return fail(Error("netadmin: dns endpoint is invalid"));
    if (parsed->InterfaceName == interfaceName) {
      return fail(Error("netadmin: dns and data interfaces must be different"));
    }
    for (const auto& p : allowed) {
      if (p.contains(parsed->Resolver.addr())) return fail(Error("netadmin: dns endpoint overlaps an overlay pool"));
    }
    endpoint = std::move(*parsed);
  } else if (configurator) {
    return fail(Error("netadmin: dns options are required"));
  }

  std::unique_ptr<Server> s(new Server());
  s->allowedUID = allowedUID;
  s->interfaceName = interfaceName;
  s->mtu = mtu;
  s->allowedPrefixes = std::move(allowed);
  s->logger = &logger;
  s->creator = std::move(creator);
  s->dns = std::move(configurator);
  s->dnsEndpoint = std::move(endpoint);
  return s;
}

Error Server::Serve(const Context& ctx, socket::Listener& listener) {
  if (listener.LocalAddr().network != "unixpacket") return Error("netadmin: unixpacket listener is required");
  // Closing the listener wakes a pending Accept; the listener makes that safe
  // against the accepting thread and against the daemon's own close.
  AfterFuncHandle hook = ctx.afterFunc([&listener] { (void)listener.Close(); });
  // Reset so that the first connection of each Serve call is checked with isUnixPacketConnection;
  // later connections in the same call skip the check.
  connectionKindChecked = false;

  for (;;) {
    auto fd = listener.Accept();
    if (!fd) {
      if (auto e = ctx.err()) return std::move(*e);
      return errorf("netadmin: accepting helper connection: %w", fd.error());
    }
    packetConn conn(std::move(*fd));
    // A rejected request is only logged and the loop continues; only an Accept failure ends Serve.
    if (auto r = handle(ctx, conn); !r) logger->warn("tesknetd request rejected", {{"error", r.error()}});
    if (auto r = conn.close(); !r) logger->debug("closing tesknetd connection failed", {{"error", r.error()}});
  }
}

Status Server::handle(const Context& ctx, packetConn& conn) {
  if (!connectionKindChecked) {
    if (!isUnixPacketConnection(conn.fd())) return fail(Error("netadmin: accepted connection is not unix"));
    connectionKindChecked = true;
  }
  // The deadline is set before credentials and the packet are read, so a stalled peer cannot hold
  // the loop past it.
  conn.setDeadline(Clock::now() + exchangeTimeout);
  const uint32_t uid = TRY(peerUID(conn));
  const bool allowed = uid == allowedUID;
  // A peer with another uid still gets one short read, so any descriptors it sent are closed and
  // it receives a forbidden answer.
  if (!allowed) conn.setDeadline(Clock::now() + foreignPeerTimeout);

  // The body buffer is one byte larger than maxMessageSize, so a body of maxMessageSize + 1 bytes
  // reveals an oversize request.
  auto packet = conn.receive(requestBodyBuffer, requestControlBuffer);
  if (!packet) return fail(errorf("netadmin: reading request: %w", packet.error()));

  if (!allowed) {
    closeReceivedDescriptors(*packet);
    return answer(conn, failForbidden, errorf("netadmin: peer uid %d is not authorized", uid));
  }
  // A request must carry no descriptors and arrive untruncated; any control data or truncation
  // flag refuses the packet and closes what it brought.
  if (!packet->control.empty() || (packet->flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      packet->body.size() > maxMessageSize) {
    closeReceivedDescriptors(*packet);
    return answer(conn, failInvalidFraming, Error("netadmin: invalid request framing"));
  }

  request req;
  if (auto r = decodeMessage(packet->body, req); !r) {
    return answer(conn, failInvalidRequest, std::move(r).error());
  }
  auto valid = validateRequest(req);
  if (!valid) return answer(conn, failUnsupportedRequest, std::move(valid).error());

  const std::string& op = valid->Operation;
  if (op == opOpenTUN) return openTUN(conn, valid->TUN);
  if (op == opSetTUNRoutes) return setTUN(conn, valid->TUN);
  if (op == opOpenDNS) return openDNS(conn);
  if (op == opSetDNS) return setDNS(ctx, conn, valid->DNS);
  if (op == opResetDNS) return resetDNS(ctx, conn);
  // validateRequest admits only the five operations above.
  return answer(conn, failUnsupportedRequest, errorf("%w: unsupported operation", Error::of(errProtocol)));
}

Result<uint32_t> peerUID(const packetConn& conn) {
  // An invalid connection is reported as EBADF without calling getsockopt.
  if (!conn.valid()) return fail(errorf("netadmin: accessing peer socket: %w", Error::fromErrno(EBADF)));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(errorf("netadmin: reading peer credentials: %w", Error::syscall("getsockopt", errno)));
  }
  // A shorter option length means the kernel returned no complete ucred.
  if (len != sizeof cred) return fail(Error("netadmin: kernel returned no peer credentials"));
  return static_cast<uint32_t>(cred.uid);
}

Status writeResponse(packetConn& conn, const UniqueFd* file, const response& resp) {
  auto body = TRY(encodeMessage(resp));
  // -1 sends the response without a descriptor.
  auto sent = conn.send(body, file != nullptr ? file->get() : -1);
  if (!sent) return fail(errorf("netadmin: writing response: %w", sent.error()));
  // A packet socket sends whole messages, so any count other than the body size is a protocol
  // error.
  if (*sent != body.size()) return fail(errorf("%w: incomplete response write", Error::of(errProtocol)));
  return {};
}

Status answer(packetConn& conn, const responseFailure& failure, Error err) {
  (void)writeResponse(conn, nullptr, failureResponse(failure));
  return fail(std::move(err));
}

// Copies both lists into a new TUNConfig and leaves the source unchanged.
TUNConfig cloneTUNConfig(const TUNConfig& config) { return TUNConfig{config.Addresses, config.Routes}; }

}  // namespace tesk::netadmin
