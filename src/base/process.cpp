#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

extern char** environ;

namespace tesk {

namespace {

// Moves a descriptor above the standard streams, so that placing the child's
// streams on 0, 1 and 2 never overwrites another source descriptor (possible
// when this process runs with a standard stream closed).
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (d < 0) return fail(Error::syscall("fcntl", errno));
  return UniqueFd(d);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::syscall("pipe2", errno));
  Pipe out{UniqueFd(p[0]), UniqueFd(p[1])};
  out.read = TRY(aboveStdio(std::move(out.read)));
  out.write = TRY(aboveStdio(std::move(out.write)));
  return out;
}

Result<UniqueFd> openDevNull(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail(Error::path("open", "/dev/null", errno));
  return aboveStdio(UniqueFd(fd));
}

Status setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::syscall("fcntl", errno));
  return {};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The descriptors that become the child's standard streams.
struct ChildStdio {
  int in;
  int out;
  int err;
};

// Starts the program with exactly the three streams open: every other
// descriptor is closed in the child (close_range), on top of close-on-exec.
// Signal dispositions start at their defaults and no signal is blocked, so the
// child does not inherit this process's ignored or blocked signals.
// Returns the pid or the errno of the failed start.
std::expected<pid_t, int> spawn(const std::string& path, const std::vector<std::string>& args, ChildStdio stdio) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnFileActions fa;
  int rc = ::posix_spawn_file_actions_adddup2(fa.get(), stdio.in, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), stdio.out, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), stdio.err, STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  if (rc != 0) return std::unexpected(rc);

  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

Error exitError(int status) {
  if (WIFEXITED(status)) return errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr ? descr : sprintf("signal %d", sig);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (WCOREDUMP(status)) name += " (core dumped)";
    return errorf("signal: %s", name);
  }
  return errorf("wait status %d", status);
}

// A started child: killed and reaped on every way out unless it was reaped
// already. With a process descriptor the kill can never reach a recycled pid.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill();
      reap();
    }
  }

  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }

  void kill() {
    if (reaped_) return;
    if (pidfd_) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    } else {
      (void)::kill(pid_, SIGKILL);
    }
  }

  // Waits for the child to end and collects its status.
  void reap() {
    if (reaped_) return;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    collect(r, status);
  }

  // Collects the status if the child has ended; true once reaped.
  bool tryReap() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    collect(r, status);
    return reaped_;
  }

  // The run's verdict from the child's status.
  Status result() const {
    if (waitErr_ != 0) return fail(Error::syscall("wait", waitErr_));
    if (status_ != 0) return fail(exitError(status_));
    return {};
  }
  bool failed() const { return waitErr_ != 0 || status_ != 0; }

 private:
  void collect(pid_t r, int status) {
    if (r == pid_) {
      status_ = status;
      reaped_ = true;
    } else if (r < 0 && errno != EINTR) {
      // Reaped behind our back (SIGCHLD ignored, or a wait for any child
      // elsewhere): the status is lost.
      waitErr_ = errno;
      reaped_ = true;
    }
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
  int waitErr_ = 0;
};

// Writes to the child's standard input without letting a closed pipe raise
// SIGPIPE in this process: the signal is blocked for the call and a SIGPIPE
// the write itself raised is taken back.
ssize_t writeNoSigpipe(int fd, const uint8_t* data, size_t len) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigemptyset(&pendingBefore);
  (void)::sigpending(&pendingBefore);
  (void)::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, len);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    const timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Clears a chunk of child output (which may be key material) when it goes.
struct WipedChunk {
  std::array<uint8_t, 65536> bytes;
  ~WipedChunk() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// Without a process descriptor the child's end is noticed by polling.
constexpr int kReapPollMs = 10;

}  // namespace

