// Drives the whole tesknetd program for bench/daemon.sh: start-up time to
// readiness, and resident memory and descriptors over many requests.
//
//   daemon_bench startup RUNS WARMUP {--ready|--exit} LABEL 'COMMAND ARGS' ...
//       For each case (the command is split at blanks): --ready starts it
//       with NOTIFY_SOCKET naming a datagram socket owned here, times from
//       just before the spawn to the arrival of "READY=1", then sends
//       SIGTERM and requires "STOPPING=1" and exit status 0; --exit times
//       from just before the spawn to the exit (status 0 required). The
//       cases take turns; WARMUP rounds first, then RUNS counted rounds.
//       Prints min / median / mean / max in milliseconds per case.
//   daemon_bench load REQUESTS SOCKET PROGRAM [ARGS...]
//       Starts PROGRAM (tesknetd listening on SOCKET), waits for READY=1, sends
//       REQUESTS requests and prints VmHWM, VmRSS, threads and open
//       descriptors of the daemon before and at 10k, 50k and the end, then
//       a breakdown of its resident memory by mapping, then stops it.
//
// The child's standard output and error go to /dev/null unless
// DAEMON_BENCH_STDERR names a file for its standard error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "netadmin/client.hpp"
#include "netadmin/protocol.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tesk::Context;
using tesk::UniqueFd;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// A datagram socket bound to a path in a fresh private directory: the
// service manager's end of the readiness protocol.
class notifySocket {
 public:
  notifySocket() {
    char tmpl[] = "/tmp/daemon-bench-notify-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) dieErrno("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) dieErrno("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) dieErrno("bind notify socket");
  }
  ~notifySocket() {
    (void)::unlink(path_.c_str());
    (void)::rmdir(dir_.c_str());
  }
  notifySocket(const notifySocket&) = delete;
  notifySocket& operator=(const notifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or nothing after timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      break;
    }
    char buf[256];
    const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(got));
  }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
};

// Starts argv with NOTIFY_SOCKET set (when notify is non-empty) in an
// environment of its own; standard output and error go to /dev/null (or
// standard error to DAEMON_BENCH_STDERR).
pid_t spawn(const std::vector<std::string>& argv, const std::string& notify) {
  std::vector<std::string> envText = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  if (!notify.empty()) envText.push_back("NOTIFY_SOCKET=" + notify);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  const char* errPath = std::getenv("DAEMON_BENCH_STDERR");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath ? errPath : "/dev/null", O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Nothing of this process's other descriptors reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    dieErrno("posix_spawn " + argv[0]);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) dieErrno("waitpid");
  }
  return status;
}

