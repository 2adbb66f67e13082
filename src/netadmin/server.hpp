// The privileged request server of tesknetd.
//
// Serves the daemon's sequenced-packet socket one connection at a time:
// establishes the peer's uid from the kernel, reads one request packet under
// a deadline, rejects foreign peers and malformed packets, decodes and
// validates the request and runs its operation handler. Every failure of a
// connection is logged and the next connection is accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/ip.hpp"
#include "base/log.hpp"
#include "netadmin/conn.hpp"
#include "netadmin/types.hpp"
#include "socket/listener.hpp"

namespace tesk::netadmin {

struct response;
struct responseFailure;

// DNS support settings; given only when DNS support is on.
struct DNSOptions {
  std::string InterfaceName;
  ip::AddrPort Resolver;
  std::string ResolvectlPath;
};

class Server;

// Builds the server with the kernel TUN creator and, when dns is given, the
// resolvectl configurator at dns->ResolvectlPath. The logger must outlive the
// server; it receives one WARN record per rejected request.
Result<std::unique_ptr<Server>> NewServer(uint32_t allowedUID, const std::string& interfaceName, int mtu,
                                          const std::vector<ip::Prefix>& allowList,
                                          const std::optional<DNSOptions>& dns, log::Logger& logger);

// The same with the two collaborators given.
Result<std::unique_ptr<Server>> newServerWithDNS(uint32_t allowedUID, const std::string& interfaceName, int mtu,
                                                 const std::vector<ip::Prefix>& allowList,
                                                 const std::optional<DNSOptions>& dns, log::Logger& logger,
                                                 std::unique_ptr<tunCreator> creator,
                                                 std::unique_ptr<dnsConfigurator> configurator);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and handles connections, one at a time, until ctx is cancelled
  // or accepting fails. Cancelling ctx closes the listener, which wakes a
  // pending accept; Serve then returns the context's error. The listener
  // must outlive the call.
  Error Serve(const Context& ctx, socket::Listener& listener);

 private:
  Server() = default;
  friend Result<std::unique_ptr<Server>> newServerWithDNS(uint32_t, const std::string&, int,
                                                          const std::vector<ip::Prefix>&,
                                                          const std::optional<DNSOptions>&, log::Logger&,
                                                          std::unique_ptr<tunCreator>,
                                                          std::unique_ptr<dnsConfigurator>);

  Status handle(const Context& ctx, packetConn& conn);

  // Operation handlers.
  Status openTUN(packetConn& conn, const TUNConfig& config);
  Status setTUN(packetConn& conn, const TUNConfig& config);
  Status openDNS(packetConn& conn);
  Status setDNS(const Context& ctx, packetConn& conn, const DNSConfig& config);
  Status resetDNS(const Context& ctx, packetConn& conn);

  // Set once an accepted connection proved to be a Unix sequenced-packet
  // socket; every later one of the same Serve comes from the same listener.
  bool connectionKindChecked = false;

  uint32_t allowedUID = 0;
  std::string interfaceName;
  int mtu = 0;
  std::vector<ip::Prefix> allowedPrefixes;
  log::Logger* logger = nullptr;
  std::unique_ptr<tunCreator> creator;
  std::unique_ptr<dnsConfigurator> dns;
  DNSEndpoint dnsEndpoint;
  TUNConfig activeTUN;
  bool hasActiveTUN = false;
};

// The uid of the process at the other end of a Unix-domain connection, as
// the kernel recorded it at connect.
Result<uint32_t> peerUID(const packetConn& conn);

// Sends one response packet, with file's descriptor attached when file is
// given. The caller keeps the file.
Status writeResponse(packetConn& conn, const UniqueFd* file, const response& resp);

// Sends the failed response with code and message (the write's own result
// ignored) and returns err: how every refusal of a request ends.
Status answer(packetConn& conn, const responseFailure& failure, Error err);

// A copy with fresh lists.
TUNConfig cloneTUNConfig(const TUNConfig& config);

}  // namespace tesk::netadmin
