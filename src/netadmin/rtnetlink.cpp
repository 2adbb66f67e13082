/*
 * Implements a blocking rtnetlink client over libmnl together with the reply-parsing helpers it
 * uses. Each request method validates its arguments, opens the socket lazily through connect,
 * builds one message in sendBuf_ with beginRequest, and hands it to roundTrip, which sends it and
 * passes each received datagram to readReplyDatagram until the acknowledgement arrives. Attribute
 * regions are checked with attributesFill before libmnl walks them, and parseAck turns the
 * kernel's error code and extended-ack text into an Error. The sequence counter and both buffers
 * are shared by all requests of one client, so requests on one client must not overlap.
 */
#include "netadmin/rtnetlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

namespace tesk::netadmin {

namespace {

// Large enough for any single reply (the kernel's recommendation for
// netlink receive buffers); requests are far smaller.
constexpr size_t recvBufferSize = 32 * 1024;
constexpr size_t sendBufferSize = 8 * 1024;

// EPROTO marks replies the kernel should not have sent; EINVAL below marks requests refused before
// anything is sent.
Error malformed(std::string_view what) {
  return Error(std::string("rtnetlink: malformed reply: ").append(what)).withErrno(EPROTO);
}

Error invalidRequest(std::string_view what) {
  return Error(std::string("rtnetlink: invalid request: ").append(what)).withErrno(EINVAL);
}

// The text of a string attribute up to its first zero byte, never beyond
// the attribute's payload.
std::string attrString(const nlattr* a) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
  return std::string(p, ::strnlen(p, mnl_attr_get_payload_len(a)));
}

// Keeps the NLMSGERR_ATTR_MSG text only when it validates as a string and ignores every other
// attribute, always returning OK so parsing continues.
int extAckAttr(const nlattr* a, void* data) {
  if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && mnl_attr_validate(a, MNL_TYPE_STRING) >= 0) {
    *static_cast<std::string*>(data) = attrString(a);
  }
  return MNL_CB_OK;
}

// Turns an NLMSG_ERROR message into success (an acknowledgement) or the
// kernel's error, with its extended acknowledgement text when present.
Status parseAck(const nlmsghdr& nlh) {
  const size_t len = mnl_nlmsg_get_payload_len(&nlh);
  // The error header must fit whole; memcpy then reads it without relying on the payload's
  // alignment.
  if (len < sizeof(nlmsgerr)) return fail(malformed("short acknowledgement"));
  nlmsgerr err;
  std::memcpy(&err, mnl_nlmsg_get_payload(&nlh), sizeof err);
  if (err.error == 0) return {};
  // Zero is an acknowledgement; a positive value or one below -4095 cannot be a negated errno.
  if (err.error > 0 || err.error < -4095) return fail(malformed("acknowledgement error out of range"));
  const int code = -err.error;

  std::string detail;
  if (nlh.nlmsg_flags & NLM_F_ACK_TLVS) {
    // The attributes follow the error header and, unless the kernel capped
    // the acknowledgement, a copy of the request's payload.
    size_t offset = sizeof(nlmsgerr);
    bool usable = true;
    if (!(nlh.nlmsg_flags & NLM_F_CAPPED)) {
      // err.msg is the echoed request header and its length covers the echoed payload too, so for
      // a 36-byte request the attributes start 36 - 16 = 20 bytes after the nlmsgerr.
      usable = err.msg.nlmsg_len >= sizeof(nlmsghdr);
      if (usable) offset += err.msg.nlmsg_len - sizeof(nlmsghdr);
    }
    // Attributes are read only when the aligned offset still lies inside the payload; a parse
    // failure just leaves detail empty and the bare errno is reported.
    if (usable && MNL_ALIGN(offset) <= len) (void)mnl_attr_parse(&nlh, static_cast<unsigned>(offset), extAckAttr, &detail);
  }
  Error e = Error::fromErrno(code);
  if (detail.empty()) return fail(std::move(e));
  // For example EEXIST with the kernel text "route exists" becomes the errno message followed by "
  // (route exists)", still carrying EEXIST.
  return fail(Error(e.message() + " (" + detail + ")").withErrno(code));
}

// Family and prefix length of a network form; the mask must be a run of
// set bits followed by clear bits.
struct NetFields {
  uint8_t family = 0;
  uint8_t length = 0;
};

