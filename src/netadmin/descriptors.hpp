// Descriptors passed beside a packet body: one SOL_SOCKET/SCM_RIGHTS control
// message holding native-endian 32-bit descriptor numbers.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/fd.hpp"

namespace tesk::netadmin {

// Control space for one descriptor on a 64-bit system: a receiver's control
// buffer of this size takes the descriptor of a response.
inline constexpr size_t descriptorControlSize = CMSG_SPACE(sizeof(int));
static_assert(descriptorControlSize == 24);

// Control data carrying one descriptor, ready for sendmsg's msg_control.
struct descriptorControl {
  alignas(struct cmsghdr) std::array<unsigned char, descriptorControlSize> bytes{};
};
descriptorControl descriptorControlFor(int fd);

// What a walk over received control data found.
struct scannedDescriptors {
  // Descriptor numbers of every SCM_RIGHTS message, in order.
  std::vector<int> Fds;
  // A message of another level or type was present.
  bool Foreign = false;
  // The data does not split into whole control messages.
  bool Malformed = false;
};

// Walks control data without acting on it. Messages are padded to 8 bytes;
// fewer bytes than a header at the end are ignored.
scannedDescriptors scanDescriptors(std::span<const unsigned char> control);

// The descriptors received with a packet, now owned by the caller. Control
// data that does not split into messages, or that holds any message other
// than SCM_RIGHTS, gives none, and every descriptor it carried is closed.
std::vector<UniqueFd> parseDescriptors(std::span<const unsigned char> control);

// Closes each descriptor, ignoring errors.
void closeDescriptors(std::vector<UniqueFd>& fds);
void closeDescriptors(std::span<const int> fds);

}  // namespace tesk::netadmin
