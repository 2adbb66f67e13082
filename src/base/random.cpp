/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tesk {

Status fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::syscall("getrandom", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Adapts fillRandom to the RandomSource function type.
RandomSource systemRandom() { return fillRandom; }

}  // namespace tesk