Result<NetFields> netFields(const IPNet& n) {
  // Address and mask must have the same width of 4 or 16 bytes; anything else, including the empty
  // invalid form, is refused.
  if ((n.IP.size() != 4 && n.IP.size() != 16) || n.Mask.size() != n.IP.size()) {
    return fail(invalidRequest("network is neither ipv4 nor ipv6"));
  }
  NetFields f;
  f.family = n.IP.size() == 4 ? AF_INET : AF_INET6;
  bool ended = false;
  // Counts set bits until the first clear one and refuses any set bit after it: mask ff ff f0 00
  // gives length 20, while ff 0f fails at the low nibble of the second byte.
  for (uint8_t b : n.Mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (b >> bit) & 1;
      if (set && ended) return fail(invalidRequest("mask is not contiguous"));
      if (set) {
        ++f.length;
      } else {
        ended = true;
      }
    }
  }
  return f;
}

// libmnl stops quietly at the first attribute that overruns its region;
// this says whether the attributes fill the region exactly (up to the final
// alignment padding).
bool attributesFill(const void* start, size_t size) {
  const auto* p = static_cast<const uint8_t*>(start);
  const uint8_t* const end = p + size;
  // The loop stops once fewer bytes than an attribute header remain; any such 1 to 3 trailing
  // bytes leave p short of end, so the region is reported as not filled.
  while (static_cast<size_t>(end - p) >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > static_cast<size_t>(end - p)) return false;
    // Stepping by the aligned length but never past end lets the last attribute omit its padding:
    // a 6-byte region holding one 6-byte attribute steps 6, not 8, and counts as filled, while a
    // 10-byte region with that attribute leaves 2 bytes over and fails.
    p += std::min<size_t>(MNL_ALIGN(a.nla_len), static_cast<size_t>(end - p));
  }
  return p == end;
}

int linkInfoAttr(const nlattr* a, void* data) {
  // Only the kind is taken from IFLA_LINKINFO; a kind that fails string validation fails the whole
  // nested parse.
  if (mnl_attr_get_type(a) == IFLA_INFO_KIND) {
    if (mnl_attr_validate(a, MNL_TYPE_STRING) < 0) return MNL_CB_ERROR;
    static_cast<Link*>(data)->Kind = attrString(a);
  }
  return MNL_CB_OK;
}

int linkAttr(const nlattr* a, void* data) {
  auto* link = static_cast<Link*>(data);
  switch (mnl_attr_get_type(a)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(a, MNL_TYPE_STRING) < 0) return MNL_CB_ERROR;
      link->Name = attrString(a);
      break;
    case IFLA_LINKINFO:
      if (mnl_attr_validate(a, MNL_TYPE_NESTED) < 0) return MNL_CB_ERROR;
      // The nested region is checked first because mnl_attr_parse_nested would stop quietly at a
      // bad attribute and leave Kind unset.
      if (!attributesFill(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a))) return MNL_CB_ERROR;
      if (mnl_attr_parse_nested(a, linkInfoAttr, link) < 0) return MNL_CB_ERROR;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

}  // namespace

Result<bool> readReplyDatagram(std::span<const uint8_t> datagram, uint32_t seq, uint32_t portId,
                               const rtnetlinkReplyHandler& onReply) {
  // Clamping to the receive buffer size also keeps the int cast in range; a larger datagram is
  // refused rather than read in part.
  int left = static_cast<int>(std::min<size_t>(datagram.size(), recvBufferSize));
  if (static_cast<size_t>(left) != datagram.size()) return fail(malformed("datagram too large"));
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  // mnl_nlmsg_ok rejects a message whose length runs past what is left, so the loop ends there
  // with left still positive.
  for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
    // A leftover answer to an earlier request that was abandoned.
    if (nlh->nlmsg_seq != seq) continue;
    // Tested only after the sequence matches: a message with this request's number but another
    // port id is an error, not a leftover.
    if (nlh->nlmsg_pid != portId) return fail(malformed("reply for another port id"));
    switch (nlh->nlmsg_type) {
      case NLMSG_NOOP:
        break;
      case NLMSG_ERROR:
        // The acknowledgement ends the request whether it reports success or an error, and TRY
        // returns that error.
        TRY(parseAck(*nlh));
        return true;
      case NLMSG_DONE:
        return true;
      case NLMSG_OVERRUN:
        return fail(malformed("overrun"));
      default:
        // Data messages go to the handler, or are ignored when there is none; a handler error ends
        // reading and is returned.
        if (onReply) TRY(onReply(*nlh));
        break;
    }
  }
  // Only the final message's alignment padding may be missing.
  if (left > 0) return fail(malformed("truncated message"));
  return false;
}

