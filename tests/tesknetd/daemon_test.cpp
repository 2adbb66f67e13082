// The daemon as a whole process, as an operator runs it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "netadmin/client.hpp"
#include "netadmin/protocol.hpp"
#include "support/temp_dir.hpp"
#include "version/version.hpp"

namespace tesk::tesknetd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// uid 65534, used to run the daemon without root.
constexpr uid_t kNobody = 65534;

// A copy of the program that any user may run, whatever the build tree's
// permissions are.
const std::string& programPath() {
  // Static, so the copy is made once per test process and its directory lasts until exit.
  static TempDir dir;
  // Both the directory and the copy get 0755 so a process running as kNobody can reach and execute
  // the program.
  static const std::string path = [] {
    ::chmod(dir.path().c_str(), 0755);
    fs::copy_file(TESKNETD_PATH, dir / "tesknetd");
    ::chmod((dir / "tesknetd").c_str(), 0755);
    return dir / "tesknetd";
  }();
  return path;
}

struct SpawnOptions {
  std::vector<std::string> env;  // the whole environment
  bool newNetworkNamespace = false;
  // When set, the child drops supplementary groups and sets real, effective and saved gid and uid
  // to this one value before exec.
  std::optional<uid_t> uid;
};

// A running daemon with its standard output and error captured.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const SpawnOptions& options) {
    int out[2], err[2];
    // Both pipes are O_CLOEXEC, so the daemon keeps only the write ends that dup2 places on
    // descriptors 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Everything the child needs is prepared before the fork.
    std::vector<std::string> argvText = {programPath()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // argv and envp point into argvText and envText, which must stay alive until execve; they are
    // locals of this constructor.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = options.env;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Recorded before fork so the child can tell whether it has already been reparented.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      // Each child setup failure exits with its own code (126 reparented, 125 unshare, 124
      // identity, 123 descriptors, 122 exec), which wait() returns.
      if (options.newNetworkNamespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(125);
      // Groups, then gid, then uid: once the uid is dropped the process could no longer change its
      // groups or gid.
      if (options.uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*options.uid, *options.uid, *options.uid) != 0 ||
                          ::setresuid(*options.uid, *options.uid, *options.uid) != 0)) {
        ::_exit(124);
      }
      // Standard input is /dev/null so the daemon never reads the test's terminal.
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(123);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(122);
    }
    (void)::close(out[1]);
    (void)::close(err[1]);
    // The parent closed its write ends above, so each read end reaches end-of-stream once the
    // daemon closes its copies.
    out_.reset(out[0]);
    err_.reset(err[0]);
  }
  // A daemon not yet reaped is killed and waited for, so a failed assertion never leaves it
  // running.
  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      (void)::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Reads standard error until a JSON record with msg appears; false after
  // the timeout or at the end of the stream.
  bool waitForRecord(const std::string& msg, std::chrono::milliseconds timeout = 10s) {
    // Each round first reparses everything buffered; readSome returning false means end-of-stream
    // or nothing before the deadline, and the record check runs once more over the last text read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (hasRecord(msg)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (!readSome(err_, errText_, static_cast<int>(left.count()))) return hasRecord(msg);
    }
  }

  // Waits for the exit and collects the rest of both streams; the exit
  // status, 128 + the signal when killed, -1 on timeout.
  int wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads stderr first and tries stdout only when stderr gives nothing in the remaining time;
    // the loop ends when both reads return false, either closed or quiet until the deadline.
    while (readSome(err_, errText_, remaining(deadline)) || readSome(out_, outText_, remaining(deadline))) {
    }
    for (;;) {
      int status = 0;
      // WNOHANG polled every 5 ms lets the deadline cover the exit too; exited_ then keeps the
      // destructor from signalling a reaped pid.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // For example, a daemon killed by SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (remaining(deadline) == 0) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Standard error read so far.
  const std::string& err() const { return errText_; }
  const std::string& out() const { return outText_; }

  // The JSON records on standard error so far; a line that is not JSON fails the test.
  std::vector<nlohmann::json> records() const {
    // Only complete lines are parsed; a trailing partial line is left for a later call.
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < errText_.size()) {
      const size_t end = errText_.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = errText_.substr(start, end - start);
      // With exceptions off, bad JSON gives a discarded value instead of throwing; it fails the
      // test but is still pushed, so the count stays one per line.
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not a JSON record: " << line;
      out.push_back(std::move(j));
      start = end + 1;
    }
    return out;
  }

  // Reads what is available now, without waiting.
  void drain() {
    // A zero timeout makes each read return false as soon as nothing is waiting.
    while (readSome(err_, errText_, 0)) {
    }
  }

 private:
  static int remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because a negative poll timeout would wait forever.
    return left > 0ms ? static_cast<int>(left.count()) : 0;
  }

  // Reads once within timeoutMs; false at the end of the stream or when nothing came.
  static bool readSome(UniqueFd& fd, std::string& into, int timeoutMs) {
    // The descriptor is empty after end-of-stream, so later calls return false at once.
    if (!fd) return false;
    struct pollfd p = {fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    // Both a timeout (0) and a poll error end the read.
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    // End-of-stream (0) or a read error closes the descriptor.
    if (got <= 0) {
      fd.reset();
      return false;
    }
    into.append(buf, static_cast<size_t>(got));
    return true;
  }

  bool hasRecord(const std::string& msg) const {
    for (const auto& r : records()) {
      if (r.value("msg", "") == msg) return true;
    }
    return false;
  }

  // -1 until fork succeeds; the destructor acts only on a positive pid.
  pid_t pid_ = -1;
  bool exited_ = false;
  UniqueFd out_, err_;
  std::string outText_, errText_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Waits up to the default 20 s, so status is -1 if the daemon hangs.
Outcome runDaemon(const std::vector<std::string>& args, SpawnOptions options = {}) {
  Daemon d(args, options);
  const int status = d.wait();
  return {status, d.out(), d.err()};
}

// The usage text as the option parser prints it.
std::string usageText() {
  // -h prints the usage to stderr and exits 2; the tests below expect this same text after each
  // parser error.
  const Outcome help = runDaemon({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out, "");
  return help.err;
}

TEST(DaemonTest, EarlyCommandLineFailures) {
  const std::string usage = usageText();
  // rfind with position 0 is a prefix test: the usage must start with this header and the first
  // flag.
  ASSERT_EQ(usage.rfind("Usage of tesknetd:\n  -allow-prefix value\n", 0), 0u) << usage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Parser errors exit 2 with the message and usage; later checks exit 2 with one tesknetd: line
  // and no usage. The false after -enable-dns counts as a positional, so the boolean takes no
  // separate value; the last case shows the address is checked before the port. Addresses must be
  // canonical text: a leading zero, upper-case hex, the IPv4-mapped form and an empty value are
  // refused.
  const std::vector<Case> cases = {
      {{"--help"}, 2, usage},
      {{"-allow-uid=1", "-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-allow-uid=4294967296"}, 2,
       "invalid value \"4294967296\" for flag -allow-uid: invalid uid: parsing \"4294967296\": value out of range\n" +
           usage},
      {{"-allow-uid=0x10"}, 2,
       "invalid value \"0x10\" for flag -allow-uid: invalid uid: parsing \"0x10\": invalid syntax\n" + usage},
      {{"-allow-uid=7", "--allow-uid", "7"}, 2,
       "invalid value \"7\" for flag -allow-uid: allow-uid may be specified only once\n" + usage},
      {{"-allow-uid=1", "extra"}, 2, "tesknetd: positional arguments are not supported\n"},
      {{"-allow-uid=1", "-enable-dns", "false"}, 2, "tesknetd: positional arguments are not supported\n"},
      {{"-version", "extra"}, 2, "tesknetd: positional arguments are not supported\n"},
      {{}, 2, "tesknetd: exactly one of --allow-uid or --allow-user is required\n"},
      {{"-allow-uid=1", "-allow-user=root"}, 2, "tesknetd: exactly one of --allow-uid or --allow-user is required\n"},
      {{"-allow-user=Alice"}, 2, "tesknetd: --allow-user must be a canonical local account name\n"},
      {{"-allow-user=a.b"}, 2, "tesknetd: --allow-user must be a canonical local account name\n"},
      {{"-allow-user=abcdefghijklmnopqrstuvwxyz0123456"}, 2,
       "tesknetd: --allow-user must be a canonical local account name\n"},
      {{"-allow-user=tesk-no-such-user"}, 2,
       "tesknetd: looking up --allow-user: unknown user tesk-no-such-user in /etc/passwd\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-address=192.0.2.053"}, 2, "tesknetd: --dns-address must be canonical\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-address=2001:DB8::1"}, 2, "tesknetd: --dns-address must be canonical\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-address=::ffff:192.0.2.53"}, 2,
       "tesknetd: --dns-address must be canonical\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-address="}, 2, "tesknetd: --dns-address must be canonical\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-port=1023"}, 2,
       "tesknetd: --dns-port must be between 1024 and 65535\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-port=65536"}, 2,
       "tesknetd: --dns-port must be between 1024 and 65535\n"},
      {{"-allow-uid=1", "-enable-dns", "-dns-address=bad", "-dns-port=1"}, 2,
       "tesknetd: --dns-address must be canonical\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Outcome o = runDaemon(c.args);
    EXPECT_EQ(o.status, c.status) << joined;
    EXPECT_EQ(o.err, c.err) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
}