// Sends SIGTERM, expects "STOPPING=1" and a clean exit.
void stop(pid_t pid, notifySocket& notify) {
  if (::kill(pid, SIGTERM) != 0) dieErrno("kill");
  auto msg = notify.receive(10s);
  if (!msg || *msg != "STOPPING=1") die("no STOPPING=1 after SIGTERM");
  const int status = waitExit(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("program did not exit with status 0");
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printSummary(const char* label, const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  const size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("%-18s %-11s runs %zu  min %6.3f ms  median %6.3f ms  mean %6.3f ms  max %7.3f ms\n", label, what, n,
              ms.front(), median, sum / static_cast<double>(n), ms.back());
}

std::vector<std::string> programArgs(int argc, char** argv, int first) {
  std::vector<std::string> out;
  for (int i = first; i < argc; ++i) out.emplace_back(argv[i]);
  if (out.empty()) die("no program given");
  return out;
}

// One program of the start-up comparison.
struct startupCase {
  std::string label;
  bool untilExit = false;  // time to the exit rather than to READY=1
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// The time from just before the spawn to READY=1 (or to the exit).
double timeOnce(const startupCase& c) {
  if (c.untilExit) {
    const auto start = Clock::now();
    const pid_t pid = spawn(c.argv, "");
    const int status = waitExit(pid);
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(c.argv[0] + " failed");
    return millis(end - start);
  }
  notifySocket notify;
  const auto start = Clock::now();
  const pid_t pid = spawn(c.argv, notify.path());
  auto msg = notify.receive(10s);
  const auto end = Clock::now();
  if (!msg || *msg != "READY=1") {
    (void)::kill(pid, SIGKILL);
    (void)waitExit(pid);
    die("no READY=1 from " + c.argv[0]);
  }
  stop(pid, notify);
  return millis(end - start);
}

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  if (out.empty()) die("empty command");
  return out;
}

// The cases take turns, one run each, so that a change in the machine's
// load reaches all of them alike; the first warmup rounds are not counted.
int startupMode(int runs, int warmup, int argc, char** argv, int first) {
  std::vector<startupCase> cases;
  for (int i = first; i + 2 < argc; i += 3) {
    const std::string_view kind = argv[i];
    if (kind != "--ready" && kind != "--exit") return 2;
    cases.push_back({argv[i + 1], kind == "--exit", splitBlanks(argv[i + 2]), {}});
  }
  if (cases.empty() || runs < 1) return 2;
  for (int round = 0; round < warmup + runs; ++round) {
    for (auto& c : cases) {
      const double ms = timeOnce(c);
      if (round >= warmup) c.ms.push_back(ms);
    }
  }
  for (const auto& c : cases) printSummary(c.label.c_str(), c.untilExit ? "to exit" : "to READY=1", c.ms);
  return 0;
}

// ---- load ----

// The lines of /proc/PID/status that matter here.
struct processSample {
  long hwmKiB = -1, rssKiB = -1, anonKiB = -1, fileKiB = -1;
  long pssKiB = -1, privateKiB = -1;  // proportional share; pages no other process maps
  int threads = -1, fds = -1;
};

long statusField(const std::string& text, std::string_view name) {
  const auto at = text.find(std::string(name) + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + name.size() + 1);
}

processSample sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  processSample out;
  out.hwmKiB = statusField(s, "VmHWM");
  out.rssKiB = statusField(s, "VmRSS");
  out.anonKiB = statusField(s, "RssAnon");
  out.fileKiB = statusField(s, "RssFile");
  out.threads = static_cast<int>(statusField(s, "Threads"));
  std::ifstream rollupIn(dir + "/smaps_rollup");
  std::stringstream rollup;
  rollup << rollupIn.rdbuf();
  const std::string r = rollup.str();
  out.pssKiB = statusField(r, "\nPss");
  out.privateKiB = statusField(r, "\nPrivate_Clean") + statusField(r, "\nPrivate_Dirty");
  out.fds = 0;
  // The listing itself opens no descriptor in the daemon.
  if (auto* d = ::opendir((dir + "/fd").c_str())) {
    while (auto* e = ::readdir(d)) out.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  return out;
}

// What the daemon's descriptors refer to.
std::string descriptorTargets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::pair<int, std::string>> fds;
  if (auto* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      fds.emplace_back(std::atoi(e->d_name), n < 0 ? "?" : std::string(target, static_cast<size_t>(n)));
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const auto& [fd, target] : fds) out += "  " + std::to_string(fd) + " -> " + target + "\n";
  return out;
}

// A sample taken once the daemon has finished the last exchange (closed the
// connection, sent its reply) and waits in accept again.
processSample settledSample(pid_t pid) {
  std::this_thread::sleep_for(50ms);
  return sample(pid);
}

void printSample(const char* label, long done, const processSample& s) {
  std::printf(
      "%-6s requests %6ld  VmHWM %4ld KiB  VmRSS %4ld KiB (anon %3ld, file %4ld)  Pss %4ld KiB  private %4ld KiB  "
      "threads %d  fds %d\n",
      label, done, s.hwmKiB, s.rssKiB, s.anonKiB, s.fileKiB, s.pssKiB, s.privateKiB, s.threads, s.fds);
}

// Resident memory of the daemon by mapping: files by name, anonymous
// mappings one by one with their size (a thread stack shows as 8 MiB).
void printMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  struct usage {
    long rss = 0, pss = 0, priv = 0, size = 0;
  };
  std::map<std::string, usage> byName;
  std::string line, name;
  long size = 0;
  int anonIndex = 0;
  while (std::getline(in, line)) {
    // Mapping headers begin with a lower-case hexadecimal address, field
    // lines with a capitalised name.
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || (line[0] >= 'a' && line[0] <= 'f'))) {
      // "start-end perms offset dev inode [path]"
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f >> std::ws, path);
      const auto dash = range.find('-');
      size = static_cast<long>((std::stoul(range.substr(dash + 1), nullptr, 16) -
                                std::stoul(range.substr(0, dash), nullptr, 16)) /
                               1024);
      if (path.empty()) {
        name = "[anon #" + std::to_string(++anonIndex) + " " + perms + " " + std::to_string(size) + " KiB]";
      } else {
        name = path.substr(path.rfind('/') + 1);
      }
      byName[name].size += size;
      continue;
    }
    long v = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &v) == 1) byName[name].rss += v;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &v) == 1) byName[name].pss += v;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &v) == 1) byName[name].priv += v;
    if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &v) == 1) byName[name].priv += v;
  }
  std::vector<std::pair<std::string, usage>> rows(byName.begin(), byName.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  std::printf("resident memory by mapping (KiB):\n     rss     pss  private  mapped  name\n");
  usage total;
  for (const auto& [n, u] : rows) {
    if (u.rss == 0) continue;
    total.rss += u.rss;
    total.pss += u.pss;
    total.priv += u.priv;
    total.size += u.size;
    std::printf("  %6ld  %6ld  %7ld  %6ld  %s\n", u.rss, u.pss, u.priv, u.size, n.c_str());
  }
  std::printf("  %6ld  %6ld  %7ld  %6ld  total\n", total.rss, total.pss, total.priv, total.size);
}