Result<Link> parseLinkMessage(const nlmsghdr& message) {
  if (mnl_nlmsg_get_payload_len(&message) < sizeof(ifinfomsg)) return fail(malformed("short link message"));
  ifinfomsg info;
  std::memcpy(&info, mnl_nlmsg_get_payload(&message), sizeof info);
  Link link;
  link.Index = info.ifi_index;
  // Attributes start at the aligned end of ifinfomsg; the min keeps the remaining length from
  // wrapping below zero when the payload is shorter than that aligned size.
  const size_t attrOffset = MNL_ALIGN(sizeof(ifinfomsg));
  if (!attributesFill(static_cast<const uint8_t*>(mnl_nlmsg_get_payload(&message)) + attrOffset,
                      mnl_nlmsg_get_payload_len(&message) - std::min(attrOffset, mnl_nlmsg_get_payload_len(&message)))) {
    return fail(malformed("link attributes"));
  }
  // A malformed name or link info rejected by linkAttr makes the whole message malformed.
  if (mnl_attr_parse(&message, sizeof(ifinfomsg), linkAttr, &link) < 0) return fail(malformed("link attributes"));
  return link;
}

void rtnetlinkClient::SocketCloser::operator()(mnl_socket* s) const noexcept { (void)mnl_socket_close(s); }

rtnetlinkClient::rtnetlinkClient() = default;
rtnetlinkClient::~rtnetlinkClient() = default;

Status rtnetlinkClient::connect() {
  // An open socket is reused, so the namespace of the first request's thread stays the client's
  // namespace.
  if (socket_) return {};
  std::unique_ptr<mnl_socket, SocketCloser> s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!s) return fail(Error::syscall("rtnetlink socket", errno));
  const int fd = mnl_socket_get_fd(s.get());
  const int one = 1;
  // Both are refinements: kernel messages in errors, and acknowledgements
  // without a copy of the request. Older kernels lack them.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // MNL_SOCKET_AUTOPID lets the kernel pick the port id, which is read back below and used to
  // match replies.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(Error::syscall("rtnetlink bind", errno));
  // A socket connected to the kernel refuses unicasts from other sockets.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return fail(Error::syscall("rtnetlink connect", errno));
  }
  portId_ = mnl_socket_get_portid(s.get());
  // The buffers are allocated only once the socket exists, so a client that never connects
  // allocates nothing.
  sendBuf_.assign(sendBufferSize, 0);
  // Slack for the alignment padding libmnl may look at past the last message.
  recvBuf_.assign(recvBufferSize + NLMSG_ALIGNTO, 0);
  socket_ = std::move(s);
  return {};
}

nlmsghdr* rtnetlinkClient::beginRequest(uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(sendBuf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  // Pre-increment makes the first request's sequence number 1 and gives each request its own
  // number, which is how leftover answers to abandoned requests are skipped.
  nlh->nlmsg_seq = ++seq_;
  return nlh;
}

Status rtnetlinkClient::roundTrip(nlmsghdr* request, const rtnetlinkReplyHandler& onReply) {
  const int fd = mnl_socket_get_fd(socket_.get());
  const uint32_t seq = request->nlmsg_seq;
  for (;;) {
    // send is retried only when interrupted; a netlink message goes out whole, so a short count is
    // treated as a failure.
    const ssize_t n = ::send(fd, request, request->nlmsg_len, 0);
    if (n >= 0) {
      if (static_cast<size_t>(n) != request->nlmsg_len) return fail(Error("rtnetlink send: short write").withErrno(EIO));
      break;
    }
    if (errno != EINTR) return fail(Error::syscall("rtnetlink send", errno));
  }

  for (;;) {
    sockaddr_nl from{};
    // The iovec covers only recvBufferSize bytes; the NLMSG_ALIGNTO bytes past it stay as the
    // padding room readReplyDatagram requires.
    iovec iov{recvBuf_.data(), recvBufferSize};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::syscall("rtnetlink receive", errno));
    }
    // MSG_TRUNC means the datagram exceeded the buffer and its tail is lost, so the answer cannot
    // be read reliably.
    if (msg.msg_flags & MSG_TRUNC) return fail(Error("rtnetlink receive: reply truncated").withErrno(EMSGSIZE));
    // Datagrams from any sender other than the kernel, port id 0, are dropped and the wait
    // continues.
    if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;

    const bool done = TRY(readReplyDatagram(std::span(recvBuf_.data(), static_cast<size_t>(n)), seq, portId_, onReply));
    if (done) return {};
  }
}

