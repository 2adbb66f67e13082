/*
 * Runs a program without a shell and collects its exit status and both output streams.
 * `posix_spawn` starts the child with standard input from /dev/null and with stdout and stderr on
 * two pipes. The parent polls both pipes until each reaches end of file, reading whichever is
 * ready, so a child that fills one pipe while the other is unread cannot stall the run. The child
 * is reaped only after both pipes close. `mustRun` wraps `runCommand` and records a test failure
 * on a nonzero status.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tesk::testing {

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int out[2], err[2];
  // The pipes are close-on-exec, so the child keeps only the copies that dup2 places on fds 1 and
  // 2. If a pipe cannot be made, the result keeps status -1.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    (void)::close(out[0]);
    (void)::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // `posix_spawn` does not search PATH, so args[0] must be a path. It returns an error number
  // instead of setting errno, which is why `rc` is passed to strerror.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  (void)::close(out[1]);
  (void)::close(err[1]);
  // The parent's write ends are already closed. Without that, the reads below would never reach
  // end of file.
  if (rc != 0) {
    result.err = std::strerror(rc);
    (void)::close(out[0]);
    (void)::close(err[0]);
    return result;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe set to -1 has reached end of file and been closed; `poll` ignores negative fds.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file, or a read error other than EINTR, closes that pipe and counts it as done.
      if (n <= 0) {
        (void)::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) (void)::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code; a child killed by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string mustRun(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  if (r.status != 0) {
    std::string line;
    // The arguments are joined with single spaces for the message, so {"/bin/ls", "-l"} reads
    // "/bin/ls -l".
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    ADD_FAILURE() << line << ": status " << r.status << ": " << r.err;
  }
  return r.out;
}

}  // namespace tesk::testing
