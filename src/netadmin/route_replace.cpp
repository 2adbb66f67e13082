/*
 * Works out which TUN routes to add and which to delete as two prefix-list differences, then
 * applies them through a routeConfigurer on the looked-up link's index with link scope. Each
 * change that succeeds is recorded in a routeJournal; the first failure makes the journal undo the
 * recorded changes, last first. prefixDifference sorts pointers to the second list once and
 * binary-searches it, so it costs n log n rather than one scan per element.
 */
#include "netadmin/route_replace.hpp"

#include <algorithm>
#include <utility>

namespace tesk::netadmin {

namespace {

bool prefixLess(const ip::Prefix* a, const ip::Prefix* b) {
  if (auto c = a->addr() <=> b->addr(); c != 0) return c < 0;
  return a->bits() < b->bits();
}

Route routeFor(int linkIndex, const ip::Prefix& prefix) {
  return Route{linkIndex, prefixIPNet(prefix), routeScopeLink};
}

// The changes made so far in one replacement, for undoing them.
class routeJournal {
 public:
  // planned is the number of changes the caller means to make, so record does not reallocate while
  // at most that many are recorded.
  routeJournal(routeConfigurer& routes, int linkIndex, size_t planned) : routes_(routes), linkIndex_(linkIndex) {
    entries_.reserve(planned);
  }

  void record(const ip::Prefix& prefix, bool added) { entries_.push_back(completedOperation{prefix, added}); }

  // Applies the inverse of every journaled change, last first, and returns
  // the failure that ended the replacement joined with every undo failure.
  Error rollBack(Error failure) {
    std::vector<Error> errors;
    errors.push_back(std::move(failure));
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const Route route = routeFor(linkIndex_, it->prefix);
      // An added route is undone by deleting it and a deleted one by adding it back; an undo
      // failure is collected and the remaining undos still run.
      Status undone = it->added ? routes_.Delete(route) : routes_.Add(route);
      if (!undone) errors.push_back(errorf("rolling back tun route: %w", undone.error()));
    }
    return *Error::join(std::move(errors));
  }

 private:
  routeConfigurer& routes_;
  int linkIndex_;
  std::vector<completedOperation> entries_;
};

}  // namespace

std::vector<ip::Prefix> prefixDifference(const std::vector<ip::Prefix>& a, const std::vector<ip::Prefix>& b) {
  std::vector<const ip::Prefix*> index;
  index.reserve(b.size());
  for (const auto& p : b) index.push_back(&p);
  std::sort(index.begin(), index.end(), prefixLess);
  std::vector<ip::Prefix> out;
  for (const auto& p : a) {
    if (!std::binary_search(index.begin(), index.end(), &p, prefixLess)) out.push_back(p);
  }
  return out;
}

Status replaceRoutesWith(routeConfigurer& routes, const std::string& name, const std::vector<ip::Prefix>& current,
                         const std::vector<ip::Prefix>& desired) {
  const Link link = TRY_WRAP(routes.LinkByName(name), "finding tun link for route update");
  // A non-positive index or a link of any kind other than tun is refused before any route is
  // touched, so there is nothing to undo.
  if (link.Index <= 0 || link.Kind != "tun") return fail(Error("tun route update target is invalid"));

  const auto toAdd = prefixDifference(desired, current);
  const auto toDelete = prefixDifference(current, desired);
  routeJournal journal(routes, link.Index, toAdd.size() + toDelete.size());
  for (const auto& p : toAdd) {
    // Only changes that succeeded are recorded, so the failing prefix itself is never part of the
    // rollback.
    if (Status s = routes.Add(routeFor(link.Index, p)); !s) {
      return fail(journal.rollBack(errorf("adding tun route: %w", s.error())));
    }
    journal.record(p, true);
  }
  for (const auto& p : toDelete) {
    if (Status s = routes.Delete(routeFor(link.Index, p)); !s) {
      return fail(journal.rollBack(errorf("removing tun route: %w", s.error())));
    }
    journal.record(p, false);
  }
  return {};
}

}  // namespace tesk::netadmin
