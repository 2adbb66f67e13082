// Requests per second of the request server for a cheap rejected request
// (an unsupported operation: accepted, uid checked, received, decoded,
// validated, answered, logged), beside a minimal sequenced-packet server
// that only accepts, reads the peer credentials, receives, sends a fixed
// reply and closes: the floor the kernel sets. Both are driven by the same
// client loop on another thread. A third run of 100,000 requests reports
// the growth of resident memory and open descriptors.
//
//   cmake --build build --target server_bench && build/server_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "json_logger.hpp"
#include "netadmin/client.hpp"
#include "netadmin/conn.hpp"
#include "netadmin/server.hpp"
#include "socket/listener.hpp"

namespace {

using namespace tesk;
using namespace tesk::netadmin;

constexpr std::string_view kRejected = R"({"version":5,"operation":"close_tun"})";
constexpr std::string_view kFixedReply =
    R"({"version":5,"ok":false,"code":"unsupported_request","message":"request is not supported","addresses":null,"routes":null})";

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A socket path in a fresh temporary directory, removed at the end.
struct tempSocketPath {
  tempSocketPath() {
    char tmpl[] = "/tmp/tesk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/helper.sock";
  }
  ~tempSocketPath() {
    (void)::unlink(path.c_str());
    (void)::rmdir(dir.c_str());
  }
  std::string dir;
  std::string path;
};

// One request as the client library makes it; false when it failed.
bool request(const Context& ctx, const std::string& path) {
  auto conn = dialPacket(ctx, path);
  if (!conn || !conn->send(kRejected)) return false;
  auto reply = receiveReply(ctx, *conn);
  return reply && reply->Body.size() == kFixedReply.size();
}

// CPU time used so far by one thread.
double threadCPUSeconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the client loop against the server at path whose serving thread is
// server; reports the rate and the server thread's CPU time per request,
// which the machine's other load hardly changes.
void drive(benchmark::State& state, const std::string& path, std::thread& server) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::minutes(10));
  int64_t failed = 0;
  const double cpu = threadCPUSeconds(server);
  for (auto _ : state) failed += !request(ctx, path);
  const double used = threadCPUSeconds(server) - cpu;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["server_cpu_us"] = used * 1e6 / static_cast<double>(state.iterations());
}

class nullLogger final : public log::Logger {
 public:
  void log(log::Level, std::string_view, const std::vector<log::Attr>&) override {}
};

// The helper server as the daemon runs it, logging through the daemon's JSON
// logger to /dev/null (or, when quiet, not at all: the logging's share).
struct helperServer {
  explicit helperServer(bool quiet = false) : devnull("/dev/null"), logger(devnull) {
    log::Logger& used = quiet ? static_cast<log::Logger&>(silent) : logger;
    auto s = NewServer(::geteuid(), "tesk0", 1280, {*ip::Prefix::parse("100.64.0.0/10")}, std::nullopt, used);
    auto l = socket::ListenPacket(sock.path);
    if (!s || !l) std::abort();
    server = std::move(*s);
    listener = std::move(*l);
    auto [c, cancelFn] = Context::withCancel(Context::background());
    ctx.emplace(c);
    cancel = cancelFn;
    thread = std::thread([this] { (void)server->Serve(*ctx, *listener); });
  }
  ~helperServer() {
    cancel();
    thread.join();
  }
  const std::string& path() const { return sock.path; }

  std::ofstream devnull;
  tesknetd::JSONLogger logger;
  nullLogger silent;
  tempSocketPath sock;
  std::unique_ptr<Server> server;
  std::unique_ptr<socket::ownedListener> listener;
  std::optional<Context> ctx;
  CancelFunc cancel;
  std::thread thread;
};

// The floor: accept, SO_PEERCRED, one receive, a fixed reply, close.
struct minimalServer {
  minimalServer() {
    lfd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd.get(), 4096) != 0) {
      std::abort();
    }
    thread = std::thread([this] { run(); });
  }
  ~minimalServer() {
    // Wakes the blocked accept: a listening socket shut down fails it.
    (void)::shutdown(lfd.get(), SHUT_RDWR);
    thread.join();
  }
  void run() {
    std::vector<char> body(32769);
    alignas(cmsghdr) char control[24];
    for (;;) {
      const int c = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      (void)::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      iovec iov{body.data(), body.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(c, &msg, MSG_CMSG_CLOEXEC) >= 0) {
        (void)::send(c, kFixedReply.data(), kFixedReply.size(), MSG_NOSIGNAL);
      }
      (void)::close(c);
    }
  }
  const std::string& path() const { return sock.path; }

  tempSocketPath sock;
  UniqueFd lfd;
  std::thread thread;
};

void BM_HelperRejectedRequest(benchmark::State& state) {
  helperServer s;
  drive(state, s.path(), s.thread);
}

void BM_HelperRejectedNullLogger(benchmark::State& state) {
  helperServer s(true);
  drive(state, s.path(), s.thread);
}

void BM_KernelFloor(benchmark::State& state) {
  minimalServer s;
  drive(state, s.path(), s.thread);
}

// 100,000 requests after a warm-up: growth of memory and descriptors.
void BM_HelperSteadyState(benchmark::State& state) {
  helperServer s;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::minutes(10));
  for (int i = 0; i < 1000; ++i) (void)request(ctx, s.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int fds = openDescriptors();
  const long rss = residentKiB();
  int64_t failed = 0;
  for (auto _ : state) failed += !request(ctx, s.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["fd_growth"] = openDescriptors() - fds;
  state.counters["rss_growth_kib"] = static_cast<double>(residentKiB() - rss);
}

BENCHMARK(BM_HelperRejectedRequest)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HelperRejectedNullLogger)->UseRealTime()->MinTime(3);
BENCHMARK(BM_KernelFloor)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HelperSteadyState)->UseRealTime()->Iterations(100000);

}  // namespace
