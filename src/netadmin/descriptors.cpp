/*
 * Builds and reads SCM_RIGHTS control data by hand, aligning to sizeof(size_t).
 * descriptorControlFor lays out one header followed by one descriptor. scanDescriptors walks
 * received bytes message by message and records what it finds. parseDescriptors turns a clean scan
 * into owned descriptors, and closes them all when the scan was foreign or malformed.
 */
#include "netadmin/descriptors.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tesk::netadmin {
namespace {

// Rounds up to a multiple of sizeof(size_t); with 8, 20 becomes 24 and 16 stays 16.
constexpr size_t align(size_t n) { return (n + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1); }
// Descriptor data starts after the header padded to that alignment.
constexpr size_t headerSize = align(sizeof(struct cmsghdr));

}  // namespace

descriptorControl descriptorControlFor(int fd) {
  descriptorControl c;
  struct cmsghdr h {};
  h.cmsg_len = CMSG_LEN(sizeof(int));
  h.cmsg_level = SOL_SOCKET;
  h.cmsg_type = SCM_RIGHTS;
  std::memcpy(c.bytes.data(), &h, sizeof(h));
  std::memcpy(c.bytes.data() + headerSize, &fd, sizeof(fd));
  return c;
}

scannedDescriptors scanDescriptors(std::span<const unsigned char> control) {
  scannedDescriptors out;
  size_t at = 0;
  while (control.size() - at >= sizeof(struct cmsghdr)) {
    struct cmsghdr h;
    std::memcpy(&h, control.data() + at, sizeof(h));
    const size_t rest = control.size() - at;
    // A length below a header or past the end stops the walk; descriptors already collected stay
    // in Fds so that parseDescriptors can close them.
    if (h.cmsg_len < sizeof(struct cmsghdr) || h.cmsg_len > rest) {
      out.Malformed = true;
      return out;
    }
    if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_RIGHTS) {
      // A length below the aligned header leaves no data.
      const size_t dataLen = h.cmsg_len > headerSize ? h.cmsg_len - headerSize : 0;
      // Trailing data shorter than four bytes is ignored.
      for (size_t k = 0; k + sizeof(int32_t) <= dataLen; k += sizeof(int32_t)) {
        int32_t fd;
        std::memcpy(&fd, control.data() + at + headerSize + k, sizeof(fd));
        out.Fds.push_back(fd);
      }
    } else {
      out.Foreign = true;
    }
    const size_t step = align(h.cmsg_len);
    // A padded step that reaches the end marks the last message; for example, with 20 bytes left
    // and a length of 20, the step is 24 and the walk stops.
    if (step >= rest) break;
    at += step;
  }
  return out;
}

std::vector<UniqueFd> parseDescriptors(std::span<const unsigned char> control) {
  scannedDescriptors scanned = scanDescriptors(control);
  if (scanned.Foreign || scanned.Malformed) {
    // Every descriptor the kernel installed is closed, also those in
    // messages after a foreign one (credentials come before rights).
    closeDescriptors(scanned.Fds);
    return {};
  }
  std::vector<UniqueFd> fds;
  fds.reserve(scanned.Fds.size());
  // Each number is wrapped so that its new owner closes it.
  for (int fd : scanned.Fds) fds.emplace_back(fd);
  return fds;
}

void closeDescriptors(std::vector<UniqueFd>& fds) {
  for (auto& fd : fds) fd.reset();
  fds.clear();
}

void closeDescriptors(std::span<const int> fds) {
  for (int fd : fds) {
    if (fd >= 0) (void)::close(fd);
  }
}

}  // namespace tesk::netadmin
