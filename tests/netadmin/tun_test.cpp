// TUN creation and link set-up against the kernel, each case in its own
// network namespace.
#include "netadmin/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kernel_state.hpp"
#include "support/netns.hpp"

namespace tesk::netadmin {
namespace {

using tesk::testing::inNetworkNamespace;
namespace ks = kernelstate;

// The info_data.user check below compares against this number.
constexpr uint32_t ownerUid = 54321;  // no account: iproute2 prints the number

// Parses a prefix literal. value() throws on bad text, so only valid literals belong here.
ip::Prefix P(const char* text) { return ip::Prefix::parse(text).value(); }

bool linkExists(const std::string& name) { return ks::link(name).has_value(); }

// Scans the main-table routes of one family for an exact dst string. Host routes are listed
// without /32, so callers pass bare addresses.
bool hasRoute(const std::string& family, const std::string& dst) {
  for (const auto& r : ks::mainRoutes(family)) {
    if (r.value("dst", "") == dst) return true;
  }
  return false;
}

TEST(TunOpen, CreatesOwnedConfiguredInterface) {
  inNetworkNamespace([] {
    kernelTUNCreator creator;
    // Open takes the name, MTU, owner uid, host addresses and routes, and returns the TUN
    // descriptor.
    auto tun = creator.Open("tesk0", 1280, ownerUid, {P("100.64.0.1/32"), P("fd00::1/128")},
                            {P("100.64.0.2/32"), P("100.64.0.3/32"), P("fd00::2/128")});
    ASSERT_TRUE(tun.has_value()) << tun.error().message();

    const auto link = ks::link("tesk0");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->at("mtu"), 1280);
    EXPECT_TRUE(ks::hasFlag(*link, "UP"));
    const auto& info = link->at("linkinfo");
    EXPECT_EQ(info.at("info_kind"), "tun");
    EXPECT_EQ(info.at("info_data").at("type"), "tun");
    // Plain TUN: no packet-information header, no vnet header, one queue, and not persistent,
    // which is why the link disappears once the descriptor closes.
    EXPECT_EQ(info.at("info_data").at("pi"), false);
    EXPECT_EQ(info.at("info_data").at("vnet_hdr"), false);
    EXPECT_EQ(info.at("info_data").at("multi_queue"), false);
    EXPECT_EQ(info.at("info_data").at("persist"), false);
    EXPECT_EQ(info.at("info_data").at("user"), ownerUid);

    ifreq req{};
    // TUNGETIFF reads the name and flags back through the descriptor. Masking keeps only the mode
    // bits, so among them exactly IFF_TUN and IFF_NO_PI must be set.
    ASSERT_EQ(::ioctl(tun->get(), TUNGETIFF, &req), 0);
    EXPECT_STREQ(req.ifr_name, "tesk0");
    EXPECT_EQ(req.ifr_flags & (IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_PERSIST | IFF_MULTI_QUEUE | IFF_VNET_HDR),
              IFF_TUN | IFF_NO_PI);
    // Both O_NONBLOCK and close-on-exec are set on the descriptor.
    EXPECT_NE(::fcntl(tun->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(tun->get(), F_GETFD) & FD_CLOEXEC, 0);

    // Permanent host addresses: no lifetime.
    std::vector<std::string> addresses;
    for (const auto& a : link->at("addr_info")) {
      if (a.at("scope") != "global") continue;
      addresses.push_back(a.at("local").get<std::string>() + "/" + std::to_string(a.at("prefixlen").get<int>()));
      EXPECT_EQ(a.at("valid_life_time"), 4294967295u);
      EXPECT_FALSE(a.contains("dynamic"));
    }
    // Sorted so the check does not depend on the listing order.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"100.64.0.1/32", "fd00::1/128"}));

    // Link-scope boot routes in the main table.
    EXPECT_EQ(ks::routeDestinations("-4", "tesk0"), (std::vector<std::string>{"100.64.0.2", "100.64.0.3"}));
    // Each IPv4 route on tesk0 has protocol boot, link scope and unicast type.
    for (const auto& r : ks::mainRoutes("-4")) {
      if (r.value("dev", "") != "tesk0") continue;
      EXPECT_EQ(r.at("protocol"), "boot");
      EXPECT_EQ(r.at("scope"), "link");
      EXPECT_EQ(r.at("type"), "unicast");
    }
    EXPECT_EQ(ks::routeDestinations("-6", "tesk0"), (std::vector<std::string>{"fd00::2"}));

    // The descriptor is the interface's only one.
    tun->reset();
    EXPECT_TRUE(ks::eventually([] { return !linkExists("tesk0"); }));
    // The route went away with the link.
    EXPECT_FALSE(hasRoute("-4", "100.64.0.2"));
  });
}

// An empty address list and an empty route list are valid, and MTU 9000 still brings the link up.
TEST(TunOpen, ComesUpWithoutAddressesOrRoutes) {
  inNetworkNamespace([] {
    kernelTUNCreator creator;
    // A 15-byte name is the longest that fits.
    auto tun = creator.Open("teskdns0-abcdef", 9000, ownerUid, {}, {});
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    const auto link = ks::link("teskdns0-abcdef");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->at("mtu"), 9000);
    EXPECT_TRUE(ks::hasFlag(*link, "UP"));
  });
}

// A second Open of a name whose descriptor is still held fails with EBUSY. The failed attempt must
// not remove anything from the first interface.
TEST(TunOpen, SecondOpenOfAHeldInterfaceIsBusy) {
  inNetworkNamespace([] {
    kernelTUNCreator creator;
    auto first = creator.Open("tesk0", 1280, ownerUid, {P("100.64.0.1/32")}, {});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = creator.Open("tesk0", 1280, ownerUid, {P("100.64.0.1/32")}, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "creating tun interface: device or resource busy");
    EXPECT_TRUE(second.error().hasErrno(EBUSY));
    // The first interface is untouched.
    EXPECT_TRUE(linkExists("tesk0"));
    EXPECT_NE(tesk::testing::mustRun({ks::ipTool, "-j", "addr", "show", "to", "100.64.0.1"}), "[]\n");
  });
}

// Failures after the interface exists must leave nothing behind.
TEST(TunOpen, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string name;
    int mtu;
    std::vector<ip::Prefix> routes;
    std::string message;
    int err;
  };
  // A 16-byte name is one past the limit and is refused with EINVAL. -1 fails the uint32 range
  // check, which carries no errno. 70000 is within uint32 but the kernel refuses it. err 0 means
  // no errno is checked.
  const std::vector<Case> cases = {
      {"name too long", "teskdns0-abcdefg", 1280, {}, "creating tun interface request: invalid argument", EINVAL},
      {"negative mtu", "tesk0", -1, {}, "tun mtu is outside uint32", 0},
      {"mtu the kernel refuses", "tesk0", 70000, {}, "setting tun mtu: invalid argument", EINVAL},
      // 100.64.0.3 already has a route in the main table (below): the second
      // route's exclusive add fails after the first one succeeded.
      {"route exists", "tesk0", 1280, {P("100.64.0.2/32"), P("100.64.0.3/32")},
       "adding tun route: file exists", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in a fresh namespace, so the blackhole route and any leftovers cannot carry
    // over to the next case.
    inNetworkNamespace([&] {
      ks::ip({"route", "add", "blackhole", "100.64.0.3/32"});
      kernelTUNCreator creator;
      auto tun = creator.Open(c.name, c.mtu, ownerUid, {P("100.64.0.1/32")}, c.routes);
      ASSERT_FALSE(tun.has_value());
      // Only the message prefix is compared, since the full text may carry more after it.
      EXPECT_EQ(tun.error().message().substr(0, c.message.size()), c.message) << tun.error().message();
      if (c.err != 0) {
        EXPECT_TRUE(tun.error().hasErrno(c.err));
      }
      EXPECT_TRUE(ks::eventually([&] { return !linkExists(c.name); }));
      EXPECT_FALSE(hasRoute("-4", "100.64.0.2"));
      EXPECT_TRUE(hasRoute("-4", "100.64.0.3"));  // the foreign route stays
      EXPECT_EQ(tesk::testing::mustRun({ks::ipTool, "-j", "addr", "show", "to", "100.64.0.1"}), "[]\n");
    });
  }
}

// Records the calls made through it and fails the chosen one.
class fakeLinkConfigurer final : public linkConfigurer {
 public:
  // Every step called, in order, as "lookup name", "mtu index value" or "up index".
  std::vector<std::string> calls;
  // The one step string that fails with ENODEV. An empty string lets every step succeed.
  std::string failing;

