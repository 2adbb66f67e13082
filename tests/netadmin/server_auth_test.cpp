// Authorization by the kernel-reported uid, with clients that really run
// under other uids, the per-peer deadlines, and a storm of bad requests.
#include <fcntl.h>
#include <poll.h>

#include <cstdio>

#include "server_fixture.hpp"

namespace tesk::netadmin::servertest {
namespace {

// The default harness has DNS enabled, so this request succeeds for the allowed peer and opens one
// link through the fake creator.
constexpr const char* kOpenDNS = R"({"version":5,"operation":"open_dns"})";
// These are the exact bytes the server sends to any peer whose kernel-reported uid is not the
// allowed one; the comparisons below are whole-string.
constexpr const char* kForbidden =
    R"({"version":5,"ok":false,"code":"forbidden","message":"peer uid is not authorized","addresses":null,"routes":null})";

// Sets an allowed uid other than the test process's own euid, which is root, so that the test
// process itself counts as a foreign peer.
serverOptions servingUID(uint32_t uid) {
  serverOptions o;
  o.allowedUID = uid;
  return o;
}

// In a client child: one exchange, reporting the body (or "error: ...").
int reportExchange(const std::string& path, int out, std::span<const unsigned char> control = {}) {
  // A failed exchange is reported as text rather than as a nonzero status, so the parent's string
  // comparison shows the actual error.
  auto r = roundTrip(path, kOpenDNS, control);
  report(out, r ? r->Body : "error: " + r.error().message());
  return 0;
}

TEST(ServerAuthorization, OnlyTheAllowedUIDIsServed) {
  serverHarness h(servingUID(kAllowedUID));
  const auto path = h.listener.path();

  // The child drops to uid 4242 before dialing; its exit status is reportExchange's 0, and its
  // output is the reply body.
  auto allowed = runAsUID(kAllowedUID, [&](int out) { return reportExchange(path, out); });
  EXPECT_EQ(allowed.status, 0);
  EXPECT_EQ(allowed.out,
            R"({"version":5,"ok":true,"interface_name":"teskdns0","addresses":null,"routes":null,"resolver":"192.0.2.53:1053"})");

  // The foreign child still gets a reply body rather than a closed connection, because the server
  // answers with the forbidden response.
  auto foreign = runAsUID(kForeignUID, [&](int out) { return reportExchange(path, out); });
  EXPECT_EQ(foreign.status, 0);
  EXPECT_EQ(foreign.out, kForbidden);

  // The test process itself (root) is foreign here as well.
  auto root = roundTrip(path, kOpenDNS);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->Body, kForbidden);

