#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tesk {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() noexcept {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::syscall("close", errno));
  return {};
}

Result<UniqueFd> dupFd(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return fail(Error::syscall("fcntl", errno));
  return UniqueFd(d);
}

}  // namespace tesk
