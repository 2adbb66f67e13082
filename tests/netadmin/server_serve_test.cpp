// Construction of the server, the accept loop and its stop, and the client.
#include <poll.h>

#include "server_fixture.hpp"

namespace tesk::netadmin::servertest {
namespace {

// Discards every record, for servers whose log output no test reads.
class nullLogger final : public log::Logger {
 public:
  void log(log::Level, std::string_view, const std::vector<log::Attr>&) override {}
};

// Builds DNSOptions from a name, a resolver address text and a port, with a fixed resolvectl path.
// The parse result is dereferenced directly, so each resolver literal given must parse, zoned ones
// included.
DNSOptions dnsOptions(const char* name, const char* resolver, uint16_t port) {
  return DNSOptions{name, ip::AddrPort(*ip::Addr::parse(resolver), port), "/usr/bin/resolvectl"};
}

TEST(ServerConstruction, ChecksItsConfiguration) {
  struct testCase {
    const char* name;
    const char* interfaceName;
    int mtu;
    std::vector<const char*> allow;
    std::optional<DNSOptions> dns;
    bool withCreator;
    bool withConfigurator;
    const char* want;  // nullptr: success
  };
  const std::vector<const char*> frame{"100.64.0.0/10", "198.18.0.0/15", "fd00::/8"};
  const auto dns = dnsOptions("teskdns0", "192.0.2.53", 1053);
  const testCase cases[] = {
      {"defaults", "tesk0", 1280, frame, std::nullopt, true, false, nullptr},
      {"with dns", "tesk0", 1280, frame, dns, true, true, nullptr},
      {"mtu 9000", "tesk-data-01", 9000, frame, std::nullopt, true, false, nullptr},
      {"no creator", "tesk0", 1280, frame, std::nullopt, false, false, "netadmin: tun creator is required"},
      {"name eth0", "eth0", 1280, frame, std::nullopt, true, false, "netadmin: interface name is invalid"},
      {"name tesk", "tesk", 1280, frame, std::nullopt, true, false, "netadmin: interface name is invalid"},
      {"mtu 1279", "tesk0", 1279, frame, std::nullopt, true, false, "netadmin: mtu is outside the allowed range"},
      {"mtu 9001", "tesk0", 9001, frame, std::nullopt, true, false, "netadmin: mtu is outside the allowed range"},
      {"empty allow list", "tesk0", 1280, {}, std::nullopt, true, false,
       "netadmin: allowed prefix count is outside the allowed range"},
      {"unsafe allow list", "tesk0", 1280, {"100.64.0.1/10"}, std::nullopt, true, false,
       "netadmin: allowed prefix is unsafe"},
      {"dns without configurator", "tesk0", 1280, frame, dns, true, false, "netadmin: dns configurator is required"},
      {"configurator without dns", "tesk0", 1280, frame, std::nullopt, true, true,
       "netadmin: dns options are required"},
      {"dns port below 1024", "tesk0", 1280, frame, dnsOptions("teskdns0", "192.0.2.53", 53), true, true,
       "netadmin: dns endpoint is invalid"},
      {"dns zoned resolver", "tesk0", 1280, frame, dnsOptions("teskdns0", "fe80::1%eth0", 1053), true, true,
       "netadmin: dns endpoint is invalid"},
      {"dns bad name", "tesk0", 1280, frame, dnsOptions("dns0", "192.0.2.53", 1053), true, true,
       "netadmin: dns endpoint is invalid"},
      {"dns on the data interface", "tesk0", 1280, frame, dnsOptions("tesk0", "192.0.2.53", 1053), true, true,
       "netadmin: dns and data interfaces must be different"},
      {"dns inside the pool", "tesk0", 1280, {"100.64.0.0/10"}, dnsOptions("teskdns0", "100.64.0.53", 1053), true,
       true, "netadmin: dns endpoint overlaps an overlay pool"},
      {"dns outside the pool", "tesk0", 1280, {"100.64.0.0/24"}, dnsOptions("teskdns0", "100.64.1.53", 1053), true,
       true, nullptr},
  };
  nullLogger logger;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<ip::Prefix> allow;
    for (const char* a : tc.allow) allow.push_back(prefix(a));
    // Each row gets new fakes, and leaving a pointer null triggers the "is required" checks.
    std::unique_ptr<tunCreator> creator;
    if (tc.withCreator) creator = std::make_unique<fakeTUNCreator>();
    std::unique_ptr<dnsConfigurator> configurator;
    if (tc.withConfigurator) configurator = std::make_unique<fakeDNSConfigurator>();
    auto s = newServerWithDNS(1000, tc.interfaceName, tc.mtu, allow, tc.dns, logger, std::move(creator),
                              std::move(configurator));
    if (tc.want == nullptr) {
      // The streamed message calls s.error(), which gtest evaluates only when the expectation
      // fails.
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), tc.want);
    }
  }
}