  (void)h.stop();
  // Stopping first joins the server thread, so every record is in. Only the two refusals are
  // logged, in connection order: 4343 from the child, then 0 from root. The served request adds no
  // record.
  EXPECT_EQ(h.logger.rejections(), (std::vector<std::string>{"netadmin: peer uid 4343 is not authorized",
                                                             "netadmin: peer uid 0 is not authorized"}));
  // Only the allowed peer's open_dns reached the creator; neither refused request caused an Open
  // call.
  EXPECT_EQ(h.creator->opens.size(), 1u);
}

TEST(ServerAuthorization, ForeignPeersDescriptorIsClosed) {
  serverHarness h(servingUID(kAllowedUID));
  const auto path = h.listener.path();
  // The foreign child sends the write end of this pipe as SCM_RIGHTS, so it can be seen whether
  // the server still holds the descriptor it received.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);

  auto foreign = runAsUID(kForeignUID, [&](int out) {
    // The child needs only the write end, so it drops its inherited copy of the read end.
    readEnd.reset();
    const int fds[] = {writeEnd.get()};
    auto control = rightsControl(fds);
    return reportExchange(path, out, control);  // our copy closes at exit
  });
  EXPECT_EQ(foreign.status, 0);
  EXPECT_EQ(foreign.out, kForbidden);

  // With the child's and our copies gone, only the server could still hold
  // the write end.
  writeEnd.reset();
  pollfd pfd{readEnd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(readEnd.get(), &c, 1), 0);
}

// Connects, sends nothing and reports how long the server kept the
// connection open ("<ms> <error>").
int reportSilence(const std::string& path, int out) {
  // The 20 second limit is far beyond the server's deadlines, so it is the server closing the
  // connection that ends receiveReply.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20s);
  auto conn = dialPacket(ctx, path);
  if (!conn) return 1;
  const auto start = Clock::now();
  auto r = receiveReply(ctx, *conn);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Output looks like "<ms> <text>", where text is the reply body after "answered: " or the
  // receive error.
  report(out, std::to_string(ms) + " " + (r ? "answered: " + r->Body : r.error().message()));
  return 0;
}

// atoll stops at the first non-digit, so "312 netadmin: ..." yields 312. Text that does not start
// with a number yields 0.
long long reportedMillis(const std::string& out) { return std::atoll(out.c_str()); }

TEST(ServerDeadlines, SilentForeignPeerIsDroppedAfterAQuarterSecond) {
  serverHarness h(servingUID(kAllowedUID));
  const auto path = h.listener.path();
  auto silent = runAsUID(kForeignUID, [&](int out) { return reportSilence(path, out); });
  EXPECT_EQ(silent.status, 0);
  // receiveReply reports this error when the server closes without sending a response.
  EXPECT_NE(silent.out.find("netadmin: helper closed the connection without a response"), std::string::npos)
      << silent.out;
  // The 200 to 2000 ms window brackets a quarter-second deadline, with room for a slow scheduler.
  EXPECT_GE(reportedMillis(silent.out), 200);
  EXPECT_LT(reportedMillis(silent.out), 2000);
  (void)h.stop();
  // The only rejection logged for the silent foreign peer is the read timeout; no uid refusal is
  // recorded for it.
  EXPECT_EQ(h.logger.rejections(), std::vector<std::string>{"netadmin: reading request: i/o timeout"});
}

TEST(ServerDeadlines, SilentAllowedPeerIsDroppedAfterFiveSecondsAndTheNextServed) {
  serverHarness h(servingUID(kAllowedUID));
  const auto path = h.listener.path();
  auto r = runAsUID(kAllowedUID, [&](int out) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20s);
    // Both connections are dialed before anything is sent, so the second stays queued while the
    // first is pending.
    auto silent = dialPacket(ctx, path);
    auto next = dialPacket(ctx, path);
    if (!silent || !next) return 1;
    // The second request waits in the queue while the first peer holds the server.
    const std::string_view body = kOpenDNS;
    // The second request is sent before waiting on the first peer, so it is already waiting when
    // the first one times out.
    if (!next->send(body)) return 2;
    const auto start = Clock::now();
    // This blocks until the server drops the silent connection; the elapsed time measures the
    // allowed peer's read deadline.
    auto first = receiveReply(ctx, *silent);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    auto second = receiveReply(ctx, *next);
    report(out, std::to_string(ms) + "\n" + (first ? "answered" : first.error().message()) + "\n" +
                    (second ? second->Body : second.error().message()));
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  const auto lines = r.out;
  // The 4500 to 9000 ms window brackets the five-second deadline.
  EXPECT_GE(reportedMillis(lines), 4500) << lines;
  EXPECT_LT(reportedMillis(lines), 9000) << lines;
  // The error sits on the middle line of the report, between the milliseconds and the second
  // reply, hence the newlines on both sides.
  EXPECT_NE(lines.find("\nnetadmin: helper closed the connection without a response\n"), std::string::npos) << lines;
  // Only a prefix of the success body is matched; the queued request was answered after the silent
  // peer was dropped.
  EXPECT_NE(lines.find(R"({"version":5,"ok":true,"interface_name":"teskdns0")"), std::string::npos) << lines;
  (void)h.stop();
  // Only the silent peer's timeout is logged; the served request leaves no rejection.
  EXPECT_EQ(h.logger.rejections(), std::vector<std::string>{"netadmin: reading request: i/o timeout"});
}

TEST(ServerRobustness, BadRequestsLeaveTheServerServingWithoutLeaks) {
  serverHarness h;  // the test process is the allowed peer
  const auto path = h.listener.path();
  // This baseline is taken before /dev/null is opened. It is compared again at the end, after that
  // descriptor and the last reply's file are closed.
  const int start = openDescriptorCount();

  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int one[] = {devnull.get()};
  // The same descriptor is listed twice, making a two-descriptor control message that overflows
  // the server's control buffer.
  const int two[] = {devnull.get(), devnull.get()};
  const auto control1 = rightsControl(one);
  const auto control2 = rightsControl(two);
  // 40000 bytes is above the 32768-byte body limit checked in BodySizeLimits.
  const std::string oversize(40000, '{');
  // The length is given explicitly because the text holds a NUL byte, which a plain literal would
  // stop at: 3 bytes, then `{"version":` of 11, makes 14.
  const std::string garbage("\xff\xfe\x00{\"version\":", 14);

  int answered = 0;
  size_t rejected = 0;
  for (int i = 0; i < 2500; ++i) {
    // Six of every seven cases are refusals. For i in 0..2499, the index i % 7 == 6 occurs 357
    // times, so rejected ends at 2143.
    rejected += i % 7 != 6;
    // The placeholder error is always overwritten, since i % 7 covers every case label.
    Result<rawReply> r = fail(Error("unset"));
    switch (i % 7) {
      case 0: r = roundTrip(path, oversize); break;
      case 1: r = roundTrip(path, kOpenDNS, control1); break;
      case 2: r = roundTrip(path, kOpenDNS, control2); break;
      case 3: r = roundTrip(path, garbage); break;
      case 4: r = roundTrip(path, ""); break;
      case 5: r = roundTrip(path, R"({"version":5,"operation":"bogus"})"); break;
      case 6: r = roundTrip(path, kOpenDNS); break;  // succeeds and passes a descriptor
    }
    // Refusals count as answers too; the loop checks that every request, bad or good, gets a
    // reply.
    if (r) ++answered;
  }
  EXPECT_EQ(answered, 2500);

  // Foreign peers, some with descriptors and some silent.
  auto foreign = runAsUID(kForeignUID, [&](int out) {
    int forbidden = 0;
    for (int i = 0; i < 500; ++i) {
      // Odd i sends open_dns and even i sends "garbage". When i % 3 is nonzero, one descriptor is
      // attached. All of these must come back forbidden, whatever the body or descriptor.
      auto r = roundTrip(path, i % 2 ? kOpenDNS : "garbage", i % 3 ? control1 : std::span<const unsigned char>());
      if (r && r->Body == kForbidden) ++forbidden;
    }
    report(out, std::to_string(forbidden));
    return 0;
  });
  EXPECT_EQ(foreign.out, "500");

  // After the storm, a normal request still succeeds and carries a descriptor, which is closed
  // right away for the final count.
  auto last = roundTrip(path, kOpenDNS);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->File.valid());
  last->File.reset();
  devnull.reset();
  // The server closes its side just after answering.
  int now = openDescriptorCount();
  // Waits up to 200 × 10 ms = 2 s for the server's side to close before comparing with the
  // baseline.
  for (int i = 0; i < 200 && now != start; ++i) {
    std::this_thread::sleep_for(10ms);
    now = openDescriptorCount();
  }
  EXPECT_EQ(now, start);
  (void)h.stop();
  // That is 2143 refusals from the loop plus 500 forbidden foreign requests, 2643 in all;
  // successful open_dns requests add nothing.
  EXPECT_EQ(h.logger.rejections().size(), rejected + 500);
}

}  // namespace
}  // namespace tesk::netadmin::servertest
