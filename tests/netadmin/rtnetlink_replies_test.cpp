// Reading rtnetlink replies: sequence and port checks, acknowledgements,
// extended acknowledgement messages, and hostile lengths.
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netadmin/rtnetlink.hpp"

namespace tesk::netadmin {
namespace {

// The sequence number and port that read tells the reader to expect; messages built with other
// values test skipping and refusal.
constexpr uint32_t seq = 41;
constexpr uint32_t port = 1234;

// Builds datagrams of netlink messages; the buffer leaves slack after them.
class datagram {
 public:
  // Starts a message at the current end of the buffer; the caller adds any payload and then calls
  // end.
  nlmsghdr* begin(uint16_t type, uint32_t s = seq, uint32_t p = port, uint16_t flags = 0) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_seq = s;
    nlh->nlmsg_pid = p;
    nlh->nlmsg_flags = flags;
    return nlh;
  }
  // Must come after the last put, since every put grows nlmsg_len. MNL_ALIGN rounds up to 4 bytes
  // so the next message starts aligned.
  void end(nlmsghdr* nlh) { used_ += MNL_ALIGN(nlh->nlmsg_len); }
  // An acknowledgement carrying -err (0: success).
  nlmsghdr* ack(int err, uint32_t s = seq, uint16_t flags = 0) {
    nlmsghdr* nlh = begin(NLMSG_ERROR, s, port, flags);
    auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    e->error = -err;
    e->msg.nlmsg_len = sizeof(nlmsghdr);
    e->msg.nlmsg_seq = s;
    return nlh;
  }
  // Only the used bytes are exposed; the slack behind them keeps a message that claims extra
  // length inside the allocation.
  std::span<const uint8_t> bytes() const { return {buf_.data(), used_}; }
  // Adds zero bytes that belong to no message, which is how trailing junk is made.
  void extend(size_t n) { used_ += n; }

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(16384);
  size_t used_ = 0;
};

// Records the type of each message the reader hands to the handler. The result is true once the
// acknowledgement for seq has been read.
Result<bool> read(const datagram& d, std::vector<uint16_t>* seen = nullptr) {
  return readReplyDatagram(d.bytes(), seq, port, [&](const nlmsghdr& m) -> Status {
    if (seen) seen->push_back(m.nlmsg_type);
    return {};
  });
}

TEST(RtnetlinkReplies, AcknowledgementEndsTheRequestAfterItsReplies) {
  datagram d;
  // A stale error acknowledgement neither fails the read nor ends it.
  d.end(d.ack(EEXIST, seq - 1));                 // a stale answer: skipped
  d.end(d.begin(RTM_NEWLINK, seq - 1));          // stale too
  d.end(d.begin(RTM_NEWLINK));
  d.end(d.ack(0));
  std::vector<uint16_t> seen;
  auto r = read(d, &seen);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  // Neither the stale message nor the acknowledgement reaches the handler.
  EXPECT_EQ(seen, std::vector<uint16_t>{RTM_NEWLINK});

  datagram partial;
  partial.end(partial.begin(RTM_NEWLINK));
  r = read(partial);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);  // the acknowledgement is still to come
}

TEST(RtnetlinkReplies, KernelErrorsKeepTheirErrno) {
  datagram d;
  d.end(d.ack(EEXIST));
  auto r = read(d);
  ASSERT_FALSE(r.has_value());
  // The message is the plain errno text, with nothing added.
  EXPECT_EQ(r.error().message(), "file exists");
  EXPECT_TRUE(r.error().hasErrno(EEXIST));
}

TEST(RtnetlinkReplies, ExtendedAcknowledgementMessages) {
  // Capped: the attributes follow the error header directly.
  datagram capped;
  nlmsghdr* a = capped.ack(EBUSY, seq, NLM_F_CAPPED | NLM_F_ACK_TLVS);
  mnl_attr_put_strz(a, NLMSGERR_ATTR_MSG, "device busy here");
  capped.end(a);
  auto r = read(capped);
  ASSERT_FALSE(r.has_value());
  // Form: errno text, then the kernel's text in parentheses.
  EXPECT_EQ(r.error().message(), "device or resource busy (device busy here)");
  EXPECT_TRUE(r.error().hasErrno(EBUSY));

  // Not capped: a copy of the request's payload comes first.
  datagram full;
  nlmsghdr* b = full.ack(ENODEV, seq, NLM_F_ACK_TLVS);
  auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(b));
  // The request copy claims 8 payload bytes, and 8 filler bytes follow, so the reader must skip
  // them to find the attributes.
  e->msg.nlmsg_len = sizeof(nlmsghdr) + 8;
  std::memset(mnl_nlmsg_put_extra_header(b, 8), 0xab, 8);
  mnl_attr_put_strz(b, NLMSGERR_ATTR_MSG, "no such link");
  full.end(b);
  r = read(full);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such device (no such link)");

  // A request copy claimed longer than the message: the text is dropped,
  // the error stays.
  datagram lying;
  nlmsghdr* c = lying.ack(ENODEV, seq, NLM_F_ACK_TLVS);
  // 0xffffff00 runs far past the message, so the attributes cannot be located.
  static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(c))->msg.nlmsg_len = 0xffffff00;
  mnl_attr_put_strz(c, NLMSGERR_ATTR_MSG, "unseen");
  lying.end(c);
  r = read(lying);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such device");
}

