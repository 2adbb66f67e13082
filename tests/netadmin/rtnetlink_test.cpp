// The rtnetlink client against the kernel, each case in its own namespace.
#include "netadmin/rtnetlink.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "kernel_state.hpp"
#include "support/netns.hpp"

namespace tesk::netadmin {
namespace {

using tesk::testing::inNetworkNamespace;
namespace ks = kernelstate;

// A /32 host address: every mask bit is set.
const IPNet host4{{100, 64, 0, 2}, {255, 255, 255, 255}};

TEST(RtnetlinkClient, LooksUpLinksWithTheirKind) {
  inNetworkNamespace([] {
    ks::ip({"link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
    rtnetlinkClient client;
    auto lo = client.linkByName("lo");
    ASSERT_TRUE(lo.has_value()) << lo.error().message();
    // In a fresh namespace the loopback is index 1 and reports no kind.
    EXPECT_EQ(lo->Index, 1);
    EXPECT_EQ(lo->Name, "lo");
    EXPECT_EQ(lo->Kind, "");
    auto ve = client.linkByName("ve1");
    ASSERT_TRUE(ve.has_value()) << ve.error().message();
    EXPECT_GT(ve->Index, 1);
    EXPECT_EQ(ve->Kind, "veth");

    auto missing = client.linkByName("absent0");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().hasErrno(ENODEV)) << missing.error().message();
    // The socket stays usable after an error.
    EXPECT_TRUE(client.linkByName("lo").has_value());
    // 16 characters, one more than an interface name can hold alongside its terminating zero.
    auto tooLong = client.linkByName("abcdefghijklmnop");
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_TRUE(tooLong.error().hasErrno(EINVAL));
  });
}

TEST(RtnetlinkClient, ChangesLinksAndReportsKernelMessages) {
  inNetworkNamespace([] {
    ks::ip({"link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
    rtnetlinkClient client;
    auto ve = client.linkByName("ve0");
    ASSERT_TRUE(ve.has_value());
    ASSERT_TRUE(client.setMTU(ve->Index, 1400).has_value());
    ASSERT_TRUE(client.setUp(ve->Index).has_value());
    // Read back through the ip tool, which checks the kernel rather than the client.
    auto state = ks::link("ve0");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->at("mtu"), 1400);
    EXPECT_TRUE(ks::hasFlag(*state, "UP"));

    // Below the device minimum: the kernel says why in its extended
    // acknowledgement.
    auto low = client.setMTU(ve->Index, 10);
    ASSERT_FALSE(low.has_value());
    EXPECT_TRUE(low.error().hasErrno(EINVAL));
    // The parenthesised text is the kernel's extended acknowledgement message.
    EXPECT_EQ(low.error().message(), "invalid argument (mtu less than device minimum)");
  });
}

TEST(RtnetlinkClient, AddsAreExclusiveAndDeletesNeedARoute) {
  inNetworkNamespace([] {
    ks::ip({"link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
    ks::ip({"link", "set", "ve0", "up"});
    rtnetlinkClient client;
    const int index = client.linkByName("ve0").value().Index;

    ASSERT_TRUE(client.addAddress(index, host4).has_value());
    auto again = client.addAddress(index, host4);
    ASSERT_FALSE(again.has_value());
    // A second add of the same address fails with EEXIST, so adds are exclusive rather than
    // replacing.
    EXPECT_TRUE(again.error().hasErrno(EEXIST)) << again.error().message();

    const Route route{index, IPNet{{100, 64, 0, 3}, {255, 255, 255, 255}}, routeScopeLink};
    ASSERT_TRUE(client.addRoute(route).has_value());
    auto twice = client.addRoute(route);
    ASSERT_FALSE(twice.has_value());
    EXPECT_TRUE(twice.error().hasErrno(EEXIST)) << twice.error().message();
    ASSERT_TRUE(client.deleteRoute(route).has_value());
    auto gone = client.deleteRoute(route);
    ASSERT_FALSE(gone.has_value());
    // Deleting a route that is already gone fails with ESRCH.
    EXPECT_TRUE(gone.error().hasErrno(ESRCH)) << gone.error().message();
  });
}

TEST(RtnetlinkClient, RefusesRequestsItCannotEncode) {
  rtnetlinkClient client;  // no socket is needed to refuse these
  // In order: an empty network, a 3-byte address, a non-contiguous mask and link index 0.
  const std::vector<Route> bad = {
      {1, IPNet{}, routeScopeLink},
      {1, IPNet{{1, 2, 3}, {255, 255, 255}}, routeScopeLink},
      {1, IPNet{{1, 2, 3, 4}, {255, 0, 255, 0}}, routeScopeLink},
      {0, host4, routeScopeLink},
  };
  for (const auto& r : bad) {
    auto s = client.addRoute(r);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().hasErrno(EINVAL)) << s.error().message();
  }
}

}  // namespace
}  // namespace tesk::netadmin
