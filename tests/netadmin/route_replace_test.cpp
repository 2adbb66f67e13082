// Route replacement: planning and rollback through a recording configurer,
// and the same against the kernel.
#include "netadmin/route_replace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "kernel_state.hpp"
#include "support/netns.hpp"

namespace tesk::netadmin {
namespace {

using tesk::testing::inNetworkNamespace;
namespace ks = kernelstate;

ip::Prefix P(const char* text) { return ip::Prefix::parse(text).value(); }

std::vector<ip::Prefix> Ps(std::initializer_list<const char*> texts) {
  std::vector<ip::Prefix> out;
  for (const char* t : texts) out.push_back(P(t));
  return out;
}

// The prefix a route request names, back in text form.
std::string routeText(const Route& r) {
  int bits = 0;
  for (uint8_t m : r.Dst.Mask) bits += __builtin_popcount(m);
  ip::Addr addr;
  // A 4-byte address becomes IPv4; any other size is copied into a zeroed 16-byte array and read
  // as IPv6.
  if (r.Dst.IP.size() == 4) {
    addr = ip::Addr::v4({r.Dst.IP[0], r.Dst.IP[1], r.Dst.IP[2], r.Dst.IP[3]});
  } else {
    std::array<uint8_t, 16> b{};
    std::copy(r.Dst.IP.begin(), r.Dst.IP.end(), b.begin());
    addr = ip::Addr::v6(b);
  }
  return ip::Prefix(addr, bits).toString();
}

// Records every call as "add <prefix>", "delete <prefix>" or "lookup <name>"
// and fails the calls listed in failing (with EEXIST for adds, ESRCH for
// deletes).
class fakeRouteConfigurer final : public routeConfigurer {
 public:
  // By default the lookup returns a usable tun link with index 7; the tests that check link
  // refusal swap it out.
  Link link{7, "tesk0", "tun"};
  std::set<std::string> failing;
  // Every call is appended before the failure check, so failed calls appear in the log too.
  std::vector<std::string> calls;

  Status Add(const Route& r) override { return step(r, "add ", EEXIST); }
  Status Delete(const Route& r) override { return step(r, "delete ", ESRCH); }
  Result<Link> LinkByName(const std::string& name) override {
    calls.push_back("lookup " + name);
    // A listed lookup fails with ENODEV, which shows up as "no such device".
    if (failing.contains(calls.back())) return fail(Error::fromErrno(ENODEV));
    return link;
  }

