// Replacing the routes of a live TUN interface, with rollback.
//
// Only the difference between the current and the desired list is changed:
// missing routes are added first, then surplus ones deleted. Each change
// that succeeds is journaled; when a change fails, the journal is undone in
// reverse order and the error holds the failure followed by every undo step
// that failed. The interface's addresses are never touched.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "netadmin/tun.hpp"

namespace tesk::netadmin {

// One kernel change that succeeded: the route's destination and whether it
// was added (true) or deleted (false).
struct completedOperation {
  ip::Prefix prefix;
  bool added = false;
  bool operator==(const completedOperation&) const = default;
};

// The elements of a that are not in b (same address, zone and length), in
// a's order.
std::vector<ip::Prefix> prefixDifference(const std::vector<ip::Prefix>& a, const std::vector<ip::Prefix>& b);

// Changes the routes of the named TUN interface from current to desired.
Status replaceRoutesWith(routeConfigurer& routes, const std::string& name, const std::vector<ip::Prefix>& current,
                         const std::vector<ip::Prefix>& desired);

}  // namespace tesk::netadmin
