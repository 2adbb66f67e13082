// The request server end to end with the real kernel, inside a private
// network namespace: the peer's requests create and change TUN interfaces.
#include <fcntl.h>

#include "kernel_state.hpp"
#include "server_fixture.hpp"
#include "support/netns.hpp"

namespace tesk::netadmin::servertest {
namespace {

namespace ks = kernelstate;
using tesk::testing::inNetworkNamespace;

// The body of a plain successful reply: no interface name, MTU or descriptor, and addresses and
// routes serialized as null rather than echoed back.
constexpr const char* kOKPlain = R"({"version":5,"ok":true,"addresses":null,"routes":null})";

// Returns the link's global-scope addresses as "local/prefixlen" in the order the kernel lists
// them. Entries of other scopes are skipped. A missing link gives an empty vector instead of
// failing, so the helper also works once the link is gone.
std::vector<std::string> addresses(const std::string& link) {
  std::vector<std::string> out;
  auto l = ks::link(link);
  if (!l) return out;
  for (const auto& a : l->at("addr_info")) {
    if (a.value("scope", "") == "global") {
      out.push_back(a.at("local").get<std::string>() + "/" + std::to_string(a.at("prefixlen").get<int>()));
    }
  }
  return out;
}

// One server goes through open_tun, a route replacement, a refused route change and open_dns, and
// each step checks both the reply body and what the kernel now holds.
TEST(ServerKernel, OpenTUNSetRoutesAndOpenDNS) {
  inNetworkNamespace([] {
    serverOptions opts;
    // With kernelTUN set the harness creates real interfaces, which is what lets the ks:: queries
    // below find them inside the private namespace.
    opts.kernelTUN = true;
    serverHarness h(opts);
    const auto& path = h.listener.path();

    auto tun = roundTrip(path, R"({"version":5,"operation":"open_tun","addresses":["100.64.0.1/32"],)"
                               R"("routes":["100.64.0.2/32","100.64.7.0/32"]})");
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    EXPECT_EQ(tun->Body, R"({"version":5,"ok":true,"interface_name":"tesk0","mtu":1280,)"
                         R"("addresses":["100.64.0.1/32"],"routes":["100.64.0.2/32","100.64.7.0/32"]})");
    ASSERT_TRUE(tun->File.valid());
    // The descriptor handed to the peer arrives with O_NONBLOCK set.
    EXPECT_NE(::fcntl(tun->File.get(), F_GETFL) & O_NONBLOCK, 0);
    auto link = ks::link("tesk0");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->at("mtu"), 1280);
    EXPECT_TRUE(ks::hasFlag(*link, "UP"));
    EXPECT_EQ(addresses("tesk0"), std::vector<std::string>{"100.64.0.1/32"});
    // Host routes are listed by their bare address, so the /32 suffixes of the request do not
    // appear here.
    EXPECT_EQ(ks::routeDestinations("-4", "tesk0"), (std::vector<std::string>{"100.64.0.2", "100.64.7.0"}));

    auto set = roundTrip(path, R"({"version":5,"operation":"set_tun_routes","addresses":["100.64.0.1/32"],)"
                               R"("routes":["100.64.0.3/32"]})");
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->Body, kOKPlain);
    // set_tun_routes replaces the route set: both routes from open_tun are gone and only the new
    // one is left.
    EXPECT_EQ(ks::routeDestinations("-4", "tesk0"), std::vector<std::string>{"100.64.0.3"});

    auto other = roundTrip(path, R"({"version":5,"operation":"set_tun_routes","addresses":["100.64.0.9/32"],)"
                                 R"("routes":[]})");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->Body, R"({"version":5,"ok":false,"code":"invalid_tun_state","message":"tun interface is not )"
                           R"(owned by this helper generation","addresses":null,"routes":null})");
    // The refused request left the routes of the previous step in place.
    EXPECT_EQ(ks::routeDestinations("-4", "tesk0"), std::vector<std::string>{"100.64.0.3"});

    // open_dns needs no fields beyond version and operation. The reply reports the resolver
    // endpoint, and the interface gets the resolver's address as a /32 host address.
    auto dns = roundTrip(path, R"({"version":5,"operation":"open_dns"})");
    ASSERT_TRUE(dns.has_value()) << dns.error().message();
    EXPECT_EQ(dns->Body, R"({"version":5,"ok":true,"interface_name":"teskdns0","addresses":null,"routes":null,)"
                         R"("resolver":"192.0.2.53:1053"})");
    ASSERT_TRUE(dns->File.valid());
    auto dnsLink = ks::link("teskdns0");
    ASSERT_TRUE(dnsLink.has_value());
    EXPECT_EQ(dnsLink->at("mtu"), 1280);
    EXPECT_EQ(addresses("teskdns0"), std::vector<std::string>{"192.0.2.53/32"});

    // The interfaces live exactly as long as the peer holds their descriptors.
    tun->File.reset();
    dns->File.reset();
    // Removal is polled with eventually rather than checked once, and both links must be gone.
    EXPECT_TRUE(ks::eventually([] { return !ks::link("tesk0") && !ks::link("teskdns0"); }));
  });
}

// NewServer builds the server from plain settings: the caller's own euid as owner, the interface
// name, MTU 1400, one allow prefix and no DNS options. The link checks below show that it opens
// real kernel interfaces.
TEST(ServerKernel, NewServerServesTheKernelInterface) {
  inNetworkNamespace([] {
    recordingLogger logger;
    testListener listener;
    auto s = NewServer(::geteuid(), "tesk-data-01", 1400, {prefix("fd00::/8")}, std::nullopt, logger);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::optional<Error> served;
    // Serve blocks on its own thread until ctx is cancelled. Its Error is stored in served, which
    // the main thread reads only after join.
    std::thread t([&] { served.emplace((*s)->Serve(ctx, *listener)); });

    auto tun = roundTrip(listener.path(),
                         R"({"version":5,"operation":"open_tun","addresses":["fd00::1/128"],"routes":["fd00::2/128"]})");
    ASSERT_TRUE(tun.has_value()) << tun.error().message();
    EXPECT_EQ(tun->Body, R"({"version":5,"ok":true,"interface_name":"tesk-data-01","mtu":1400,)"
                         R"("addresses":["fd00::1/128"],"routes":["fd00::2/128"]})");
    EXPECT_TRUE(tun->File.valid());
    EXPECT_EQ(addresses("tesk-data-01"), std::vector<std::string>{"fd00::1/128"});
    // The IPv6 route is queried with the -6 family and shows as fd00::2 without its /128.
    EXPECT_EQ(ks::routeDestinations("-6", "tesk-data-01"), std::vector<std::string>{"fd00::2"});

    auto dns = roundTrip(listener.path(), R"({"version":5,"operation":"open_dns"})");
    ASSERT_TRUE(dns.has_value());
    // With no DNS options, the server answers open_dns with a dns_unavailable error reply.
    EXPECT_EQ(dns->Body, R"({"version":5,"ok":false,"code":"dns_unavailable","message":"dns support is not )"
                         R"(enabled","addresses":null,"routes":null})");
    // Cancelling is what ends Serve. join must come before served is read, since the thread writes
    // it.
    cancel();
    t.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->is(errCanceled));
  });
}

}  // namespace
}  // namespace tesk::netadmin::servertest
