/*
 * Holds the fixed frame of overlay address space, parsed once on first use, and tests whether a
 * prefix lies inside it. Callers receive copies, so the shared list cannot be changed.
 */
#include "netadmin/overlay_frame.hpp"

#include <cstdlib>

namespace tesk::netadmin {
namespace {

const std::vector<ip::Prefix>& frame() {
  static const std::vector<ip::Prefix> prefixes = [] {
    std::vector<ip::Prefix> out;
    for (const char* text : {"100.64.0.0/10", "198.18.0.0/15", "fd00::/8"}) {
      auto p = ip::Prefix::parse(text);
      // Any parse failure aborts the process on first use instead of yielding a shorter frame.
      if (!p) std::abort();  // fixed literals: cannot fail
      out.push_back(*p);
    }
    return out;
  }();
  return prefixes;
}

}  // namespace

std::vector<ip::Prefix> SafeOverlayFrame() { return frame(); }

bool withinSafeOverlayFrame(const ip::Prefix& p) {
  for (const auto& f : frame()) {
    // Requiring the frame prefix to be no longer than p keeps a wider p out even when its base
    // address lies inside.
    if (f.bits() <= p.bits() && f.contains(p.addr())) return true;
  }
  return false;
}

}  // namespace tesk::netadmin