 private:
  // Checks that every add and delete uses the index of the link the lookup returned, with link
  // scope.
  Status step(const Route& r, const std::string& verb, int err) {
    EXPECT_EQ(r.LinkIndex, link.Index);
    EXPECT_EQ(r.Scope, routeScopeLink);
    calls.push_back(verb + routeText(r));
    if (failing.contains(calls.back())) return fail(Error::fromErrno(err));
    return {};
  }
};

// The result keeps the elements of the first list that are absent from the second, in their
// original order.
TEST(PrefixDifference, KeepsOrderAndComparesExactly) {
  EXPECT_EQ(prefixDifference(Ps({"100.64.0.3/32", "100.64.0.1/32", "fd00::1/128"}), Ps({"100.64.0.1/32"})),
            Ps({"100.64.0.3/32", "fd00::1/128"}));
  // Same address, other length; v4 against v4-mapped v6: all different.
  EXPECT_EQ(prefixDifference(Ps({"100.64.0.1/32", "::ffff:100.64.0.1/128"}), Ps({"100.64.0.1/31"})),
            Ps({"100.64.0.1/32", "::ffff:100.64.0.1/128"}));
  // An empty first list gives an empty result; an empty second list returns the first unchanged.
  EXPECT_EQ(prefixDifference({}, Ps({"100.64.0.1/32"})), std::vector<ip::Prefix>{});
  EXPECT_EQ(prefixDifference(Ps({"100.64.0.1/32"}), {}), Ps({"100.64.0.1/32"}));
}

TEST(ReplaceRoutesWith, ChangesOnlyTheDifferenceAddsFirst) {
  struct Case {
    const char* what;
    std::vector<ip::Prefix> current, desired;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"equal lists", Ps({"100.64.0.1/32"}), Ps({"100.64.0.1/32"}), {"lookup tesk0"}},
      {"both empty", {}, {}, {"lookup tesk0"}},
      {"all new",
       {},
       Ps({"100.64.0.1/32", "100.64.0.2/32"}),
       {"lookup tesk0", "add 100.64.0.1/32", "add 100.64.0.2/32"}},
      {"one kept",
       Ps({"100.64.0.1/32", "100.64.0.2/32"}),
       Ps({"100.64.0.2/32", "100.64.0.3/32"}),
       {"lookup tesk0", "add 100.64.0.3/32", "delete 100.64.0.1/32"}},
      {"all gone", Ps({"100.64.0.1/32", "fd00::1/128"}), {},
       {"lookup tesk0", "delete 100.64.0.1/32", "delete fd00::1/128"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeRouteConfigurer routes;
    auto s = replaceRoutesWith(routes, "tesk0", c.current, c.desired);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(routes.calls, c.calls);
  }
}

TEST(ReplaceRoutesWith, RollsBackInReverseOrderAndJoinsErrors) {
  struct Case {
    const char* what;
    std::vector<ip::Prefix> current, desired;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::string message;
  };
  // Undo runs in reverse order over the steps that succeeded. In "delete fails after adds", .3 and
  // .4 are added, .1 is deleted, and the delete of .2 fails. Undo then re-adds .1 and deletes .4,
  // then .3, and the failed delete of .2 is never undone.
  const std::vector<Case> cases = {
      {"second add fails",
       {},
       Ps({"100.64.0.1/32", "100.64.0.2/32"}),
       {"add 100.64.0.2/32"},
       {"lookup tesk0", "add 100.64.0.1/32", "add 100.64.0.2/32", "delete 100.64.0.1/32"},
       "adding tun route: file exists"},
      {"first add fails: nothing to undo",
       Ps({"100.64.0.9/32"}),
       Ps({"100.64.0.1/32"}),
       {"add 100.64.0.1/32"},
       {"lookup tesk0", "add 100.64.0.1/32"},
       "adding tun route: file exists"},
      {"delete fails after adds",
       Ps({"100.64.0.1/32", "100.64.0.2/32"}),
       Ps({"100.64.0.3/32", "100.64.0.4/32"}),
       {"delete 100.64.0.2/32"},
       {"lookup tesk0", "add 100.64.0.3/32", "add 100.64.0.4/32", "delete 100.64.0.1/32", "delete 100.64.0.2/32",
        "add 100.64.0.1/32", "delete 100.64.0.4/32", "delete 100.64.0.3/32"},
       "removing tun route: no such process"},
      {"an undo step fails, the rest goes on",
       Ps({"100.64.0.1/32"}),
       Ps({"100.64.0.3/32", "100.64.0.4/32"}),
       {"delete 100.64.0.1/32", "delete 100.64.0.4/32"},
       {"lookup tesk0", "add 100.64.0.3/32", "add 100.64.0.4/32", "delete 100.64.0.1/32", "delete 100.64.0.4/32",
        "delete 100.64.0.3/32"},
       "removing tun route: no such process\nrolling back tun route: no such process"},
      {"every undo step fails",
       Ps({"100.64.0.1/32", "100.64.0.2/32"}),
       Ps({"100.64.0.3/32"}),
       {"delete 100.64.0.2/32", "delete 100.64.0.3/32", "add 100.64.0.1/32"},
       {"lookup tesk0", "add 100.64.0.3/32", "delete 100.64.0.1/32", "delete 100.64.0.2/32", "add 100.64.0.1/32",
        "delete 100.64.0.3/32"},
       "removing tun route: no such process\nrolling back tun route: file exists\n"
       "rolling back tun route: no such process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeRouteConfigurer routes;
    routes.failing = c.failing;
    auto s = replaceRoutesWith(routes, "tesk0", c.current, c.desired);
    EXPECT_EQ(routes.calls, c.calls);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(ReplaceRoutesWith, JoinedErrorKeepsEveryCauseInspectable) {
  fakeRouteConfigurer routes;
  // The forward delete of .1 fails and the undo delete of .3 fails, which gives exactly two
  // causes: the forward error first, then the rollback.
  routes.failing = {"delete 100.64.0.1/32", "delete 100.64.0.3/32"};
  auto s = replaceRoutesWith(routes, "tesk0", Ps({"100.64.0.1/32"}), Ps({"100.64.0.3/32"}));
  ASSERT_FALSE(s.has_value());
  ASSERT_TRUE(s.error().isJoin());
  ASSERT_EQ(s.error().causes().size(), 2u);
  EXPECT_EQ(s.error().causes()[0].message(), "removing tun route: no such process");
  EXPECT_TRUE(s.error().causes()[0].hasErrno(ESRCH));
  EXPECT_EQ(s.error().causes()[1].message(), "rolling back tun route: no such process");
  EXPECT_TRUE(s.error().causes()[1].hasErrno(ESRCH));
}

TEST(ReplaceRoutesWith, RefusesLinksThatAreNotUsableTuns) {
  struct Case {
    Link link;
    std::string failing;
    std::string message;
  };
  // A failed lookup, a kind other than "tun" including an empty one, or an index of 0 or below is
  // refused. In each case only the lookup runs, with no add or delete.
  const std::vector<Case> cases = {
      {{7, "tesk0", "tun"}, "lookup tesk0", "finding tun link for route update: no such device"},
      {{7, "tesk0", "veth"}, "", "tun route update target is invalid"},
      {{7, "tesk0", ""}, "", "tun route update target is invalid"},
      {{0, "tesk0", "tun"}, "", "tun route update target is invalid"},
      {{-1, "tesk0", "tun"}, "", "tun route update target is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.link.Kind);
    fakeRouteConfigurer routes;
    routes.link = c.link;
    if (!c.failing.empty()) routes.failing = {c.failing};
    auto s = replaceRoutesWith(routes, "tesk0", Ps({"100.64.0.1/32"}), Ps({"100.64.0.2/32"}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(routes.calls, std::vector<std::string>{"lookup tesk0"});
  }
}

// Kernel route destinations on tesk0, with the IPv4 list first and the IPv6 list appended.
std::vector<std::string> tunRoutes() {
  auto v4 = ks::routeDestinations("-4", "tesk0");
  for (auto& r : ks::routeDestinations("-6", "tesk0")) v4.push_back(r);
  return v4;
}

TEST(KernelReplaceRoutes, ReplacesRoutesOfALiveInterface) {
  inNetworkNamespace([] {
    kernelTUNCreator creator;
    auto tun = creator.Open("tesk0", 1280, 0, Ps({"100.64.0.1/32"}), Ps({"100.64.0.2/32", "fd00::2/128"}));
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    auto s = creator.ReplaceRoutes("tesk0", Ps({"100.64.0.2/32", "fd00::2/128"}),
                                   Ps({"100.64.0.3/32", "fd00::2/128", "fd00::3/128"}));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(tunRoutes(), (std::vector<std::string>{"100.64.0.3", "fd00::2", "fd00::3"}));
    // Addresses are not touched.
    EXPECT_NE(tesk::testing::mustRun({ks::ipTool, "-j", "addr", "show", "to", "100.64.0.1"}), "[]\n");
  });
}

TEST(KernelReplaceRoutes, RollsBackWhenTheKernelRefusesAChange) {
  inNetworkNamespace([] {
    kernelTUNCreator creator;
    auto tun = creator.Open("tesk0", 1280, 0, Ps({"100.64.0.1/32"}), Ps({"100.64.0.2/32"}));
    ASSERT_TRUE(tun.has_value()) << tun.error().message();

    // The caller believes 100.64.0.9 is routed, but it is not: its delete
    // fails after 100.64.0.3 was added and 100.64.0.2 deleted, and both are
    // undone.
    auto s = creator.ReplaceRoutes("tesk0", Ps({"100.64.0.2/32", "100.64.0.9/32"}), Ps({"100.64.0.3/32"}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "removing tun route: no such process");
    EXPECT_TRUE(s.error().hasErrno(ESRCH));
    // The undo re-added .2 and deleted .3, and since both undo steps succeeded the error is only
    // the forward delete failure.
    EXPECT_EQ(tunRoutes(), std::vector<std::string>{"100.64.0.2"});

    // An add the kernel refuses (the destination is routed elsewhere).
    ks::ip({"route", "add", "blackhole", "100.64.0.5/32"});
    // The add of .4 succeeds and is then undone. The delete of .2 is never attempted, because the
    // failing add comes first.
    s = creator.ReplaceRoutes("tesk0", Ps({"100.64.0.2/32"}), Ps({"100.64.0.4/32", "100.64.0.5/32"}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "adding tun route: file exists");
    EXPECT_TRUE(s.error().hasErrno(EEXIST));
    EXPECT_EQ(tunRoutes(), std::vector<std::string>{"100.64.0.2"});
  });
}

TEST(KernelReplaceRoutes, RefusesOtherLinks) {
  inNetworkNamespace([] {
    ks::ip({"link", "add", "tesk0", "type", "veth", "peer", "name", "ve1"});
    ks::ip({"link", "set", "tesk0", "up"});
    ks::ip({"route", "add", "100.64.0.2/32", "dev", "tesk0"});
    kernelTUNCreator creator;
    // Both a veth named like the tun and the loopback are refused, and the veth's existing route
    // is left as it was.
    for (const char* name : {"tesk0", "lo"}) {
      auto s = creator.ReplaceRoutes(name, Ps({"100.64.0.2/32"}), Ps({"100.64.0.3/32"}));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), "tun route update target is invalid");
    }
    EXPECT_EQ(tunRoutes(), std::vector<std::string>{"100.64.0.2"});

    // With empty lists the lookup still runs, so a missing interface fails with ENODEV.
    auto s = creator.ReplaceRoutes("absent0", {}, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "finding tun link for route update: no such device");
    EXPECT_TRUE(s.error().hasErrno(ENODEV));
  });
}

}  // namespace
}  // namespace tesk::netadmin