TEST(ServerConstruction, StoresTheNormalizedAllowList) {
  // Given out of order; an address in the later-sorted prefix must still be allowed.
  serverOptions opts;
  opts.allow = {"198.18.0.0/15", "100.64.0.0/10"};
  serverHarness h(opts);
  auto r = roundTrip(h.listener.path(),
                     R"({"version":5,"operation":"open_tun","addresses":["100.64.0.1/32"],"routes":["198.18.0.1/32"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->File.valid());
}

// Builds a server with the fake creator and no DNS, then runs Serve once on a listener of the
// given network kind. The 2 s timeout bounds the call, so it also returns when the listener is
// accepted.
Error serveOnce(const char* network) {
  testListener l(network);
  nullLogger logger;
  auto s = newServerWithDNS(0, "tesk0", 1280, {prefix("100.64.0.0/10")}, std::nullopt, logger,
                            std::make_unique<fakeTUNCreator>(), nullptr);
  EXPECT_TRUE(s.has_value());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 2s);
  return (*s)->Serve(ctx, *l);
}

TEST(ServerServe, RequiresASequencedPacketListener) {
  // A "unix" listener is a stream socket, and Serve refuses it before accepting any connection.
  EXPECT_EQ(serveOnce("unix").message(), "netadmin: unixpacket listener is required");
}

TEST(ServerServe, CancellationWakesTheAcceptLoopAndClosesTheListener) {
  serverHarness h;
  // A completed round trip shows the accept loop is running before it is stopped.
  ASSERT_TRUE(roundTrip(h.listener.path(), R"({"version":5,"operation":"open_dns"})").has_value());
  std::this_thread::sleep_for(50ms);  // now waiting for the next connection
  // stop cancels the harness context and returns what Serve returned.
  auto served = h.stop();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->is(errCanceled));
  EXPECT_EQ(served->message(), "context canceled");
  // Closed: the socket file is gone and nobody answers.
  EXPECT_NE(::access(h.listener.path().c_str(), F_OK), 0);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 1s);
  // Dialing the closed path fails within the 1 s timeout.
  EXPECT_FALSE(dialPacket(ctx, h.listener.path()).has_value());
}

// The server takes one connection at a time and answers a single request on each. The second peer
// waits while the first is open, and it is answered once the first has its reply, even though the
// first socket stays open.
TEST(ServerServe, ConnectionsAreServedOneAfterAnother) {
  serverHarness h;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  auto first = dialPacket(ctx, h.listener.path());
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(50ms);  // the server now waits for the first request
  auto second = dialPacket(ctx, h.listener.path());
  ASSERT_TRUE(second.has_value());
  const std::string_view body = R"({"version":5,"operation":"open_dns"})";
  ASSERT_TRUE(second->send(body).has_value());
  pollfd p{second->fd(), POLLIN, 0};
  // poll with a 200 ms timeout returns 0 when nothing has arrived on the second socket.
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the second peer was answered while the first was open";
  ASSERT_TRUE(first->send(body).has_value());
  EXPECT_TRUE(receiveReply(ctx, *first).has_value());
  auto r = receiveReply(ctx, *second);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The default harness answers open_dns with a descriptor.
  EXPECT_TRUE(r->File.valid());
}

// Call sends a request record and returns the decoded Response together with any descriptor passed
// along.
TEST(Client, CallExchangesRecords) {
  serverHarness h;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  request req;
  req.Version = 5;
  req.Operation = "open_tun";
  req.Addresses = std::vector<std::string>{"100.64.0.1/32", "fd00::1/128"};
  // Routes is set to an empty list rather than left absent, and the reply echoes it back as an
  // empty list.
  req.Routes = std::vector<std::string>{};
  auto reply = Call(ctx, h.listener.path(), req);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(reply->Response.OK);
  EXPECT_EQ(reply->Response.Version, 5);
  EXPECT_EQ(reply->Response.InterfaceName, "tesk0");
  EXPECT_EQ(reply->Response.MTU, 1280);
  EXPECT_EQ(reply->Response.Addresses, req.Addresses);
  EXPECT_EQ(reply->Response.Routes, req.Routes);
  EXPECT_TRUE(reply->File.valid());

  req.Operation = "set_tun_routes";
  req.Routes = std::vector<std::string>{"100.64.0.9/32"};
  reply = Call(ctx, h.listener.path(), req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->Response.OK);
  // A set_tun_routes reply carries no addresses and no descriptor.
  EXPECT_FALSE(reply->Response.Addresses.has_value());
  EXPECT_FALSE(reply->File.valid());
}

TEST(Client, ReportsAMissingHelper) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 1s);
  // The helper path does not exist, so the dial fails with ENOENT. Call prefixes the message with
  // the "connecting to helper" context, and the errno stays queryable through hasErrno.
  auto reply = Call(ctx, "/nonexistent/tesknetd.sock", request{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(),
            "netadmin: connecting to helper: dial /nonexistent/tesknetd.sock: no such file or directory");
  EXPECT_TRUE(reply.error().hasErrno(ENOENT));
}

}  // namespace
}  // namespace tesk::netadmin::servertest