Status runProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                  const RunOptions& options) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  if (path.empty() || path.front() != '/') {
    return fail(errorf("fork/exec %s: program path must be absolute", path).withErrno(EINVAL));
  }
  const auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(path) || std::any_of(args.begin(), args.end(), hasNul)) {
    return fail(Error::path("fork/exec", path, EINVAL));
  }

  // The child's ends of its streams; ours are kept in `in` and `out`.
  UniqueFd childIn;
  UniqueFd childOut;
  UniqueFd childErr;
  UniqueFd in;
  UniqueFd out;
  if (options.input) {
    auto p = TRY(makePipe());
    childIn = std::move(p.read);
    in = std::move(p.write);
    TRY(setNonBlocking(in.get()));
  } else {
    childIn = TRY(openDevNull(O_RDONLY));
  }
  if (options.stdoutSink) {
    auto p = TRY(makePipe());
    out = std::move(p.read);
    childOut = std::move(p.write);
    TRY(setNonBlocking(out.get()));
  } else {
    childOut = TRY(openDevNull(O_WRONLY));
  }
  if (options.stderrMode == StderrMode::SameAsStdout) {
    childErr = TRY(dupFd(childOut.get()));
  } else {
    childErr = TRY(openDevNull(O_WRONLY));
  }

  const auto pid = spawn(path, args, {childIn.get(), childOut.get(), childErr.get()});
  if (!pid) return fail(Error::path("fork/exec", path, pid.error()));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  Child child(*pid, UniqueFd(pidfd >= 0 ? pidfd : -1));
  // Only the child holds its ends now: our standard-output end sees end of
  // file once every writer is gone.
  childIn.reset();
  childOut.reset();
  childErr.reset();

  const std::span<const uint8_t> input = options.input.value_or(std::span<const uint8_t>{});
  size_t written = 0;
  if (in && written == input.size()) in.reset();

  std::optional<Error> copyErr;
  WipedChunk chunk;
  for (;;) {
    if (ctx.done()) {
      // A child that ended on its own and failed reports that; otherwise
      // (killed now, or its output still held open by a grandchild) the run
      // ends with the context's error.
      const bool endedAlone = child.reaped();
      child.kill();
      child.reap();
      if (endedAlone && child.failed()) return child.result();
      return fail(std::move(*ctx.err()));
    }
    if (child.reaped() && !out) break;

    pollfd fds[4];
    int n = 0;
    int outIdx = -1, inIdx = -1, pidIdx = -1;
    if (out) {
      outIdx = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (in) {
      inIdx = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (!child.reaped() && child.pidfd() >= 0) {
      pidIdx = n;
      fds[n++] = {child.pidfd(), POLLIN, 0};
    }
    fds[n++] = {ctx.wakeFd(), POLLIN, 0};
    int timeout = ctx.pollTimeoutMs();
    if (!child.reaped() && child.pidfd() < 0 && (timeout < 0 || timeout > kReapPollMs)) timeout = kReapPollMs;

    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::syscall("poll", errno));  // the child is killed and reaped by its owner
    }

    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      const ssize_t r = ::read(out.get(), chunk.bytes.data(), chunk.bytes.size());
      if (r > 0) {
        if (!copyErr) {
          auto w = options.stdoutSink->write(std::span<const uint8_t>(chunk.bytes.data(), static_cast<size_t>(r)));
          if (!w) copyErr = std::move(w).error();
        }
        ::explicit_bzero(chunk.bytes.data(), static_cast<size_t>(r));
      } else if (r == 0) {
        out.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        if (!copyErr) copyErr = Error::syscall("read", errno);
        out.reset();
      }
    }

    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t w = writeNoSigpipe(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its input early (EPIPE): what it read is its business.
        if (errno != EPIPE && !copyErr) copyErr = Error::syscall("write", errno);
        in.reset();
      }
    }

    if (pidIdx >= 0 ? fds[pidIdx].revents != 0 : child.pidfd() < 0) {
      if (child.tryReap()) in.reset();
    }
  }

  if (child.failed()) return child.result();
  if (copyErr) return fail(std::move(*copyErr));
  return {};
}

ProcessOutput runProcessOutput(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               StderrMode stderrMode, std::optional<std::span<const uint8_t>> input) {
  BufferSink sink;
  RunOptions options;
  options.input = input;
  options.stdoutSink = &sink;
  options.stderrMode = stderrMode;
  Status status = runProcess(ctx, path, args, options);
  return ProcessOutput{std::move(sink.bytes), std::move(status)};
}

}  // namespace tesk
