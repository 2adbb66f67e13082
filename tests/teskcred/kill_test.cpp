// The program killed with SIGKILL at each of its steps in turn. The program
// runs under ptrace; a step is the entry to a system call that changes the
// credential directory or starts a credential-tool run (pidfd_open follows
// every start): the kill lands before that call does anything. Afterwards
// the files must be in the state the interruption rules name, the old key
// must still be there, and the program itself must carry the files on to
// the settled state with the new key.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/command.hpp"
#include "support/credential_namespace.hpp"

// Needed to copy the test process's environment into the traced program's environment.
extern char** environ;

namespace tesk::teskcred {
namespace {

using testing::CredentialState;
using Kind = CredentialState::Kind;
using Bytes = std::vector<uint8_t>;

struct Step {
  // The path is the string the program passed to the call, whether relative or absolute. An Effect
  // matches only if its path is the same string.
  std::string op;  // "link", "rename", "unlink" or another call's name
  std::string path;
};

struct TracedRun {
  // steps counts every matched entry, including the one that was killed; steps_taken holds only
  // the entries that were let through.
  int steps = 0;
  bool killed = false;
  std::vector<Step> steps_taken;  // every step entered before the kill
};

// Reads a NUL-terminated string from the tracee's memory through /proc/<pid>/mem in 256-byte
// chunks, stopping at 4096 bytes. If the file cannot be opened, the result is an empty string.
std::string readTraceeString(pid_t pid, uint64_t address) {
  std::string out;
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[256];
  while (out.size() < 4096) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const auto end = static_cast<const char*>(std::memchr(buf, 0, static_cast<size_t>(n)));
    if (end != nullptr) {
      out.append(buf, static_cast<size_t>(end - buf));
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  (void)::close(fd);
  return out;
}

// Names the step a system call entry is, or returns nullopt.
std::optional<Step> stepOf(pid_t pid, const __ptrace_syscall_info& info) {
  // The path argument differs by call: link and rename use a[1] (the new name), linkat, renameat
  // and renameat2 use a[3], unlink and mkdir use a[0], and unlinkat and mkdirat use a[1].
  const auto& a = info.entry.args;
  switch (info.entry.nr) {
    case SYS_link: return Step{"link", readTraceeString(pid, a[1])};
    case SYS_linkat: return Step{"link", readTraceeString(pid, a[3])};
    case SYS_rename: return Step{"rename", readTraceeString(pid, a[1])};
    case SYS_renameat:
    case SYS_renameat2: return Step{"rename", readTraceeString(pid, a[3])};
    case SYS_unlink: return Step{"unlink", readTraceeString(pid, a[0])};
    case SYS_unlinkat: return Step{"unlink", readTraceeString(pid, a[1])};
    case SYS_fsync: return Step{"fsync", ""};
    case SYS_mkdir: return Step{"mkdir", readTraceeString(pid, a[0])};
    case SYS_mkdirat: return Step{"mkdir", readTraceeString(pid, a[1])};
    case SYS_chmod: return Step{"chmod", ""};
    case SYS_fchmodat: return Step{"chmod", ""};
    // Every credential-tool run is followed by pidfd_open, so it marks the start of a child.
    case SYS_pidfd_open: return Step{"child", ""};
    case SYS_openat:
      // openat counts as a step only when O_CREAT is in its flags (a[2]). Plain opens for reading
      // are ignored.
      if ((a[2] & O_CREAT) != 0) return Step{"create", readTraceeString(pid, a[1])};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Runs the program under ptrace and kills it on entry to step killAt (0: let
// it finish).
TracedRun runKilledAt(const std::vector<std::string>& args, int killAt) {
  TracedRun result;
  std::vector<std::string> argv{TESKCRED_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  // LeakSanitizer, in sanitizer builds, cannot check a traced process.
  std::vector<std::string> env;
  // If ASAN_OPTIONS is already set, detect_leaks=0 is appended to it; otherwise it is added on its
  // own.
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry + ":detect_leaks=0";
    } else {
      env.push_back(entry);
    }
  }
  env.push_back(asan);
  std::vector<char*> cenv;
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // In the child, the standard streams point to /dev/null, and the child stops itself before
    // execve so the parent can set ptrace options before the program runs.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  int status = 0;
  // The first wait consumes that SIGSTOP, so it is never forwarded to the program.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "starting the traced program";
    return result;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
  // TRACESYSGOOD sets bit 0x80 on system-call stops, which tells them apart from real SIGTRAPs.
  // EXITKILL kills the tracee if this process exits, and TRACEEXEC turns the exec into an event
  // stop. Fork events are not traced, so the tool's own system calls are not counted as steps.
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    signal = 0;
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int stop = WSTOPSIG(status);
    if (stop == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) continue;
      // Only entries count, so each call is counted once and a kill can land before the call runs.
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
      auto step = stepOf(pid, info);
      if (!step) continue;
      // Step numbers start at 1, so killAt 0 never matches and the run finishes. After the kill,
      // the loop goes on until waitpid reports the death.
      if (++result.steps == killAt) {
        ::kill(pid, SIGKILL);
        result.killed = true;
        continue;
      }
      result.steps_taken.push_back(*step);
    } else if (stop == SIGTRAP && (status >> 16) != 0) {
      // A ptrace event (the exec): nothing to deliver.
    } else {
      // A real signal stop: the signal is passed on at the next resume rather than swallowed.
      signal = stop;
    }
  }
  // The loop can also end on a waitpid error, so any child not yet reaped is reaped here.
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Only an uninterrupted run must exit 0.
  if (!result.killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    ADD_FAILURE() << "the untraced run failed with status " << status;
  }
  return result;
}

// After a step with this op and path has run, the files are expected to be in state to.
struct Effect {
  std::string op;
  std::string path;
  Kind to;
};

struct Case {
  Kind from;
  std::string command;
  std::vector<Effect> effects;
};

// gtest parameter names allow only letters, digits and underscores, so any other character in
// "<command>_from_<kind name>" becomes '_'.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.command + "_from_" + testing::kindName(info.param.from);
  for (auto& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

CredentialState state() { return testing::readCredentialState(testing::primaryPath, testing::recoveryPath); }

bool holdsKey(const CredentialState& s, const Bytes& key) {
  for (const auto& k : s.keys()) {
    if (k == key) return true;
  }
  return false;
}

class KillTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testing::resetCredentialState(); }
  // systemctl reports inactive, so the offline guard passes for every command, both traced and
  // settling.
  testing::ProgramStub systemctl{"/usr/bin/systemctl", "echo inactive"};

  // Runs the program's own commands until the files are settled with a key
  // other than oldKey (any key when provisioning), checking that oldKey
  // stays until then. Returns the settled key.
  static Bytes settle(const Bytes& oldKey, bool provisioning) {
    for (int round = 0; round < 8; ++round) {
      const auto s = state();
      if (s.kind == Kind::settled && (provisioning || *s.primary != oldKey)) return *s.primary;
      if (!provisioning) {
        EXPECT_TRUE(holdsKey(s, oldKey)) << "old key lost in state " << testing::kindName(s.kind);
      }
      std::string next;
      switch (s.kind) {
        case Kind::unprovisioned: next = "provision"; break;
        case Kind::settled:
        case Kind::halfRotated: next = "rotate"; break;
        case Kind::pending: next = "finalize"; break;
        case Kind::finalized: next = "commit"; break;
        case Kind::primaryLost: next = "recover"; break;
        default: ADD_FAILURE() << "files in no lifecycle state"; return {};
      }
      const auto r = testing::runCommand({TESKCRED_PROGRAM, next});
      if (r.status != 0) {
        ADD_FAILURE() << next << " from " << testing::kindName(s.kind) << " failed: " << r.err;
        return {};
      }
    }
    ADD_FAILURE() << "no settled state reached";
    return {};
  }
};

TEST_P(KillTest, EveryKillLeavesANamedStateAndRecovers) {
  const Case& c = GetParam();
  const Bytes oldKey = testing::testKey(0x11), newKey = testing::testKey(0x22);
  const bool provisioning = c.command == "provision";
  testing::makeCredentialState(c.from, oldKey, newKey);
  const TracedRun clean = runKilledAt({c.command}, 0);
  // The clean run fixes how many kill points exist. Each killed run is assumed to take the same
  // steps in the same order, since at is read from the clean run.
  ASSERT_GT(clean.steps, 3);
  EXPECT_FALSE(clean.killed);

  for (int k = 1; k <= clean.steps; ++k) {
    testing::resetCredentialState();
    testing::makeCredentialState(c.from, oldKey, newKey);
    const TracedRun run = runKilledAt({c.command}, k);
    ASSERT_TRUE(run.killed);
    const Step& at = clean.steps_taken[size_t(k - 1)];
    SCOPED_TRACE("killed at step " + std::to_string(k) + " (" + at.op + " " + at.path + ")");

    // Effects are applied in step order, and a later match overrides an earlier one. For example,
    // rotate from settled killed after the recovery link but before the primary rename yields
    // halfRotated.
    Kind expected = c.from;
    for (const auto& step : run.steps_taken) {
      for (const auto& e : c.effects) {
        if (e.op == step.op && e.path == step.path) expected = e.to;
      }
    }
    const auto s = state();
    EXPECT_EQ(testing::kindName(s.kind), testing::kindName(expected));
    // A commit that reached settled has removed the file holding the old key, so the old-key check
    // is skipped there and for provisioning.
    if (!provisioning && !(s.kind == Kind::settled && c.command == "commit")) {
      EXPECT_TRUE(holdsKey(s, oldKey)) << "old key lost";
    }
    std::optional<Bytes> minted;
    // If an 85-byte key set already sits in the recovery file, its active key was minted before
    // the kill, and settling must keep that key instead of minting another.
    if (s.recovery && s.recovery->size() == 85) minted = testing::keySetActive(*s.recovery);
    const Bytes settled = settle(oldKey, provisioning);
    ASSERT_EQ(settled.size(), 32u);
    if (minted) {
      EXPECT_EQ(settled, *minted);
    }
    if (!provisioning) {
      EXPECT_NE(settled, oldKey);
    }
  }
}

// Short names for the fixed paths, used in the table below.
const std::string& primary = testing::primaryPath;
const std::string& recovery = testing::recoveryPath;

// Each case lists only the steps that change the lifecycle state. Every other step must leave the
// files in the starting state.
INSTANTIATE_TEST_SUITE_P(
    Program, KillTest,
    ::testing::Values(Case{Kind::unprovisioned, "provision", {{"link", primary, Kind::settled}}},
                      Case{Kind::settled,
                           "rotate",
                           {{"link", recovery, Kind::halfRotated}, {"rename", primary, Kind::pending}}},
                      Case{Kind::halfRotated, "rotate", {{"rename", primary, Kind::pending}}},
                      Case{Kind::pending, "finalize", {{"rename", primary, Kind::finalized}}},
                      Case{Kind::finalized, "commit", {{"unlink", recovery, Kind::settled}}},
                      Case{Kind::finalized, "recover", {{"rename", primary, Kind::pending}}},
                      Case{Kind::primaryLost, "recover", {{"rename", primary, Kind::pending}}}),
    caseName);

}  // namespace
}  // namespace tesk::teskcred