TEST(DaemonTest, VersionLine) {
  const std::string line = version::String() + "\n";
  // -version wins over invalid DNS settings and needs no root, since each case also runs as
  // kNobody; it prints only the version line on stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version=true", "-enable-dns", "-dns-address=bad", "-dns-port=1"}}) {
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
      SpawnOptions options;
      options.uid = uid;
      const Outcome o = runDaemon(args, options);
      EXPECT_EQ(o.status, 0) << args.size() << " " << uid.has_value();
      EXPECT_EQ(o.out, line);
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(DaemonTest, RootIsRequired) {
  SpawnOptions options;
  options.uid = kNobody;
  // Valid arguments under kNobody reach the root check, which exits 1 with one line.
  const Outcome o = runDaemon({"-allow-uid=1"}, options);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tesknetd: root privileges are required\n");
}

// Values that pass the start-up checks reach the construction of the server,
// which refuses the MTU of 1: the failure is a JSON record and nothing
// listens afterwards.
TEST(DaemonTest, AcceptedSettingsReachServerConstruction) {
  TempDir dir;
  // -mtu=1 is appended to each case, so every accepted combination must fail at server
  // construction with one ERROR record and no socket left. The cases cover the uid extremes, a
  // name lookup, DNS settings ignored while DNS is off, and both address families at the port
  // bounds.
  const std::vector<std::vector<std::string>> cases = {
      {"-allow-uid=4294967295"},
      {"-allow-uid=0"},
      {"-allow-user=root"},
      {"-allow-uid=1", "-dns-address=bad", "-dns-port=1"},  // DNS off: not examined
      // A root-owned, read-only program passes for the resolver tool.
      {"-allow-uid=1", "-enable-dns", "-dns-address=2001:db8::53", "-dns-port=1024", "-resolvectl-path=/usr/bin/true"},
      {"-allow-uid=1", "-enable-dns", "-dns-address=192.0.2.53", "-dns-port=65535", "-resolvectl-path=/usr/bin/true"},
  };
  for (auto args : cases) {
    args.push_back("-mtu=1");
    args.push_back("-socket=" + dir / "run/tesknetd.sock");
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    Daemon d(args, {});
    EXPECT_EQ(d.wait(), 1) << joined;
    const auto records = d.records();
    ASSERT_EQ(records.size(), 1u) << joined << d.err();
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], "creating privileged helper failed");
    EXPECT_EQ(records[0]["error"], "netadmin: mtu is outside the allowed range");
    EXPECT_FALSE(fs::exists(dir / "run/tesknetd.sock"));
  }
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  // The path is cut to fit sun_path, and the zeroed struct supplies the terminating zero; a failed
  // socket or bind throws.
  explicit NotifySocket(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("binding the notification socket failed");
    }
  }
  // Fills the socket's receive queue with "filler" datagrams, so that the
  // next sender waits for room.
  void fill(const std::string& path) {
    // A second, connected socket sends to fd_; sending without blocking until it fails fills fd_'s
    // queue, and the assert checks the stop came from EAGAIN and not another error.
    filler_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    while (::send(filler_.get(), "filler", 6, MSG_DONTWAIT) == 6) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  // The next datagram other than a filler, or nullopt when none comes within
  // the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) {
    // Fillers are read and skipped, which also drains the queue; each attempt waits the full
    // timeout afresh, and nullopt returns at once because it differs from "filler".
    for (;;) {
      auto d = receiveAny(timeout);
      if (d != "filler") return d;
    }
  }

 private:
  std::optional<std::string> receiveAny(std::chrono::milliseconds timeout) {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    // Any result other than 1 covers both timeout and poll error.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[256];
    // A datagram longer than 256 bytes is truncated to its first 256.
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  UniqueFd fd_, filler_;
};

