// Owned file descriptors.
#pragma once

#include <utility>

#include "base/error.hpp"

namespace tesk {

// Owns one descriptor and closes it when destroyed (or on reset/close).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (result ignored) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes and reports the close error, if any.
  Status close() noexcept;

 private:
  int fd_ = -1;
};

// A new owned descriptor that refers to the same open file (F_DUPFD_CLOEXEC).
Result<UniqueFd> dupFd(int fd);

}  // namespace tesk