constexpr std::string_view rejected = R"({"version":5,"operation":"close_tun"})";

tesk::netadmin::request tunRequest(std::string_view op, int routeSet) {
  tesk::netadmin::request r;
  r.Version = tesk::netadmin::protocolVersion;
  r.Operation = std::string(op);
  r.Addresses = std::vector<std::string>{"100.64.0.1/32"};
  const std::string base = routeSet == 0 ? "100.64.1." : "100.64.2.";
  r.Routes = std::vector<std::string>{base + "1/32", base + "2/32", base + "3/32"};
  return r;
}

// One exchange of the mix; false when the answer was not the expected one.
// Out of every 100 requests: one "open_tun" (the TUN descriptor is held for
// the next two) and two "set_tun_routes"; out of every 1000 also one body of
// exactly 32768 bytes (a rejected request padded with blanks), one of 32769
// bytes (framing refused) and one that is not JSON; the rest the cheap
// rejected request.
bool exchange(const Context& ctx, const std::string& socket, long i, UniqueFd& tun, long& tunOps) {
  using namespace tesk::netadmin;
  const long slot = i % 1000;
  auto expectCode = [&](std::string_view body, std::string_view code) {
    auto reply = callRaw(ctx, socket, body);
    return reply && !reply->File && reply->Body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
  };
  if (slot % 100 == 50) {
    auto reply = Call(ctx, socket, tunRequest(opOpenTUN, 0));
    if (!reply || !reply->Response.OK || !reply->File) return false;
    tun = std::move(reply->File);
    ++tunOps;
    return true;
  }
  if (slot % 100 == 51 || slot % 100 == 52) {
    auto reply = Call(ctx, socket, tunRequest(opSetTUNRoutes, slot % 100 == 51 ? 1 : 0));
    ++tunOps;
    const bool ok = reply && reply->Response.OK && !reply->File;
    if (slot % 100 == 52) tun.reset();  // the interface goes with the last descriptor
    return ok;
  }
  if (slot == 503) {
    std::string body(rejected);
    body.resize(32768, ' ');
    return expectCode(body, "unsupported_request");
  }
  if (slot == 504) return expectCode(std::string(32769, ' '), "invalid_request");
  if (slot == 505) return expectCode("{\"version\":5,", "invalid_request");
  return expectCode(rejected, "unsupported_request");
}

int loadMode(long requests, const std::string& socket, const std::vector<std::string>& program) {
  notifySocket notify;
  const pid_t pid = spawn(program, notify.path());
  auto msg = notify.receive(10s);
  if (!msg || *msg != "READY=1") {
    (void)::kill(pid, SIGKILL);
    (void)waitExit(pid);
    die("no READY=1 from " + program[0]);
  }
  printSample("ready", 0, settledSample(pid));
  std::printf("descriptors when ready:\n%s", descriptorTargets(pid).c_str());

  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30min);
  UniqueFd tun;
  long failed = 0, tunOps = 0;
  const auto start = Clock::now();
  for (long i = 0; i < requests; ++i) {
    failed += !exchange(ctx, socket, i, tun, tunOps);
    const long done = i + 1;
    if (done == requests) break;
    if (done == 1000) printSample("1k", done, settledSample(pid));
    if (done == 10000) printSample("10k", done, settledSample(pid));
    if (done == 50000) printSample("50k", done, settledSample(pid));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  tun.reset();
  printSample("end", requests, settledSample(pid));
  std::printf("descriptors at the end:\n%s", descriptorTargets(pid).c_str());
  std::printf("requests %ld (tun operations %ld), failed %ld, %.1f s, %.0f requests/s\n", requests, tunOps, failed,
              seconds, static_cast<double>(requests) / seconds);
  printMappings(pid);
  stop(pid, notify);
  cancel();
  return failed == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: daemon_bench startup RUNS WARMUP {--ready|--exit} LABEL 'COMMAND ARGS' ...\n"
               "       daemon_bench load REQUESTS SOCKET PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  (void)::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argv[1];
  if (argc < 4) return usage();
  if (mode == "startup" && argc >= 7) {
    const int rc = startupMode(std::atoi(argv[2]), std::atoi(argv[3]), argc, argv, 4);
    return rc == 2 ? usage() : rc;
  }
  if (mode == "load" && argc >= 5) return loadMode(std::atol(argv[2]), argv[3], programArgs(argc, argv, 4));
  return usage();
}
