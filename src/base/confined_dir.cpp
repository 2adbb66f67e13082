#include "base/confined_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tesk {

namespace {

// Whether the kernel has openat2; learned from the first call.
std::atomic<int> openat2State{0};  // 0 unknown, 1 present, -1 absent

int sysOpenat2(int dirfd, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
}

// A name that lexically stays beneath its directory: relative, and no ".."
// climbing above the start.
bool staysBeneath(std::string_view name) noexcept {
  if (name.empty() || name.front() == '/') return false;
  long depth = 0;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::path("open", path, errno));
  return ConfinedDir(UniqueFd(fd));
}

Result<UniqueFd> ConfinedDir::openBeneath(std::string_view name, int flags) const {
  const std::string n(name);
  if (!fd_.valid()) return fail(Error::path("openat", n, EBADF));
  if (!staysBeneath(name)) return fail(Error::path("openat", n, EXDEV));
  flags |= O_CLOEXEC;
  if (openat2State.load(std::memory_order_relaxed) >= 0) {
    const int fd = sysOpenat2(fd_.get(), n.c_str(), flags);
    if (fd >= 0) {
      openat2State.store(1, std::memory_order_relaxed);
      return UniqueFd(fd);
    }
    if (errno != ENOSYS) return fail(Error::path("openat2", n, errno));
    openat2State.store(-1, std::memory_order_relaxed);
  }
  // Without openat2: one component only, and no link followed.
  if (name.find('/') != std::string_view::npos || name == "..") return fail(Error::path("openat", n, EXDEV));
  const int fd = ::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return fail(Error::path("openat", n, errno));
  return UniqueFd(fd);
}

Result<struct stat> ConfinedDir::statNoFollow(std::string_view name) const {
  struct stat st {};
  // A single component cannot lead anywhere but into the directory when its
  // own link is not followed: one system call does.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos) {
    const std::string n(name);
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::path("fstatat", n, errno));
    return st;
  }
  const UniqueFd fd = TRY(openBeneath(name, O_PATH | O_NOFOLLOW));
  if (::fstat(fd.get(), &st) != 0) return fail(Error::path("fstat", std::string(name), errno));
  return st;
}

Result<struct stat> ConfinedDir::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::syscall("fstat", errno));
  return st;
}

Status ConfinedDir::close() noexcept { return fd_.close(); }

}  // namespace tesk
