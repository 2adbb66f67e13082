/*
 * Implements a packetConn's nonblocking send and receive with a deadline and a context wake-up,
 * builds SCM_RIGHTS control data, and dials. Each send or receive first checks the deadline. It
 * then tries the system call with MSG_DONTWAIT, and on EAGAIN waits in wait until the socket is
 * ready, the deadline passes or the watched context ends, then tries again. dialPacket copies the
 * context's deadline onto the new connection.
 */
#include "netadmin/conn.hpp"

#include "netadmin/descriptors.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "netadmin/descriptors.hpp"

namespace tesk::netadmin {

namespace {

// Rounds up so that 0.4 ms left polls for 1 ms instead of 0, which would spin; the cap keeps the
// value within an int.
int ceilMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

Status packetConn::wait(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      const auto left = *deadline_ - Clock::now();
      // Checked on every pass, so a poll that timed out returns here on the next pass.
      if (left <= Clock::duration::zero()) return fail(errIOTimeout);
      timeout = ceilMillis(left);
    }
    int wake = -1;
    if (ctx_ != nullptr) {
      if (auto e = ctx_->err()) return fail(std::move(*e));
      const int ct = ctx_->pollTimeoutMs();
      // The shorter limit wins: a 300 ms deadline and a context limit of 100 ms poll for 100 ms.
      if (ct >= 0 && (timeout < 0 || ct < timeout)) timeout = ct;
      wake = ctx_->wakeFd();
    }
    // With wake at -1, poll ignores the second entry.
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::syscall("poll", errno));
    }
    // Any event on the socket, error or hangup included, returns so that the retried system call
    // reports it; a wake-up or timeout loops back to the deadline and context checks.
    if (fds[0].revents != 0) return {};
  }
}

Status packetConn::checkDeadline() const {
  if (deadline_ && Clock::now() >= *deadline_) return fail(errIOTimeout);
  return {};
}

Result<receivedPacket> packetConn::receive(size_t bodyCapacity, size_t controlCapacity) {
  // The deadline is checked even when a packet is already waiting.
  TRY(checkDeadline());
  receivedPacket p;
  // A fresh buffer each time, not cleared first: only received bytes are kept.
  p.body.resize_and_overwrite(bodyCapacity, [](char*, size_t n) { return n; });
  p.control.resize(controlCapacity);
  for (;;) {
    iovec iov{p.body.data(), p.body.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A zero capacity passes no control buffer.
    msg.msg_control = controlCapacity > 0 ? p.control.data() : nullptr;
    msg.msg_controllen = controlCapacity;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      p.body.resize(static_cast<size_t>(n));
      // The kernel sets msg_controllen to the control bytes it actually wrote.
      p.control.resize(msg.msg_controllen);
      p.flags = msg.msg_flags;
      return p;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::syscall("recvmsg", errno));
    TRY(wait(POLLIN));
  }
}

Result<size_t> packetConn::sendWithControl(std::string_view body, std::span<const unsigned char> control) {
  TRY(checkDeadline());
  for (;;) {
    // iovec takes a non-const pointer, but sendmsg only reads the body.
    iovec iov{const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.empty() ? nullptr : const_cast<unsigned char*>(control.data());
    msg.msg_controllen = control.size();
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::syscall("sendmsg", errno));
    TRY(wait(POLLOUT));
  }
}

Result<size_t> packetConn::send(std::string_view body, int passFd) {
  // A negative passFd sends no control data.
  if (passFd < 0) return sendWithControl(body, {});
  const auto control = descriptorControlFor(passFd);
  return sendWithControl(body, control.bytes);
}

std::vector<unsigned char> rightsControl(std::span<const int> fds) {
  const size_t data = fds.size_bytes();
  // CMSG_SPACE adds header and padding; with no descriptors the message is just a header, and
  // nothing is copied.
  std::vector<unsigned char> out(CMSG_SPACE(data));
  auto* c = reinterpret_cast<cmsghdr*>(out.data());
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(data);
  if (data > 0) std::memcpy(CMSG_DATA(c), fds.data(), data);
  return out;
}

Result<packetConn> dialPacket(const Context& ctx, const std::string& path) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero that the zeroed addr supplies, so the path must
  // be shorter than the array.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(Error::path("dial", path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::syscall("socket", errno));
  // A full listen queue makes connect wait; the send timeout bounds it.
  if (const int ms = ctx.pollTimeoutMs(); ms >= 0) {
    // Example: 2500 ms becomes 2 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // A zero SO_SNDTIMEO means no timeout at all, so 0 ms becomes 1 µs.
    if (ms == 0) tv.tv_usec = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return fail(Error::syscall("setsockopt", errno));
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::path("dial", path, errno));
  }
  packetConn conn(std::move(fd));
  conn.setDeadline(ctx.deadline());
  return conn;
}

}  // namespace tesk::netadmin
