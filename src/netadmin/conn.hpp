// One connected sequenced-packet Unix socket with a deadline.
//
// Shared by the helper server and its client: both sides exchange exactly
// one packet each way, possibly with one descriptor beside the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace tesk::netadmin {

// The error of an operation that ran past its connection's deadline.
inline constexpr ErrorKind errIOTimeout{"i/o timeout"};

// What one receive delivered: the body (at most the buffer size asked for),
// the control bytes and the recvmsg flags (MSG_TRUNC, MSG_CTRUNC).
struct receivedPacket {
  std::string body;
  std::vector<unsigned char> control;
  int flags = 0;
};

class packetConn {
 public:
  packetConn() = default;
  explicit packetConn(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.valid(); }

  // Every send and receive fails with errIOTimeout once this point has
  // passed, even when it would not have to wait. nullopt: no deadline.
  void setDeadline(std::optional<Clock::time_point> deadline) noexcept { deadline_ = deadline; }
  // A further descriptor that ends a wait when it turns readable (a
  // context's wake-up descriptor); the wait then fails with the context's
  // error. nullptr: none.
  void watch(const Context* ctx) noexcept { ctx_ = ctx; }

  // Receives one packet into buffers of bodyCapacity and controlCapacity
  // bytes. A packet of zero bytes, like the end of the peer's stream, gives
  // an empty body. Received descriptors are close-on-exec.
  Result<receivedPacket> receive(size_t bodyCapacity, size_t controlCapacity);

  // Sends one packet with body and, when passFd >= 0, one SCM_RIGHTS
  // descriptor; returns the body bytes the kernel took.
  Result<size_t> send(std::string_view body, int passFd = -1);
  // Sends one packet with body and raw control bytes (ancillary data as
  // built with CMSG_*); for tests of misbehaving peers.
  Result<size_t> sendWithControl(std::string_view body, std::span<const unsigned char> control);

  Status close() noexcept { return fd_.close(); }

 private:
  // Waits for events on the socket until the deadline or the watched context
  // ends.
  Status wait(short events);
  Status checkDeadline() const;

  UniqueFd fd_;
  std::optional<Clock::time_point> deadline_;
  const Context* ctx_ = nullptr;
};

// Control bytes holding one SOL_SOCKET / SCM_RIGHTS message with fds.
std::vector<unsigned char> rightsControl(std::span<const int> fds);

// Connects a sequenced-packet socket to the Unix socket at path. Waiting for
// room in a full listen queue ends at ctx's deadline.
Result<packetConn> dialPacket(const Context& ctx, const std::string& path);

}  // namespace tesk::netadmin
