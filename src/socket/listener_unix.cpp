/*
 * Implements the Unix listener: listen validates the path and network kind, prepares the directory
 * and clears a dead socket file. It then binds, listens and records the new file's identity before
 * handing everything to ownedListener. Accept and Close coordinate through mu_: each Accept
 * registers itself in busy_ and polls the listening socket together with an eventfd. Close sets
 * closing_, signals the eventfd and waits for busy_ to reach zero before it closes the
 * descriptors. Only then does Close compare the path's device and inode with the recorded ones,
 * and it unlinks the path only if they match.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/path.hpp"
#include "socket/listener.hpp"

namespace tesk::socket {

namespace {

// Mode for created directories: the owner may write, the group may only read and enter.
constexpr mode_t kDirMode = 0750;
// Socket file mode: owner and group may connect, others may not.
constexpr mode_t kSocketMode = 0660;
constexpr int kStaleProbeMs = 200;

// Any kind other than these two yields nullopt, which callers turn into an unknown-network error.
std::optional<int> socketType(const std::string& network) {
  if (network == "unix") return SOCK_STREAM;
  if (network == "unixpacket") return SOCK_SEQPACKET;
  return std::nullopt;
}

// Fails with ENAMETOOLONG when the path does not fit sun_path with its closing zero.
Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size check keeps at least one zeroed byte at the end of sun_path, and an embedded zero
  // would cut the path short, so both are refused; because sa starts zeroed, the copied path ends
  // up terminated.
  if (path.size() >= sizeof sa.sun_path || path.find('\0') != std::string::npos) {
    return fail(Error::syscall("bind", EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

socklen_t addrLen(const std::string& path) {
  // Counts the family field, the path and its terminating zero, so an 11-byte path gives the
  // offset of sun_path plus 12.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The largest listen backlog the system allows.
int maxBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = 0;
  // Falls back to SOMAXCONN when the file is missing or unreadable, or when it holds a
  // non-positive number.
  if (f >> n && n > 0) return n;
  return SOMAXCONN;
}

// mkdir -p: existing directories (also through symbolic links) are left alone.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing here; ensureSocketDir refuses
  // that case afterwards with lstat.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::path("mkdir", dir, ENOTDIR));
  }
  const std::string parent = dirPath(dir);
  // Missing parents are created first; the recursion stops once dirPath returns its own argument.
  if (parent != dir) TRY(mkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Made by someone else meanwhile: fine if it is a directory now.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::path("mkdir", dir, err));
  }
  return {};
}

// Connects to path, waiting at most kStaleProbeMs for a busy listener.
Status probe(const std::string& path, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::syscall("socket", errno));
  // On a Unix socket the send timeout also bounds a blocking connect, so a listener with a full
  // backlog cannot stall startup.
  const timeval tv{0, kStaleProbeMs * 1000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(Error::syscall("setsockopt", errno));
  }
  const auto sa = TRY(unixAddr(path));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), addrLen(path)) != 0) {
    return fail(Error::syscall("connect", errno));
  }
  return {};
}

Error removeError(const std::string& path, int err) { return Error::path("remove", path, err); }

}  // namespace

Status ensureSocketDir(const std::string& dir) {
  if (auto st = mkdirAll(dir, kDirMode); !st) {
    return fail(errorf("creating socket directory: %w", std::move(st).error()));
  }
  struct stat st {};
  // lstat rather than stat, because mkdirAll accepted a symbolic link to a directory and that case
  // is refused here.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(errorf("inspecting socket directory: %w", Error::path("lstat", dir, errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return fail(Error("socket parent must be a directory, not a link"));
  }
  // 0022 selects the group-write and other-write bits: mode 0775 gives 0020 and is refused with
  // 0775 in the message, while 0750 gives 0 and passes.
  if ((st.st_mode & 0022) != 0) {
    return fail(errorf("socket directory permissions %04o permit writes by group or others",
                       static_cast<unsigned>(st.st_mode & 0777)));
  }
  return {};
}

Status clearStaleSocket(const std::string& path, const std::string& network) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errorf("inspecting existing socket path: %w", Error::path("lstat", path, errno)));
  }
  if (!S_ISSOCK(st.st_mode)) return fail(Error("socket path exists and is not a unix socket"));
  const auto type = socketType(network);
  if (!type) return fail(errorf("unknown network %q", network));
  // Refused, timed out, wrong socket type, not permitted: nobody of ours answers.
  if (probe(path, *type)) return fail(Error("another teskd instance is already listening"));
  // Reached only when the probe failed, so the file is treated as abandoned.
  if (::unlink(path.c_str()) != 0) {
    return fail(errorf("removing stale unix socket: %w", removeError(path, errno)));
  }
  return {};
}

Result<std::unique_ptr<ownedListener>> listen(const std::string& path, const std::string& network) {
  if (path.empty() || path.front() != '/') return fail(Error("socket path must be absolute"));
  const auto type = socketType(network);
  if (!type) return fail(errorf("listening on unix socket: unknown network %q", network));
  // The directory check and stale-socket clearing come before the socket exists, so a refusal
  // leaves no descriptor or file behind.
  TRY(ensureSocketDir(dirPath(path)));
  TRY(clearStaleSocket(path, network));

  // Non-blocking, so accept4 after a wake-up returns EAGAIN instead of hanging when another Accept
  // took the connection first.
  UniqueFd fd(::socket(AF_UNIX, *type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errorf("listening on unix socket: %w", Error::syscall("socket", errno)));
  // The file that bind creates takes this mode (less the creation mask), so
  // the socket is never reachable with wider rights before the chmod below.
  (void)::fchmod(fd.get(), kSocketMode);
  auto sa = unixAddr(path);
  if (!sa) return fail(errorf("listening on unix socket: %w", std::move(sa).error()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), addrLen(path)) != 0) {
    return fail(errorf("listening on unix socket: %w", Error::syscall("bind", errno)));
  }
  // From here on the file is ours: every failure removes it.
  auto abandon = [&](Error e) {
    // The descriptor is closed before the path is unlinked.
    fd.reset();
    (void)::unlink(path.c_str());
    return fail(std::move(e));
  };
  if (::listen(fd.get(), maxBacklog()) != 0) {
    return abandon(errorf("listening on unix socket: %w", Error::syscall("listen", errno)));
  }
  // Close writes to this eventfd to wake every Accept blocked in poll.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return abandon(errorf("listening on unix socket: %w", Error::syscall("eventfd", errno)));
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    return abandon(errorf("setting unix socket permissions: %w", Error::path("chmod", path, errno)));
  }
  struct stat info {};
  // The device and inode recorded here let Close recognise whether the path still names this
  // socket.
  if (::lstat(path.c_str(), &info) != 0) {
    return abandon(errorf("inspecting created unix socket: %w", Error::path("lstat", path, errno)));
  }
  return std::make_unique<ownedListener>(std::move(fd), std::move(wake), network, path, info);
}

ownedListener::ownedListener(UniqueFd fd, UniqueFd wake, std::string network, std::string path, struct stat info)
    : path(std::move(path)), info(info), network_(std::move(network)), fd_(std::move(fd)), wake_(std::move(wake)) {}

// Close runs only once, so after an explicit Close this call does nothing.
ownedListener::~ownedListener() { (void)Close(); }

Error ownedListener::closedError() const {
  return errorf("accept %s %s: %w", network_, path, Error::of(errListenerClosed));
}

Result<UniqueFd> ownedListener::Accept() {
  int fd = -1;
  int wake = -1;
  {
    // busy_ is raised under mu_ only after closing_ is checked, so Close cannot close these
    // descriptors until this call leaves.
    std::lock_guard lock(mu_);
    if (closing_) return fail(closedError());
    ++busy_;
    fd = fd_.get();
    wake = wake_.get();
  }
  // Leave drops the registration on every return path and wakes Close when the last Accept leaves.
  struct Leave {
    ownedListener* l;
    ~Leave() {
      std::lock_guard lock(l->mu_);
      if (--l->busy_ == 0) l->idle_.notify_all();
    }
  } leave{this};

  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // There is no timeout: only a connection, an error or the wake eventfd ends the wait, and
    // EINTR restarts it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("accept %s %s: %w", network_, path, Error::syscall("poll", errno)));
    }
    // The eventfd is never read, so it stays readable; every waiter, including one that loops back
    // later, reports closed even if a connection is pending.
    if (fds[1].revents != 0) return fail(closedError());
    // No SOCK_NONBLOCK here, so the accepted descriptor is blocking, as Accept promises.
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return UniqueFd(c);
    // EAGAIN means another waiter took the connection, and ECONNABORTED means the peer left before
    // it was accepted; both go back to waiting.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return fail(errorf("accept %s %s: %w", network_, path, Error::syscall("accept4", errno)));
  }
}

Status ownedListener::Close() {
  // once_ is held for the whole body, so concurrent callers wait until the first one finishes and
  // then return success through closed_.
  std::lock_guard once(once_);
  if (closed_) return {};
  closed_ = true;

  {
    std::unique_lock lock(mu_);
    // Set under mu_, so any Accept that arrives from now on fails before it touches the
    // descriptors.
    closing_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // Waits until every registered Accept has left, so fd_ is never closed, and its number never
    // reused, while it is still being polled.
    idle_.wait(lock, [this] { return busy_ == 0; });
  }
  std::optional<Error> closeErr;
  // A close failure is kept and still reported after the path has been handled.
  if (auto st = fd_.close(); !st) closeErr = std::move(st).error();
  wake_.reset();

  struct stat now {};
  // Path already gone: only a close failure remains to report.
  if (::lstat(path.c_str(), &now) != 0) return closeErr ? fail(std::move(*closeErr)) : Status{};
  if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
    // Someone else's file now: leave it.
    return closeErr ? fail(std::move(*closeErr)) : Status{};
  }
  std::optional<Error> removeErr;
  if (::unlink(path.c_str()) != 0) removeErr = removeError(path, errno);
  // Reports whichever of the close and unlink failures occurred, combined when both did.
  if (auto joined = Error::joinPresent({std::move(closeErr), std::move(removeErr)})) return fail(std::move(*joined));
  return {};
}

}  // namespace tesk::socket
