// A directory handle through which names are opened without leaving the
// directory.
//
// Names are resolved beneath the opened directory descriptor with openat2(2)
// and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: absolute names, ".." components
// that climb out and symbolic links anywhere in the name are refused by the
// kernel (and, where they can be seen lexically, before it is asked). On
// kernels without openat2 only single components are accepted, opened with
// O_NOFOLLOW.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace tesk {

class ConfinedDir {
 public:
  ConfinedDir() = default;

  // Opens the directory at path; a final symbolic link is refused.
  static Result<ConfinedDir> open(const std::string& path);

  bool valid() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Opens name beneath the directory with the given open(2) flags (O_CLOEXEC
  // is always added; pass O_NOFOLLOW so that a final link is not followed
  // either). "." is the directory itself.
  Result<UniqueFd> openBeneath(std::string_view name, int flags) const;
  // The status of name, without following a final symbolic link.
  Result<struct stat> statNoFollow(std::string_view name) const;
  // The status of the directory itself.
  Result<struct stat> stat() const;

  // Closes the descriptor; later operations fail with EBADF. Harmless when
  // already closed.
  Status close() noexcept;

 private:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tesk
