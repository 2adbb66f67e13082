/*
 * Runs a test body in a forked child that has entered a new network namespace, then replays the
 * child's failures in the parent. The child collects its gtest results with fake reporters and
 * writes each failed result to a pipe as a length-prefixed file name, a line and a message. The
 * parent reads the pipe until EOF or the deadline, kills the child if the deadline passes, and
 * reaps it. It then re-adds each failure at its original file and line and adds its own failures
 * for a torn record, a timeout, a signal or a nonzero exit. Standard I/O must be flushed before
 * the fork.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace tesk::testing {

namespace {

// One failure recorded in the child, as sent over the pipe: the file, the
// line and the message, each length-prefixed.
struct Failure {
  std::string file;
  int32_t line = 0;
  std::string message;
};

// Retries a write interrupted by EINTR. Any other error or a zero write drops the rest silently.
void writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent is gone; nothing left to report to
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void writeString(int fd, const std::string& s) {
  // The length goes out as a native-endian uint32_t. Both ends are forks of one process, so the
  // parent reads it back in the same layout.
  const auto size = static_cast<uint32_t>(s.size());
  writeAll(fd, &size, sizeof size);
  writeAll(fd, s.data(), s.size());
}

void sendFailure(int fd, const ::testing::TestPartResult& r) {
  // A result can have no file name (a null pointer), which is sent as an empty string.
  writeString(fd, r.file_name() ? r.file_name() : "");
  const int32_t line = r.line_number();
  writeAll(fd, &line, sizeof line);
  writeString(fd, r.message());
}

// The child dies with SIGKILL if the parent exits first, so a crashed test process leaves no stray
// child.
[[noreturn]] void runChild(int reportFd, const std::function<void()>& body) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  {
    // Collects every result of the body (also when the caller itself
    // intercepts results, as EXPECT_NONFATAL_FAILURE does) for the parent.
    ::testing::TestPartResultArray results;
    {
      using Reporter = ::testing::ScopedFakeTestPartResultReporter;
      // Two reporters are installed: one catches results from other threads, and the one for this
      // thread is installed last, so results on the calling thread also reach the array. Both are
      // removed at the end of the inner scope, before the array is read.
      Reporter collectOtherThreads(Reporter::INTERCEPT_ALL_THREADS, &results);
      Reporter collectThisThread(Reporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      } else {
        try {
          body();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "exception in network namespace: " << e.what();
        } catch (...) {
          ADD_FAILURE() << "unknown exception in network namespace";
        }
      }
    }
    // Only failed results are sent. Successes and other non-failures stay in the child.
    for (int i = 0; i < results.size(); ++i) {
      if (results.GetTestPartResult(i).failed()) sendFailure(reportFd, results.GetTestPartResult(i));
    }
  }
  (void)std::fflush(nullptr);
  ::_exit(0);
}

// Parses the records the child sent; a torn tail (the child died while
// writing) is reported as such.
std::vector<Failure> parseFailures(const std::string& bytes, bool& torn) {
  // The parser reads the same layout sendFailure writes: a string, a 32-bit line, then a second
  // string. A length or field that runs past the received bytes marks the tail as torn. For
  // example, a record of 4 + 4 + 4 + 4 + 1 = 17 bytes cut off after 10 bytes is torn.
  std::vector<Failure> out;
  size_t pos = 0;
  auto take = [&](void* dst, size_t n) {
    // pos never passes bytes.size(), so this subtraction cannot wrap.
    if (bytes.size() - pos < n) return false;
    std::memcpy(dst, bytes.data() + pos, n);
    pos += n;
    return true;
  };
  auto takeString = [&](std::string& s) {
    uint32_t size = 0;
    if (!take(&size, sizeof size) || bytes.size() - pos < size) return false;
    s.assign(bytes, pos, size);
    pos += size;
    return true;
  };
  torn = false;
  while (pos < bytes.size()) {
    Failure f;
    if (!takeString(f.file) || !take(&f.line, sizeof f.line) || !takeString(f.message)) {
      torn = true;
      break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

void inNetworkNamespace(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  int fds[2];
  // ASSERT_EQ returns from this void function when the pipe cannot be made. O_CLOEXEC keeps the
  // pipe out of programs the body starts.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  // Buffered output would otherwise be written twice, once by each process.
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    (void)::close(fds[0]);
    (void)::close(fds[1]);
    return;
  }
  if (pid == 0) {
    (void)::close(fds[0]);
    // runChild never returns; it ends with _exit(0).
    runChild(fds[1], body);
  }
  (void)::close(fds[1]);

  // Closing the parent's copy of the write end is what lets read return 0 (EOF) once the child has
  // exited or closed its end.
  std::string bytes;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed on every pass, so repeated reads and EINTR retries together
    // never wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll error other than EINTR ends the loop without counting as a timeout.
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  (void)::close(fds[0]);
  // The child is killed only after a timeout. In every case it is reaped, and waitpid is retried
  // across EINTR.
  if (timedOut) (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  bool torn = false;
  // Bytes received before a timeout or crash are still parsed and replayed; only a record cut off
  // mid-way is lost.
  for (const auto& f : parseFailures(bytes, torn)) {
    ADD_FAILURE_AT(f.file.c_str(), f.line) << f.message;
  }
  if (torn) ADD_FAILURE() << "network namespace child died while reporting a failure";
  if (timedOut) {
    ADD_FAILURE() << "network namespace child killed after " << timeout.count() << " ms";
  } else if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "network namespace child killed by signal " << WTERMSIG(status);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "network namespace child exited with status " << WEXITSTATUS(status);
  }
}

}  // namespace tesk::testing
