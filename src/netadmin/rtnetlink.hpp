// A small rtnetlink (NETLINK_ROUTE) client for links, addresses and routes.
//
// One client owns one netlink socket, opened on its first request in the
// network namespace the calling thread is in at that moment, and closed when
// the client is destroyed. Every request asks for an acknowledgement and
// waits for it; replies are accepted only from the kernel, for this socket's
// port id and the request's sequence number. A negative error in the
// acknowledgement becomes an Error carrying that errno (EEXIST, ENODEV,
// ESRCH, ...), with the kernel's extended acknowledgement message appended
// when it sent one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct nlmsghdr;
struct mnl_socket;

namespace tesk::netadmin {

// What a link lookup gives: the interface index (positive for an existing
// link), its name and its kind (IFLA_INFO_KIND, e.g. "tun"; empty when the
// link reports none, as the loopback does).
struct Link {
  int Index = 0;
  std::string Name;
  std::string Kind;
};

// The network form of an IP prefix: 4 or 16 address bytes in network order
// and a mask of the same width whose first bits are set. Empty for the
// invalid prefix.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
  bool operator==(const IPNet&) const = default;
};

inline constexpr uint8_t routeScopeLink = 253;  // RT_SCOPE_LINK

// A route request: output interface, destination and scope. Every other
// route attribute keeps the request's defaults.
struct Route {
  int LinkIndex = 0;
  IPNet Dst;
  uint8_t Scope = routeScopeLink;
};

// Handles a message answering the current request other than its
// acknowledgement.
using rtnetlinkReplyHandler = std::function<Status(const nlmsghdr&)>;

// Reads one received datagram for the request with sequence number seq sent
// from port portId. Messages of other sequence numbers (left over from an
// abandoned request) are skipped; the request's own acknowledgement or
// NLMSG_DONE ends it: true is returned, or the acknowledged error. False
// means the answer continues in a later datagram. The datagram must be
// aligned for nlmsghdr and followed by NLMSG_ALIGNTO readable bytes.
Result<bool> readReplyDatagram(std::span<const uint8_t> datagram, uint32_t seq, uint32_t portId,
                               const rtnetlinkReplyHandler& onReply);

// The link an RTM_NEWLINK message describes.
Result<Link> parseLinkMessage(const nlmsghdr& message);

class rtnetlinkClient {
 public:
  rtnetlinkClient();
  ~rtnetlinkClient();
  rtnetlinkClient(const rtnetlinkClient&) = delete;
  rtnetlinkClient& operator=(const rtnetlinkClient&) = delete;

  // RTM_GETLINK by IFLA_IFNAME.
  Result<Link> linkByName(std::string_view name);
  // RTM_SETLINK with IFLA_MTU.
  Status setMTU(int index, uint32_t mtu);
  // RTM_NEWLINK setting IFF_UP.
  Status setUp(int index);
  // RTM_NEWADDR (create, exclusive): a permanent address of the network's
  // prefix length, IFA_LOCAL = IFA_ADDRESS = the address bytes.
  Status addAddress(int index, const IPNet& address);
  // RTM_NEWROUTE (create, exclusive) in the main table, protocol boot,
  // unicast, the route's scope.
  Status addRoute(const Route& route);
  // RTM_DELROUTE in the main table with the route's scope.
  Status deleteRoute(const Route& route);

 private:
  struct SocketCloser {
    void operator()(mnl_socket* s) const noexcept;
  };
  Status connect();
  // Starts a request of this type and flags in the send buffer, with a fresh
  // sequence number.
  nlmsghdr* beginRequest(uint16_t type, uint16_t flags);
  // Sends the request and reads until its acknowledgement; onReply sees each
  // other message answering it.
  Status roundTrip(nlmsghdr* request, const rtnetlinkReplyHandler& onReply = {});
  Status routeRequest(const Route& route, bool add);

  std::unique_ptr<mnl_socket, SocketCloser> socket_;
  uint32_t portId_ = 0;
  uint32_t seq_ = 0;
  std::vector<uint8_t> sendBuf_;
  std::vector<uint8_t> recvBuf_;
};

}  // namespace tesk::netadmin