Result<Link> rtnetlinkClient::linkByName(std::string_view name) {
  // IFNAMSIZ counts the terminator, so a 16-byte name is refused; an embedded zero byte would cut
  // the name short when it is sent as a C string.
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return fail(invalidRequest("link name cannot be stored"));
  }
  TRY(connect());
  nlmsghdr* nlh = beginRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  const std::string zname(name);
  mnl_attr_put_strz(nlh, IFLA_IFNAME, zname.c_str());

  Link link;
  bool found = false;
  TRY(roundTrip(nlh, [&](const nlmsghdr& reply) -> Status {
    // Only RTM_NEWLINK messages are parsed; if several arrive, the last one is kept.
    if (reply.nlmsg_type != RTM_NEWLINK) return {};
    link = TRY(parseLinkMessage(reply));
    found = true;
    return {};
  }));
  // An acknowledgement with no link message before it counts as a malformed reply.
  if (!found) return fail(malformed("no link in reply"));
  return link;
}

Status rtnetlinkClient::setMTU(int index, uint32_t mtu) {
  TRY(connect());
  nlmsghdr* nlh = beginRequest(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return roundTrip(nlh);
}

Status rtnetlinkClient::setUp(int index) {
  TRY(connect());
  nlmsghdr* nlh = beginRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  // ifi_change limits the update to IFF_UP, so the link's other flags stay as they are.
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  return roundTrip(nlh);
}

Status rtnetlinkClient::addAddress(int index, const IPNet& address) {
  // Validation runs before connect, so a bad network or index never opens the socket.
  const NetFields f = TRY(netFields(address));
  if (index <= 0) return fail(invalidRequest("interface index is not positive"));
  TRY(connect());
  nlmsghdr* nlh = beginRequest(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = f.family;
  ifa->ifa_prefixlen = f.length;
  ifa->ifa_flags = 0;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<uint32_t>(index);
  const auto size = static_cast<uint16_t>(address.IP.size());
  mnl_attr_put(nlh, IFA_LOCAL, size, address.IP.data());
  // IFA_ADDRESS carries the same bytes as IFA_LOCAL, so the address has no separate peer.
  mnl_attr_put(nlh, IFA_ADDRESS, size, address.IP.data());
  return roundTrip(nlh);
}

Status rtnetlinkClient::routeRequest(const Route& route, bool add) {
  const NetFields f = TRY(netFields(route.Dst));
  if (route.LinkIndex <= 0) return fail(invalidRequest("interface index is not positive"));
  TRY(connect());
  // A delete drops NLM_F_EXCL and NLM_F_CREATE; with NLM_F_EXCL, adding a route that already
  // exists fails with EEXIST instead of replacing it.
  nlmsghdr* nlh = add ? beginRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE)
                      : beginRequest(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = f.family;
  rtm->rtm_dst_len = f.length;
  rtm->rtm_src_len = 0;
  rtm->rtm_tos = 0;
  rtm->rtm_table = RT_TABLE_MAIN;
  // Protocol and type are set only for an add; a delete leaves both zero.
  rtm->rtm_protocol = add ? RTPROT_BOOT : 0;
  rtm->rtm_scope = route.Scope;
  rtm->rtm_type = add ? RTN_UNICAST : 0;
  rtm->rtm_flags = 0;
  mnl_attr_put(nlh, RTA_DST, static_cast<uint16_t>(route.Dst.IP.size()), route.Dst.IP.data());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.LinkIndex));
  return roundTrip(nlh);
}

Status rtnetlinkClient::addRoute(const Route& route) { return routeRequest(route, true); }

Status rtnetlinkClient::deleteRoute(const Route& route) { return routeRequest(route, false); }

}  // namespace tesk::netadmin
