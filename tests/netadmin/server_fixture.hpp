// Shared pieces of the request server tests: a listening socket, fake
// collaborators, a recording logger, a server running on its own thread and
// clients that run under another uid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "netadmin/client.hpp"
#include "netadmin/conn.hpp"
#include "netadmin/protocol.hpp"
#include "netadmin/prefix_policy.hpp"
#include "netadmin/server.hpp"
#include "netadmin/tun.hpp"

namespace tesk::netadmin::servertest {

using namespace std::chrono_literals;

// Uids for clients that drop privileges (the test process runs as root).
inline constexpr uint32_t kAllowedUID = 4242;
inline constexpr uint32_t kForeignUID = 4343;

inline ip::Prefix prefix(const char* text) {
  auto p = ip::Prefix::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(ip::Prefix());
}


// Number of open descriptors of this process.
inline int openDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The daemon's listener of the given network kind ("unixpacket", "unix") in
// a fresh temporary directory, reachable by every uid.
class testListener {
 public:
  explicit testListener(const char* network = "unixpacket") {
    char tmpl[] = "/tmp/tesk-server-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    (void)::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/helper.sock";
    auto l = socket::listen(path_, network);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    if (l) listener_ = std::move(*l);
    (void)::chmod(path_.c_str(), 0666);
  }
  ~testListener() {
    listener_.reset();
    (void)::unlink(path_.c_str());
    (void)::rmdir(dir_.c_str());
  }
  socket::Listener& operator*() { return *listener_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<socket::ownedListener> listener_;
};

struct logRecord {
  log::Level level;
  std::string msg;
  std::string error;
};

class recordingLogger final : public log::Logger {
 public:
  void log(log::Level level, std::string_view msg, const std::vector<log::Attr>& attrs) override {
    logRecord r{level, std::string(msg), {}};
    for (const auto& a : attrs) {
      if (a.key == "error") r.error = std::get<std::string>(a.value);
    }
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<logRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The error texts of the "tesknetd request rejected" records, in order.
  std::vector<std::string> rejections() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.msg == "tesknetd request rejected") {
        EXPECT_EQ(r.level, log::Level::Warn);
        out.push_back(r.error);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logRecord> records_;
};

// Records every call; Open hands out one end of a fresh pipe.
class fakeTUNCreator final : public tunCreator {
 public:
  struct openCall {
    std::string name;
    int mtu;
    uint32_t uid;
    std::vector<ip::Prefix> addresses, routes;
  };
  struct replaceCall {
    std::string name;
    std::vector<ip::Prefix> current, desired;
  };

  Result<UniqueFd> Open(const std::string& name, int mtu, uint32_t uid, const std::vector<ip::Prefix>& addresses,
                        const std::vector<ip::Prefix>& routes) override {
    std::lock_guard lock(mu);
    opens.push_back({name, mtu, uid, addresses, routes});
    if (openError) return fail(*openError);
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::syscall("pipe2", errno));
    UniqueFd write(p[1]);
    return UniqueFd(p[0]);
  }
  Status ReplaceRoutes(const std::string& name, const std::vector<ip::Prefix>& current,
                       const std::vector<ip::Prefix>& desired) override {
    std::lock_guard lock(mu);
    replaces.push_back({name, current, desired});
    if (replaceError) return fail(*replaceError);
    return {};
  }

  std::mutex mu;
  std::vector<openCall> opens;
  std::vector<replaceCall> replaces;
  std::optional<Error> openError;
  std::optional<Error> replaceError;
};

class fakeDNSConfigurator final : public dnsConfigurator {
 public:
  Status Apply(const Context& ctx, const DNSConfig& config) override {
    std::unique_lock lock(mu);
    applied.push_back(config);
    return finish(ctx, lock, applyError);
  }
  Status Reset(const Context& ctx, const DNSEndpoint& endpoint) override {
    std::unique_lock lock(mu);
    resets.push_back(endpoint);
    return finish(ctx, lock, resetError);
  }

