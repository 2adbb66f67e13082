// The request server with fake collaborators: every response code, the
// exact response bytes and what reaches the kernel and resolver interfaces.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "server_fixture.hpp"

namespace tesk::netadmin::servertest {
namespace {

// This is the success body of set_tun_routes, set_dns and reset_dns: no interface fields, and null
// lists.
constexpr const char* kOKPlain = R"({"version":5,"ok":true,"addresses":null,"routes":null})";

// Builds the exact refusal bytes in the server's member order. For example,
// failure("dns_unavailable", "dns support is not enabled") gives
// {"version":5,"ok":false,"code":"dns_unavailable","message":"dns support is not
// enabled","addresses":null,"routes":null}.
std::string failure(const char* code, const char* message) {
  return std::string(R"({"version":5,"ok":false,"code":")") + code + R"(","message":")" + message +
         R"(","addresses":null,"routes":null})";
}

// addresses and routes are spliced in as raw JSON. For example, tunRequest("open_tun", "[]", "[]")
// gives {"version":5,"operation":"open_tun","addresses":[],"routes":[]}.
std::string tunRequest(const char* op, const char* addresses, const char* routes) {
  return std::string(R"({"version":5,"operation":")") + op + R"(","addresses":)" + addresses +
         R"(,"routes":)" + routes + "}";
}

constexpr const char* kSetDNS =
    R"({"version":5,"operation":"set_dns","interface_name":"teskdns0","resolver":"192.0.2.53:1053",)"
    R"("search_domains":["corp.example"],"route_domains":["."],"dns_default_route":true})";

// Sends body and expects exactly the response want, without a descriptor.
void expectReply(serverHarness& h, std::string_view body, const std::string& want) {
  auto r = roundTrip(h.listener.path(), body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Body, want) << "request: " << body;
  EXPECT_FALSE(r->File.valid());
}

// The fake's mutex is taken because the server thread reads these error slots while it serves.
void setError(std::mutex& mu, std::optional<Error>& slot, const char* message) {
  std::lock_guard lock(mu);
  slot = Error(message);
}

// The fake creator returns the read end of a fresh pipe, so a FIFO shows that its descriptor
// passed through the server to the client.
bool isPipe(const UniqueFd& fd) {
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(ServerHandlers, OpenTUNThenReplaceRoutes) {
  serverHarness h;
  auto r = roundTrip(h.listener.path(), tunRequest("open_tun", R"(["100.64.0.1/32"])", R"(["100.64.0.2/32"])"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The interface name and MTU echo the "tesk0" and 1280 that the harness passes to
  // newServerWithDNS.
  EXPECT_EQ(r->Body,
            R"({"version":5,"ok":true,"interface_name":"tesk0","mtu":1280,)"
            R"("addresses":["100.64.0.1/32"],"routes":["100.64.0.2/32"]})");
  EXPECT_TRUE(isPipe(r->File));
  {
    std::lock_guard lock(h.creator->mu);
    ASSERT_EQ(h.creator->opens.size(), 1u);
    const auto& call = h.creator->opens[0];
    EXPECT_EQ(call.name, "tesk0");
    EXPECT_EQ(call.mtu, 1280);
    // By default the allowed uid is this process's euid, and that is the uid handed to Open.
    EXPECT_EQ(call.uid, ::geteuid());
    EXPECT_EQ(call.addresses, std::vector{prefix("100.64.0.1/32")});
    EXPECT_EQ(call.routes, std::vector{prefix("100.64.0.2/32")});
  }

  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", R"(["100.64.0.3/32"])"), kOKPlain);
  // The replaced routes are the current ones of the next replacement.
  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", "[]"), kOKPlain);
  // Other addresses: another interface than the one this process opened.
  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.9/32"])", "[]"),
              failure("invalid_tun_state", "tun interface is not owned by this helper generation"));
  {
    std::lock_guard lock(h.creator->mu);
    // Only two replacements reached the creator; the third request was refused before any call.
    ASSERT_EQ(h.creator->replaces.size(), 2u);
    EXPECT_EQ(h.creator->replaces[0].name, "tesk0");
    // Trace: open set routes [.2], the first replace went .2 → .3, and the second went .3 → [].
    EXPECT_EQ(h.creator->replaces[0].current, std::vector{prefix("100.64.0.2/32")});
    EXPECT_EQ(h.creator->replaces[0].desired, std::vector{prefix("100.64.0.3/32")});
    EXPECT_EQ(h.creator->replaces[1].current, std::vector{prefix("100.64.0.3/32")});
    EXPECT_TRUE(h.creator->replaces[1].desired.empty());
  }
  (void)h.stop();
  EXPECT_EQ(h.logger.rejections(),
            std::vector<std::string>{"netadmin: tun interface is not owned by this helper generation"});
}

TEST(ServerHandlers, ReplacedRoutesMustBeAllowed) {
  serverOptions opts;
  opts.allow = {"100.64.0.0/10"};
  serverHarness h(opts);
  ASSERT_TRUE(roundTrip(h.listener.path(), tunRequest("open_tun", R"(["100.64.0.1/32"])", "[]")).has_value());
  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", R"(["198.18.0.5/32"])"),
              failure("invalid_tun_config", "requested prefixes are outside the helper allowlist"));
  (void)h.stop();
  // The allowlist refusal happens before the creator is called.
  EXPECT_TRUE(h.creator->replaces.empty());
}

TEST(ServerHandlers, OpenTUNWithEmptyListsWritesEmptyArrays) {
  serverHarness h;
  auto r = roundTrip(h.listener.path(), tunRequest("open_tun", "[]", "[]"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Empty lists are written as [] here, unlike the null lists of the plain and failure responses.
  EXPECT_EQ(r->Body,
            R"({"version":5,"ok":true,"interface_name":"tesk0","mtu":1280,"addresses":[],"routes":[]})");
  EXPECT_TRUE(isPipe(r->File));
}

TEST(ServerHandlers, FailedCollaboratorsKeepTheActiveInterface) {
  serverHarness h;
  auto first = roundTrip(h.listener.path(), tunRequest("open_tun", R"(["100.64.0.1/32"])", R"(["100.64.0.2/32"])"));
  ASSERT_TRUE(first.has_value());

  // The error is set only after a successful open, so the failing second open can be checked
  // against the first interface.
  setError(h.creator->mu, h.creator->openError, "tun device busy");
  expectReply(h, tunRequest("open_tun", R"(["100.64.0.5/32"])", "[]"),
              failure("tun_unavailable", "tun interface could not be opened"));
  setError(h.creator->mu, h.creator->replaceError, "route table full");
  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", R"(["100.64.0.3/32"])"),
              failure("tun_config_failed", "tun routes could not be replaced"));
  {
    std::lock_guard lock(h.creator->mu);
    h.creator->replaceError.reset();
  }
  // Still the first interface, with its first routes.
  expectReply(h, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", R"(["100.64.0.4/32"])"), kOKPlain);
  {
    std::lock_guard lock(h.creator->mu);
    // The fake records a call before returning its error, so the failed replacement is entry 0.
    // Entry 1's current routes are still [.2], showing that neither failure changed the stored
    // interface state.
    ASSERT_EQ(h.creator->replaces.size(), 2u);
    EXPECT_EQ(h.creator->replaces[1].current, std::vector{prefix("100.64.0.2/32")});
  }
  (void)h.stop();
  EXPECT_EQ(h.logger.rejections(), (std::vector<std::string>{"netadmin: opening tun: tun device busy",
                                                             "netadmin: replacing tun routes: route table full"}));
}

TEST(ServerHandlers, OpenDNS) {
  // Each case gives the configured resolver, the host prefix expected as the link address (/32 for
  // IPv4, /128 for IPv6), and the resolver text expected in the reply, with brackets for IPv6.
  struct testCase {
    const char* resolver;
    const char* hostPrefix;
    const char* resolverText;
  };
  for (const auto& tc : {testCase{"192.0.2.53", "192.0.2.53/32", "192.0.2.53:1053"},
                         testCase{"2001:db8::53", "2001:db8::53/128", "[2001:db8::53]:1053"}}) {
    SCOPED_TRACE(tc.resolver);
    serverOptions opts;
    opts.dnsResolver = tc.resolver;
    serverHarness h(opts);
    auto r = roundTrip(h.listener.path(), R"({"version":5,"operation":"open_dns"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Body, std::string(R"({"version":5,"ok":true,"interface_name":"teskdns0",)") +
                                 R"("addresses":null,"routes":null,"resolver":")" + tc.resolverText + R"("})");
    EXPECT_TRUE(isPipe(r->File));
    std::lock_guard lock(h.creator->mu);
    ASSERT_EQ(h.creator->opens.size(), 1u);
    // open_dns opens its link through the same creator, using the DNS interface name, the TUN MTU,
    // the resolver as its only address, and no routes.
    EXPECT_EQ(h.creator->opens[0].name, "teskdns0");
    EXPECT_EQ(h.creator->opens[0].mtu, 1280);
    EXPECT_EQ(h.creator->opens[0].addresses, std::vector{prefix(tc.hostPrefix)});
    EXPECT_TRUE(h.creator->opens[0].routes.empty());
  }
}

TEST(ServerHandlers, SetAndResetDNS) {
  serverHarness h;
  expectReply(h, kSetDNS, kOKPlain);
  expectReply(h, R"({"version":5,"operation":"reset_dns"})", kOKPlain);
  std::lock_guard lock(h.dns->mu);
  ASSERT_EQ(h.dns->applied.size(), 1u);
  const DNSEndpoint endpoint{"teskdns0", ip::AddrPort(*ip::Addr::parse("192.0.2.53"), 1053)};
  // The fields are the endpoint, search domains, route domains and default-route flag, taken in
  // that order from kSetDNS.
  EXPECT_EQ(h.dns->applied[0], (DNSConfig{endpoint, {"corp.example"}, {"."}, true}));
  ASSERT_EQ(h.dns->resets.size(), 1u);
  EXPECT_EQ(h.dns->resets[0], endpoint);
  // Each tool run gets its own 5 seconds.
  for (auto left : h.dns->timeLeft) {
    // timeLeft is measured at the start of each fake call, so a value in (4s, 5s] shows a fresh
    // five-second deadline per call.
    EXPECT_GT(left, 4s);
    EXPECT_LE(left, 5s);
  }
}

TEST(ServerHandlers, Refusals) {
  struct testCase {
    const char* name;
    bool dnsOn;
    std::string request;
    std::string response;
    // Cases with nullptr still require exactly one rejection, but its text is not compared.
    const char* logged;  // the rejection's error text; nullptr: not compared
  };
  const std::string outside = tunRequest("open_tun", R"(["198.18.0.1/32"])", "[]");
  const testCase cases[] = {
      {"tun outside allow list", true, outside,
       failure("invalid_tun_config", "requested prefixes are outside the helper allowlist"),
       "netadmin: invalid tun configuration: requested prefix is outside the helper allowlist"},
      {"set routes before open", true, tunRequest("set_tun_routes", R"(["100.64.0.1/32"])", "[]"),
       failure("invalid_tun_state", "tun interface is not owned by this helper generation"),
       "netadmin: tun interface is not owned by this helper generation"},
      {"unsupported operation", true, R"({"version":5,"operation":"close_tun"})",
       failure("unsupported_request", "request is not supported"), "netadmin: protocol error: unsupported operation"},
      {"old version", true, R"({"version":4,"operation":"open_dns"})",
       failure("unsupported_request", "request is not supported"), "netadmin: protocol error: unsupported protocol version"},
      {"unsorted routes", true, tunRequest("open_tun", R"(["100.64.0.1/32"])", R"(["100.64.0.3/32","100.64.0.2/32"])"),
       failure("unsupported_request", "request is not supported"),
       "netadmin: invalid tun configuration: prefixes must be sorted and canonical"},
      {"version as text", true, R"({"version":"5","operation":"open_dns"})",
       failure("invalid_request", "request is invalid"), nullptr},
      {"version as float", true, R"({"version":5.0,"operation":"open_dns"})",
       failure("invalid_request", "request is invalid"), nullptr},
      {"unknown member", true, R"({"version":5,"operation":"open_dns","extra":1})",
       failure("invalid_request", "request is invalid"), nullptr},
      {"two values", true, R"({"version":5,"operation":"open_dns"} {})",
       failure("invalid_request", "request is invalid"), "netadmin: protocol error: message must contain one json value"},
      {"garbage", true, "\x01\xff{", failure("invalid_request", "request is invalid"), nullptr},
      {"empty packet", true, "", failure("invalid_request", "request is invalid"),
       "netadmin: protocol error: message size is outside the allowed range"},
      {"open_dns without dns", false, R"({"version":5,"operation":"open_dns"})",
       failure("dns_unavailable", "dns support is not enabled"), "netadmin: dns support is not enabled"},
      {"set_dns without dns", false, kSetDNS,
       failure("invalid_dns_config", "dns endpoint does not match helper configuration"),
       "netadmin: dns endpoint does not match helper configuration"},
      {"reset_dns without dns", false, R"({"version":5,"operation":"reset_dns"})",
       failure("dns_unavailable", "dns support is not enabled"), "netadmin: dns support is not enabled"},
      {"set_dns other interface", true,
       R"({"version":5,"operation":"set_dns","interface_name":"teskdns1","resolver":"192.0.2.53:1053",)"
       R"("search_domains":["corp.example"],"route_domains":[]})",
       failure("invalid_dns_config", "dns endpoint does not match helper configuration"),
       "netadmin: dns endpoint does not match helper configuration"},
      {"set_dns other port", true,
       R"({"version":5,"operation":"set_dns","interface_name":"teskdns0","resolver":"192.0.2.53:1054",)"
       R"("search_domains":["corp.example"],"route_domains":[]})",
       failure("invalid_dns_config", "dns endpoint does not match helper configuration"),
       "netadmin: dns endpoint does not match helper configuration"},
  };
  // Each case gets its own harness, so the fakes and the logger start empty.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serverOptions opts;
    opts.dnsOn = tc.dnsOn;
    opts.allow = {"100.64.0.0/10"};
    serverHarness h(opts);
    expectReply(h, tc.request, tc.response);
    (void)h.stop();
    // The server is stopped before reading the log, so the rejection for this request is already
    // recorded.
    const auto logged = h.logger.rejections();
    ASSERT_EQ(logged.size(), 1u);
    if (tc.logged != nullptr) {
      EXPECT_EQ(logged[0], tc.logged);
    }
    // Nothing reached the kernel or the resolver.
    EXPECT_TRUE(h.creator->opens.empty());
    EXPECT_TRUE(h.creator->replaces.empty());
    // dns stays null when a case turns DNS support off.
    if (h.dns != nullptr) {
      EXPECT_TRUE(h.dns->applied.empty());
      EXPECT_TRUE(h.dns->resets.empty());
    }
  }
}

TEST(ServerHandlers, CollaboratorFailuresOfTheDNSSide) {
  serverHarness h;
  // A creator failure during open_dns is reported as dns_link_unavailable, not as open_tun's
  // tun_unavailable.
  setError(h.creator->mu, h.creator->openError, "no such device");
  expectReply(h, R"({"version":5,"operation":"open_dns"})",
              failure("dns_link_unavailable", "dns link could not be opened"));
  setError(h.dns->mu, h.dns->applyError, "exit status 1");
  expectReply(h, kSetDNS, failure("dns_config_failed", "host dns configuration failed"));
  setError(h.dns->mu, h.dns->resetError, "exit status 1");
  expectReply(h, R"({"version":5,"operation":"reset_dns"})", failure("dns_reset_failed", "host dns reset failed"));
  (void)h.stop();
  EXPECT_EQ(h.logger.rejections(), (std::vector<std::string>{"netadmin: opening dns link: no such device",
                                                             "netadmin: configuring host dns: exit status 1",
                                                             "netadmin: resetting host dns: exit status 1"}));
}

TEST(ServerHandlers, ShutdownCancelsRunningDNSWork) {
  serverHarness h;
  {
    std::lock_guard lock(h.dns->mu);
    // The flag is set under the fake's mutex because the server thread reads it inside finish.
    h.dns->block = true;
  }
  // Cancels once the tool run has started.
  std::thread canceller([&] {
    for (;;) {
      {
        std::lock_guard lock(h.dns->mu);
        // Apply records the config before it blocks, so a non-empty list means the tool run has
        // started.
        if (!h.dns->applied.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // The blocked fake returns only when its own context ends. The reply that follows shows that
    // cancelling the serving context reached the tool run's context.
    h.cancel();
  });
  // The request in progress is finished with the cancelled tool run's answer.
  expectReply(h, kSetDNS, failure("dns_config_failed", "host dns configuration failed"));
  canceller.join();
  auto served = h.stop();
  // After cancellation, Serve returns the cancellation error instead of an empty result.
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->is(errCanceled));
  EXPECT_EQ(h.logger.rejections(), std::vector<std::string>{"netadmin: configuring host dns: context canceled"});
}

TEST(ServerFraming, BodySizeLimits) {
  serverHarness h;
  // A full-size request is read whole (and then refused for its operation).
  std::string full = R"({"version":5,"operation":"close_tun"})";
  // Padding with trailing spaces keeps the JSON valid at exactly 32768 bytes, so the request
  // passes framing and is refused only for its operation.
  full.resize(32768, ' ');
  expectReply(h, full, failure("unsupported_request", "request is not supported"));
  // Bodies one byte and 7232 bytes over the limit are both refused as framing errors, before any
  // JSON is parsed.
  for (size_t size : {32769u, 40000u}) {
    std::string big(size, ' ');
    expectReply(h, big, failure("invalid_request", "request framing is invalid"));
  }
  (void)h.stop();
  EXPECT_EQ(h.logger.rejections(),
            (std::vector<std::string>{"netadmin: protocol error: unsupported operation",
                                      "netadmin: invalid request framing", "netadmin: invalid request framing"}));
}

// Whether every copy of a pipe's write end has been closed: its read end
// then reports end of file.
bool writeEndClosed(int readEnd) {
  pollfd p{readEnd, POLLIN, 0};
  // Five seconds without readiness counts as a copy still being open.
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::read(readEnd, &c, 1) == 0;
}

TEST(ServerFraming, AncillaryDataIsRefusedAndDescriptorsClosed) {
  serverHarness h;
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]);
    UniqueFd writeEnd(p[1]);
    // Two descriptors overflow the server's control buffer (MSG_CTRUNC).
    std::vector<int> fds(static_cast<size_t>(count), writeEnd.get());
    // Every entry is the same write end; with count 2, that one descriptor is passed twice.
    auto control = rightsControl(fds);
    auto r = roundTrip(h.listener.path(), R"({"version":5,"operation":"open_dns"})", control);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Even a single descriptor is refused as invalid framing, so any ancillary data ends the
    // request.
    EXPECT_EQ(r->Body, failure("invalid_request", "request framing is invalid"));
    writeEnd.reset();
    // This process has closed its copy, so end of file here shows that the server closed every
    // copy it received.
    EXPECT_TRUE(writeEndClosed(readEnd.get()));
  }
  // No framing refusal reached the creator.
  EXPECT_TRUE(h.creator->opens.empty());
}

}  // namespace
}  // namespace tesk::netadmin::servertest