  // Always returns index 7, so the later steps are recorded with 7.
  Result<Link> LinkByName(const std::string& name) override {
    TRY(step("lookup " + name));
    return Link{7, name, "tun"};
  }
  Status SetMTU(const Link& link, int64_t mtu) override {
    return step("mtu " + std::to_string(link.Index) + " " + std::to_string(mtu));
  }
  Status SetUp(const Link& link) override { return step("up " + std::to_string(link.Index)); }

 private:
  // Records the call before checking it, so a failing step still appears in calls.
  Status step(std::string call) {
    calls.push_back(call);
    if (call == failing) return fail(Error::fromErrno(ENODEV));
    return {};
  }
};

// configureLinkWith runs the lookup, then the MTU, then up, and stops at the first failure with a
// step-specific prefix. The MTU range is checked before any call: 4294967295, the largest uint32,
// passes, while 4294967296 and -1 record no calls at all.
TEST(ConfigureLinkWith, LooksUpSetsMTUThenBringsUp) {
  struct Case {
    int64_t mtu;
    std::string failing;
    std::vector<std::string> calls;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {1280, "", {"lookup tesk0", "mtu 7 1280", "up 7"}, ""},
      {4294967295, "", {"lookup tesk0", "mtu 7 4294967295", "up 7"}, ""},
      {4294967296, "", {}, "tun mtu is outside uint32"},
      {-1, "", {}, "tun mtu is outside uint32"},
      {1280, "lookup tesk0", {"lookup tesk0"}, "finding tun link for configuration: no such device"},
      {1280, "mtu 7 1280", {"lookup tesk0", "mtu 7 1280"}, "setting tun mtu: no such device"},
      {1280, "up 7", {"lookup tesk0", "mtu 7 1280", "up 7"}, "bringing tun interface up: no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    SCOPED_TRACE(c.failing);
    fakeLinkConfigurer links;
    links.failing = c.failing;
    auto s = configureLinkWith(links, "tesk0", c.mtu);
    EXPECT_EQ(links.calls, c.calls);
    if (c.message.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.message);
      // Only injected failures carry an errno; the range errors have none.
      if (!c.failing.empty()) {
        EXPECT_TRUE(s.error().hasErrno(ENODEV));
      }
    }
  }
}

TEST(PrefixIPNet, GivesAddressBytesAndMask) {
  struct Case {
    ip::Prefix prefix;
    IPNet net;
  };
  const std::vector<Case> cases = {
      {P("100.64.0.1/32"), {{100, 64, 0, 1}, {0xff, 0xff, 0xff, 0xff}}},
      {P("100.64.17.1/20"), {{100, 64, 17, 1}, {0xff, 0xff, 0xf0, 0x00}}},
      {P("0.0.0.0/0"), {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {P("fd00::1/128"),
       {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xff)}},
      {P("fd00::/9"),
       {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {ip::Prefix(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefixIPNet(c.prefix), c.net) << c.prefix.toString();
  }
}

}  // namespace
}  // namespace tesk::netadmin
