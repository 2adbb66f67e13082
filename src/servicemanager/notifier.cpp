/*
 * Sends service-manager state notifications over the Unix datagram socket named by NOTIFY_SOCKET.
 * New reads, validates and removes the variable. send opens a fresh non-blocking socket per
 * message and connects it under a one-second deadline derived from the caller's context. It writes
 * the state as one datagram and treats a partial write as failure. Ready and Stopping are send
 * with fixed strings.
 */
#include "servicemanager/notifier.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/fd.hpp"

namespace tesk::servicemanager {

namespace {

constexpr const char* kEnv = "NOTIFY_SOCKET";
// sun_path holds 108 bytes, one of them kept for a closing zero.
constexpr size_t kMaxAddress = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr auto kSendTimeout = std::chrono::seconds(1);

// The socket address for a validated NOTIFY_SOCKET value and its length: an
// abstract name counts its bytes only, a path also its closing zero.
std::pair<sockaddr_un, socklen_t> destination(const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  size_t len = offsetof(sockaddr_un, sun_path) + address.size();
  // An abstract name starts with '@', which becomes a leading zero byte. "@abc" gives the path
  // offset plus 4, while "/run/n" gives plus 7 to count its terminator.
  if (address.front() == '@') {
    sa.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  return {sa, static_cast<socklen_t>(len)};
}

Result<UniqueFd> connectTo(const Context& ctx, const std::string& address) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::syscall("socket", errno));
  const auto [sa, len] = destination(address);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return fail(errorf("dial unixgram %s: %w", address, Error::syscall("connect", errno)));
  }
  return fd;
}

// One datagram; waits for room in the receiver's queue until ctx ends.
Result<size_t> writeDatagram(const Context& ctx, int fd, std::string_view state) {
  for (;;) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    const ssize_t n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::syscall("write", errno));
    // EAGAIN means the receiver's queue is full; waitFd waits for POLLOUT within ctx before the
    // send is retried.
    TRY(waitFd(ctx, fd, POLLOUT));
  }
}

}  // namespace

Status validateAddress(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return fail(Error("NOTIFY_SOCKET contains a NUL byte"));
  if (value.size() > kMaxAddress) return fail(errorf("NOTIFY_SOCKET exceeds %d bytes", kMaxAddress));
  // A lone '@' would make an abstract name of zero bytes.
  if (value == "@") return fail(Error("NOTIFY_SOCKET abstract name is empty"));
  if (value.empty() || (value.front() != '@' && value.front() != '/')) {
    return fail(Error("NOTIFY_SOCKET must be an absolute or abstract Unix socket"));
  }
  return {};
}

Result<Notifier> New() {
  const char* raw = std::getenv(kEnv);
  const std::string value = raw ? raw : "";
  // Removed before validation, so even a rejected value is gone afterward, and a later New returns
  // the empty notifier.
  if (::unsetenv(kEnv) != 0) {
    return fail(errorf("remove service-manager environment: %w", Error::syscall("unsetenv", errno)));
  }
  if (value.empty()) return Notifier{};
  TRY(validateAddress(value));
  return Notifier{value};
}

Status send(const Notifier* n, const Context* ctx, std::string_view state) {
  if (n == nullptr) return fail(Error("service-manager notifier is nil"));
  // An empty notifier makes every send succeed, even with a null ctx.
  if (n->address.empty()) return {};
  if (ctx == nullptr) return fail(Error("service-manager notification context is nil"));
  auto [bounded, cancel] = Context::withTimeout(*ctx, kSendTimeout);
  struct CancelOnExit {
    CancelFunc& c;
    // Cancels the bounded context on every return path.
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};

  auto fd = connectTo(bounded, n->address);
  if (!fd) return fail(errorf("connect to service manager: %w", std::move(fd).error()));
  auto written = writeDatagram(bounded, fd->get(), state);
  if (!written) return fail(errorf("send service-manager state: %w", std::move(written).error()));
  // Any count below the state's length is reported with both byte counts.
  if (*written < state.size()) {
    return fail(errorf("send service-manager state: short write: %d of %d bytes", *written, state.size()));
  }
  return {};
}

Status Notifier::Ready(const Context& ctx) const { return send(this, &ctx, "READY=1"); }

Status Notifier::Stopping(const Context& ctx) const { return send(this, &ctx, "STOPPING=1"); }

}  // namespace tesk::servicemanager