  std::mutex mu;
  std::vector<DNSConfig> applied;
  std::vector<DNSEndpoint> resets;
  std::optional<Error> applyError, resetError;
  // Time left until the deadline of the context each call got.
  std::vector<Clock::duration> timeLeft;
  // When set, each call waits for its context to end and fails with its error.
  bool block = false;

 private:
  Status finish(const Context& ctx, std::unique_lock<std::mutex>& lock, const std::optional<Error>& err) {
    timeLeft.push_back(ctx.deadline() ? *ctx.deadline() - Clock::now() : Clock::duration::max());
    if (block) {
      lock.unlock();
      (void)sleepFor(ctx, 1h);
      return fail(ctx.err().value_or(Error("not ended")));
    }
    if (err) return fail(*err);
    return {};
  }
};

struct serverOptions {
  // By default the test process itself is the allowed peer.
  uint32_t allowedUID = ::geteuid();
  std::vector<const char*> allow{"100.64.0.0/10", "198.18.0.0/15", "fd00::/8"};
  bool dnsOn = true;
  const char* dnsResolver = "192.0.2.53";
  uint16_t dnsPort = 1053;
  // The kernel's TUN creator in place of the fake (creator stays null).
  bool kernelTUN = false;
};

// A server with fakes, serving testListener on its own thread until the
// fixture ends.
class serverHarness {
 public:
  explicit serverHarness(const serverOptions& opts = {}) {
    std::unique_ptr<tunCreator> creatorPtr;
    if (opts.kernelTUN) {
      creatorPtr = std::make_unique<kernelTUNCreator>();
    } else {
      auto fake = std::make_unique<fakeTUNCreator>();
      creator = fake.get();
      creatorPtr = std::move(fake);
    }
    std::unique_ptr<dnsConfigurator> dnsPtr;
    std::optional<DNSOptions> dnsOpts;
    if (opts.dnsOn) {
      auto d = std::make_unique<fakeDNSConfigurator>();
      dns = d.get();
      dnsPtr = std::move(d);
      dnsOpts = DNSOptions{"teskdns0", ip::AddrPort(*ip::Addr::parse(opts.dnsResolver), opts.dnsPort),
                           "/usr/bin/resolvectl"};
    }
    std::vector<ip::Prefix> allow;
    for (const char* a : opts.allow) allow.push_back(prefix(a));
    auto s = newServerWithDNS(opts.allowedUID, "tesk0", 1280, allow, dnsOpts, logger, std::move(creatorPtr),
                              std::move(dnsPtr));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_.emplace(ctx);
    cancel_ = cancel;
    thread_ = std::thread([this] { result_.emplace(server->Serve(*ctx_, *listener)); });
  }
  ~serverHarness() { (void)stop(); }

  // Cancels the serving context (from any thread).
  void cancel() { cancel_(); }

  // Cancels serving, waits for Serve and returns what it returned.
  std::optional<Error> stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }

  recordingLogger logger;
  testListener listener;
  fakeTUNCreator* creator = nullptr;
  fakeDNSConfigurator* dns = nullptr;
  std::unique_ptr<Server> server;

 private:
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  std::optional<Error> result_;
  std::thread thread_;
};

// Sends body (and control bytes) on a fresh connection and returns the
// reply; the reply's error when the server closed without answering.
inline Result<rawReply> roundTrip(const std::string& path, std::string_view body,
                                 std::span<const unsigned char> control = {}) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  auto conn = TRY(dialPacket(ctx, path));
  TRY(conn.sendWithControl(body, control));
  auto r = receiveReply(ctx, conn);
  cancel();
  return r;
}

// Runs fn in a forked child that has dropped to uid (and gid) first; fn's
// return value is the child's exit status. out is a pipe the child may write
// its findings to; everything written is returned with the status.
struct childResult {
  int status = -1;
  std::string out;
};

inline childResult runAsUID(uint32_t uid, const std::function<int(int out)>& fn) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::close(p[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(120);
    ::_exit(fn(p[1]));
  }
  (void)::close(p[1]);
  childResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  (void)::close(p[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// Writes s to the pipe of runAsUID.
inline void report(int out, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(out, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tesk::netadmin::servertest
