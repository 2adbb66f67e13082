// The safe overlay frame: the only address space an overlay interface may
// ever use, whatever the operator allows.
#pragma once

#include <vector>

#include "base/ip.hpp"

namespace tesk::netadmin {

// A fresh copy of the frame, in frame order: 100.64.0.0/10, 198.18.0.0/15,
// fd00::/8.
std::vector<ip::Prefix> SafeOverlayFrame();

// True when some frame prefix is no longer than p and contains p's address.
bool withinSafeOverlayFrame(const ip::Prefix& p);

}  // namespace tesk::netadmin