// The raw JSON line of the first record with msg, members in written order.
std::string rawRecord(const std::string& err, const std::string& msg) {
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    const std::string line = err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// An RFC 3339 timestamp whose optional fraction must not end in 0, followed by Z or a numeric
// offset.
const char* const kTimePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))";

struct LifecycleCase {
  int signal;
  bool dns;
};

// Each parameter gives the stop signal and whether DNS is enabled.
class DaemonLifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

// Started as the service manager would: in a network namespace of its own,
// with NOTIFY_SOCKET; serves until a signal.
TEST_P(DaemonLifecycleTest, ServesUntilSignalled) {
  const int sig = GetParam().signal;
  const bool dns = GetParam().dns;
  TempDir dir;
  NotifySocket notify(dir / "notify");
  const std::string sock = dir / "run/tesknetd.sock";
  SpawnOptions options;
  options.env = {"NOTIFY_SOCKET=" + dir / "notify"};
  options.newNetworkNamespace = true;
  // The daemon needs root, so this test runs as uid 0; allowing uid 0 lets the test itself be the
  // client.
  std::vector<std::string> args = {"-allow-uid=0", "--socket", sock};
  if (dns) {
    // A stand-in resolver tool: the DNS side is only built, never asked.
    args.insert(args.end(), {"-enable-dns", "-resolvectl-path=/usr/bin/true"});
  }
  Daemon d(args, options);

  ASSERT_EQ(notify.receive(), "READY=1") << d.err();
  // Ready only once the socket is there.
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket is created with mode 0660.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  ASSERT_TRUE(d.waitForRecord("tesknetd started")) << d.err();
  // The started record must match member for member in this order: time, level, msg, socket,
  // interface, mtu 1280 and dns_enabled.
  EXPECT_TRUE(std::regex_match(rawRecord(d.err(), "tesknetd started"),
                               std::regex(std::string(R"(\{"time":")") + kTimePattern +
                                          R"(","level":"INFO","msg":"tesknetd started","socket":")" + sock +
                                          R"(","interface":"tesk0","mtu":1280,"dns_enabled":)" +
                                          (dns ? "true" : "false") + "\\}")))
      << d.err();

  // A client opens the TUN interface and gets its descriptor.
  {
    // Asks for one /32 address and one /32 route; the reply carries a descriptor passed over the
    // socket.
    netadmin::request req;
    req.Version = netadmin::protocolVersion;
    req.Operation = "open_tun";
    req.Addresses = std::vector<std::string>{"100.64.0.1/32"};
    req.Routes = std::vector<std::string>{"100.64.0.2/32"};
    // The call ends after 10 s, so a hung daemon fails the test instead of blocking it.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    auto reply = netadmin::Call(ctx, sock, req);
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << d.err();
    EXPECT_TRUE(reply->Response.OK) << reply->Response.Code << ": " << reply->Response.Message;
    EXPECT_EQ(reply->Response.InterfaceName, "tesk0");
    EXPECT_EQ(reply->Response.MTU, 1280);
    ASSERT_TRUE(reply->File.valid());
    struct ifreq ifr {};
    // TUNGETIFF on the received descriptor proves it is a TUN device attached as tesk0.
    ASSERT_EQ(::ioctl(reply->File.get(), TUNGETIFF, &ifr), 0) << std::strerror(errno);
    EXPECT_STREQ(ifr.ifr_name, "tesk0");
    EXPECT_TRUE(ifr.ifr_flags & IFF_TUN);
  }

  // With the notification queue full, STOPPING=1 waits for room (up to its
  // 1-second deadline); the stop record must be out before that.
  notify.fill(dir / "notify");
  ASSERT_EQ(::kill(d.pid(), sig), 0);
  ASSERT_TRUE(d.waitForRecord("tesknetd stopped")) << d.err();
  // receive reads the fillers out, which makes room, so the blocked STOPPING=1 arrives after them.
  ASSERT_EQ(notify.receive(), "STOPPING=1") << d.err();
  // A stop by either signal exits 0.
  EXPECT_EQ(d.wait(), 0);
  EXPECT_TRUE(std::regex_match(rawRecord(d.err(), "tesknetd stopped"),
                               std::regex(std::string(R"(\{"time":")") + kTimePattern +
                                          R"(","level":"INFO","msg":"tesknetd stopped"\})")));
  const auto records = d.records();
  ASSERT_EQ(records.size(), 2u) << d.err();
  EXPECT_EQ(records[0]["msg"], "tesknetd started");
  EXPECT_EQ(records[1]["msg"], "tesknetd stopped");
  // symlink_status also sees a dangling link, so the socket path must be fully gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  // Nothing is sent after STOPPING=1.
  EXPECT_EQ(notify.receive(100ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonLifecycleTest,
                         ::testing::Values(LifecycleCase{SIGTERM, false}, LifecycleCase{SIGINT, true}),
                         [](const auto& info) {
                           // Names the instances SIGTERM and SIGINTWithDNS.
                           return std::string(info.param.signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                  (info.param.dns ? "WithDNS" : "");
                         });

// A service manager that refuses READY=1: the daemon gives up without a
// STOPPING=1 and removes its socket.
TEST(DaemonTest, ReadinessRefused) {
  TempDir dir;
  // A stream socket cannot take the notification datagrams.
  UniqueFd refusing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string notifyPath = dir / "notify";
  std::strncpy(sa.sun_path, notifyPath.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(refusing.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A datagram sender cannot connect to a listening stream socket, so the readiness report fails
  // at connect, as the prefix checked below shows.
  ASSERT_EQ(::listen(refusing.get(), 8), 0);

  const std::string sock = dir / "run/tesknetd.sock";
  SpawnOptions options;
  options.env = {"NOTIFY_SOCKET=" + notifyPath};
  options.newNetworkNamespace = true;
  Daemon d({"-allow-uid=0", "-socket=" + sock}, options);
  EXPECT_EQ(d.wait(), 1);
  const auto records = d.records();
  // Had STOPPING=1 been tried, its failure would follow as a WARN record.
  ASSERT_EQ(records.size(), 1u) << d.err();
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "reporting service readiness failed");
  // A prefix test on the error text.
  EXPECT_EQ(records[0]["error"].get<std::string>().rfind("connect to service manager: ", 0), 0u) << d.err();
  // The socket made before readiness is removed on this failure.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

// Failures of the notifier and of the socket end the start with their
// records; a socket someone else answers on is left alone.
TEST(DaemonTest, ConstructionFailures) {
  TempDir dir;
  const std::string sock = dir / "run/tesknetd.sock";
  {
    SpawnOptions options;
    // A relative NOTIFY_SOCKET is refused before anything is created, so not even the run
    // directory appears.
    options.env = {"NOTIFY_SOCKET=run/notify"};
    Daemon d({"-allow-uid=0", "-socket=" + sock}, options);
    EXPECT_EQ(d.wait(), 1);
    const auto records = d.records();
    ASSERT_EQ(records.size(), 1u) << d.err();
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], "creating service-manager notifier failed");
    EXPECT_EQ(records[0]["error"], "NOTIFY_SOCKET must be an absolute or abstract Unix socket");
    EXPECT_FALSE(fs::exists(dir / "run"));
  }
  {
    // A relative -socket path is refused with its own message.
    Daemon d({"-allow-uid=0", "-socket=relative.sock"}, {});
    EXPECT_EQ(d.wait(), 1);
    const auto records = d.records();
    ASSERT_EQ(records.size(), 1u) << d.err();
    EXPECT_EQ(records[0]["msg"], "opening privileged helper socket failed");
    EXPECT_EQ(records[0]["error"], "socket path must be absolute");
  }
  {
    // Another listener answers on the socket path; the daemon exits with one record and leaves
    // that socket in place, as the last check confirms.
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0750), 0);
    UniqueFd other(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(other.get(), 8), 0);
    Daemon d({"-allow-uid=0", "-socket=" + sock}, {});
    EXPECT_EQ(d.wait(), 1);
    const auto records = d.records();
    ASSERT_EQ(records.size(), 1u) << d.err();
    EXPECT_EQ(records[0]["msg"], "opening privileged helper socket failed");
    EXPECT_EQ(records[0]["error"], "another teskd instance is already listening");
    EXPECT_TRUE(fs::exists(fs::symlink_status(sock)));
  }
}

}  // namespace
}  // namespace tesk::tesknetd