TEST(RtnetlinkReplies, RefusesMalformedDatagrams) {
  struct Case {
    const char* what;
    datagram d;
  };
  std::vector<Case> cases(6);
  cases[0].what = "reply for another port";
  cases[0].d.end(cases[0].d.begin(RTM_NEWLINK, seq, port + 1));
  cases[1].what = "short acknowledgement";
  {
    // Only 4 payload bytes, fewer than an nlmsgerr needs.
    nlmsghdr* n = cases[1].d.begin(NLMSG_ERROR);
    mnl_nlmsg_put_extra_header(n, 4);
    cases[1].d.end(n);
  }
  cases[2].what = "positive error";
  cases[2].d.end(cases[2].d.ack(-5));
  cases[3].what = "error beyond errno range";
  // ack stores -5000, which lies outside the errno range.
  cases[3].d.end(cases[3].d.ack(5000));
  cases[4].what = "message longer than the datagram";
  {
    nlmsghdr* n = cases[4].d.begin(RTM_NEWLINK);
    cases[4].d.end(n);
    // Set after end, so used_ covers only the header while the message claims 200 bytes.
    n->nlmsg_len = 200;
  }
  cases[5].what = "trailing bytes";
  cases[5].d.end(cases[5].d.begin(RTM_NEWLINK));
  cases[5].d.extend(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read(c.d);
    ASSERT_FALSE(r.has_value());
    // Every malformed case is reported as EPROTO.
    EXPECT_TRUE(r.error().hasErrno(EPROTO)) << r.error().message();
  }
}

TEST(RtnetlinkReplies, HandlerErrorsStopReading) {
  datagram d;
  d.end(d.begin(RTM_NEWLINK));
  d.end(d.ack(0));
  // The handler's error comes back unwrapped, and reading stops before the acknowledgement is
  // used.
  auto r = readReplyDatagram(d.bytes(), seq, port, [](const nlmsghdr&) -> Status { return fail(Error("stop")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stop");
}

TEST(RtnetlinkReplies, ParsesLinkMessages) {
  datagram d;
  nlmsghdr* n = d.begin(RTM_NEWLINK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(n, sizeof(ifinfomsg)));
  ifi->ifi_index = 9;
  mnl_attr_put_strz(n, IFLA_IFNAME, "tesk0");
  nlattr* info = mnl_attr_nest_start(n, IFLA_LINKINFO);
  // The parser must take the kind from the attribute length, because there is no terminator byte.
  mnl_attr_put(n, IFLA_INFO_KIND, 3, "tun");  // no closing zero byte
  mnl_attr_nest_end(n, info);
  auto link = parseLinkMessage(*n);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(link->Index, 9);
  EXPECT_EQ(link->Name, "tesk0");
  EXPECT_EQ(link->Kind, "tun");

  // An attribute running past the end of its nest, or of the message.
  auto* kind = static_cast<nlattr*>(mnl_attr_get_payload(info));
  // Runs past both the nest and the message end.
  kind->nla_len = 40;
  auto bad = parseLinkMessage(*n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().hasErrno(EPROTO));
  // The kind's length of 4 + 3 is restored, and the nest now claims far more than the message
  // holds.
  kind->nla_len = 7;
  info->nla_len = 400;
  bad = parseLinkMessage(*n);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().hasErrno(EPROTO));

  datagram shortOne;
  nlmsghdr* s = shortOne.begin(RTM_NEWLINK);
  // 4 payload bytes are too short for an ifinfomsg.
  mnl_nlmsg_put_extra_header(s, 4);
  EXPECT_FALSE(parseLinkMessage(*s).has_value());
}

}  // namespace
}  // namespace tesk::netadmin
