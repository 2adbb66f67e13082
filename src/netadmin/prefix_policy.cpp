/*
 * Validates the prefixes of overlay-interface requests and the operator's allow list. Request
 * texts pass through parsePrefixStrings and then normalizeTUNConfig, which makes each list sorted,
 * duplicate-free host prefixes via normalizeHostPrefixes and refuses any route equal to an
 * address. validateAllowedTUNConfig then checks the result against a list built by
 * normalizeAllowedPrefixes. Sorting and binary search both use comparePrefixes, so all lists share
 * one order.
 */
#include "netadmin/prefix_policy.hpp"

#include <algorithm>

#include "netadmin/overlay_frame.hpp"

namespace tesk::netadmin {
namespace {

Error invalidTUN(std::string_view what) {
  return errorf("%w: %s", Error::of(errInvalidTUNConfiguration), what);
}

void sortPrefixes(std::vector<ip::Prefix>& list) {
  std::sort(list.begin(), list.end(),
            [](const ip::Prefix& a, const ip::Prefix& b) { return comparePrefixes(a, b) < 0; });
}

// This is correct only on a list sorted with the same comparator, as sortPrefixes leaves it.
bool inSorted(const std::vector<ip::Prefix>& sorted, const ip::Prefix& p) {
  return std::binary_search(
      sorted.begin(), sorted.end(), p,
      [](const ip::Prefix& a, const ip::Prefix& b) { return comparePrefixes(a, b) < 0; });
}

}  // namespace

bool isCanonicalGlobalHostPrefix(const ip::Prefix& p) {
  const ip::Addr& a = p.addr();
  return p.isValid() && a.zone().empty() && !a.is4In6() && p.bits() == a.bitLen() &&
         a.isGlobalUnicast();
}

Result<std::vector<ip::Prefix>> parsePrefixStrings(const std::vector<std::string>& texts) {
  std::vector<ip::Prefix> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto p = ip::Prefix::parse(text);
    // The round trip refuses any text that parses but whose canonical form differs from it, so
    // each accepted text reappears unchanged from toString.
    if (!p || p->toString() != text) return fail(Error("prefix is not canonical"));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<TUNConfig> parseTUNConfig(const std::vector<std::string>& addresses,
                                 const std::vector<std::string>& routes) {
  auto parsedAddresses = parsePrefixStrings(addresses);
  // The cause from parsePrefixStrings is dropped; the message names only which list was malformed.
  if (!parsedAddresses) return fail(invalidTUN("address is malformed"));
  auto parsedRoutes = parsePrefixStrings(routes);
  if (!parsedRoutes) return fail(invalidTUN("route is malformed"));
  return normalizeTUNConfig(*parsedAddresses, *parsedRoutes);
}

Result<TUNConfig> normalizeTUNConfig(const std::vector<ip::Prefix>& addresses,
                                     const std::vector<ip::Prefix>& routes) {
  // Each list is held to its own limit: 8 addresses and 512 routes.
  auto a = TRY(normalizeHostPrefixes("address", addresses, maxTUNAddresses));
  auto r = TRY(normalizeHostPrefixes("route", routes, maxTUNRoutes));
  // Routes without an address are refused, but a configuration with neither addresses nor routes
  // passes.
  if (!r.empty() && a.empty()) return fail(invalidTUN("routes require an interface address"));
  for (const auto& route : r) {
    // Host prefixes only: overlapping means equal.
    if (inSorted(a, route)) return fail(invalidTUN("route overlaps an interface address"));
  }
  return TUNConfig{.Addresses = std::move(a), .Routes = std::move(r)};
}

Result<std::vector<ip::Prefix>> normalizeHostPrefixes(std::string_view kind,
                                                      const std::vector<ip::Prefix>& prefixes,
                                                      size_t limit) {
  // The count is checked before any element, so an oversized list is refused without inspecting
  // its members.
  if (prefixes.size() > limit)
    return fail(errorf("%w: too many %ss", Error::of(errInvalidTUNConfiguration), kind));
  std::vector<ip::Prefix> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) {
    if (!isCanonicalGlobalHostPrefix(p))
      return fail(errorf("%w: %s must be a canonical global host prefix",
                         Error::of(errInvalidTUNConfiguration), kind));
    out.emplace_back(p.addr(), p.addr().bitLen());
  }
  sortPrefixes(out);
  // After sorting, equal prefixes are neighbours, so one adjacent scan finds every duplicate.
  if (std::adjacent_find(out.begin(), out.end()) != out.end())
    return fail(errorf("%w: %s is duplicated", Error::of(errInvalidTUNConfiguration), kind));
  return out;
}

int comparePrefixes(const ip::Prefix& a, const ip::Prefix& b) {
  // Addr's order is width, then bytes big-endian, then zone.
  if (auto c = a.addr() <=> b.addr(); c != 0) return c < 0 ? -1 : 1;
  // The result is the difference of the lengths, so /8 against /24 gives -16. Callers must test
  // only the sign.
  return a.bits() - b.bits();
}

Result<std::vector<ip::Prefix>> normalizeAllowedPrefixes(const std::vector<ip::Prefix>& prefixes) {
  if (prefixes.empty() || prefixes.size() > maxAllowedPrefixes)
    return fail(Error("netadmin: allowed prefix count is outside the allowed range"));
  std::vector<ip::Prefix> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) {
    if (!p.isValid()) return fail(Error("netadmin: allowed prefix is invalid"));
    const ip::Addr& a = p.addr();
    bool masked = p.masked().addr() == a.withoutZone();
    if (!masked || !a.zone().empty() || a.is4In6())
      return fail(Error("netadmin: allowed prefix is unsafe"));
    if (!withinSafeOverlayFrame(p))
      return fail(Error("netadmin: allowed prefix is outside the overlay frame"));
    out.emplace_back(a, p.bits());
  }
  sortPrefixes(out);
  // Sorted, a prefix that contains others contains its immediate successor.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1].contains(out[i].addr()))
      return fail(Error("netadmin: allowed prefixes overlap"));
  }
  return out;
}

Status validateAllowedTUNConfig(const TUNConfig& config, const std::vector<ip::Prefix>& allowed) {
  // Only the address is tested for containment; for the host prefixes of a normalized
  // configuration, that settles the whole prefix.
  auto isAllowed = [&](const ip::Prefix& p) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const ip::Prefix& a) { return a.contains(p.addr()); });
  };
  // Addresses are checked before routes, and the first prefix outside the list stops the scan.
  for (const auto* list : {&config.Addresses, &config.Routes}) {
    for (const auto& p : *list) {
      if (!isAllowed(p)) return fail(invalidTUN("requested prefix is outside the helper allowlist"));
    }
  }
  return {};
}

}  // namespace tesk::netadmin
