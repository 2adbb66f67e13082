/*
 * Checks DNS settings for the helper: interface names under the "tesk" stem, resolver endpoints in
 * canonical form, and the domain lists. validateDNSConfig parses the endpoint again and requires
 * it to equal the stored one. It bounds the domain count and total bytes across both lists,
 * refuses a domain that appears twice in either list, and ties DefaultRoute to the root "." being
 * among the route domains.
 */
#include "netadmin/dns_validation.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace tesk::netadmin {
namespace {

constexpr std::string_view interfaceStem = "tesk";
// One more than the stem's four bytes, so at least one character must follow it: "tesk" fails and
// "tesk0" passes.
constexpr size_t minInterfaceNameLength = 5;
constexpr size_t maxInterfaceNameLength = 15;  // IFNAMSIZ less the closing zero

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

Error dnsProtocolError(std::string_view what) {
  return errorf("%w: %s", Error::of(errProtocol), what);
}

// Lower case only: "a-b" passes, while "-ab", "ab-" and "Ab" fail.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > maxDNSLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '-';
  });
}

}  // namespace

bool validInterfaceName(std::string_view name) {
  if (name.size() < minInterfaceNameLength || name.size() > maxInterfaceNameLength) return false;
  if (!name.starts_with(interfaceStem)) return false;
  // Bytes of non-ASCII (or invalid) UTF-8 are all >= 0x80 and fail here.
  std::string_view rest = name.substr(interfaceStem.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-'; });
}

Result<DNSEndpoint> parseDNSEndpoint(std::string_view interfaceName, std::string_view resolver) {
  if (!validInterfaceName(interfaceName))
    return fail(dnsProtocolError("dns interface name is invalid"));
  auto parsed = ip::AddrPort::parse(resolver);
  // The parsed endpoint must print back as the exact input, so any other spelling of the same
  // address is refused; mapped addresses, addresses that are not global unicast and low ports fail
  // too.
  if (!parsed || parsed->toString() != resolver || parsed->addr().is4In6() ||
      !parsed->addr().isGlobalUnicast() || parsed->port() < minDNSResolverPort)
    return fail(dnsProtocolError("dns resolver endpoint is invalid"));
  return DNSEndpoint{.InterfaceName = std::string(interfaceName), .Resolver = std::move(*parsed)};
}

Status validateDNSConfig(const DNSConfig& config) {
  const DNSEndpoint& endpoint = config.Endpoint;
  // The endpoint goes through its text form and must come back equal, so a value built directly
  // faces the same rules as a parsed one.
  auto parsed = parseDNSEndpoint(endpoint.InterfaceName, endpoint.Resolver.toString());
  if (!parsed || *parsed != endpoint) return fail(dnsProtocolError("dns endpoint is invalid"));

  // Both lists count together; no domains at all is an error.
  size_t count = config.SearchDomains.size() + config.RouteDomains.size();
  if (count == 0 || count > maxDNSDomains)
    return fail(dnsProtocolError("dns domain count is outside the allowed range"));

  // One set serves both lists, so a name used as both a search and a route domain counts as a
  // duplicate.
  std::set<std::string_view> seen;
  size_t bytes = 0;
  for (const auto& domain : config.SearchDomains) {
    if (!validDNSDomain(domain, false)) return fail(dnsProtocolError("dns search domain is invalid"));
    if (!seen.insert(domain).second) return fail(dnsProtocolError("dns domain is duplicated"));
    // Only the domain bytes themselves are summed, with no separators.
    bytes += domain.size();
  }
  for (const auto& domain : config.RouteDomains) {
    if (!validDNSDomain(domain, true)) return fail(dnsProtocolError("dns route domain is invalid"));
    if (!seen.insert(domain).second) return fail(dnsProtocolError("dns domain is duplicated"));
    bytes += domain.size();
  }
  if (bytes > maxDNSDomainBytes)
    return fail(dnsProtocolError("dns domain bytes exceed the allowed range"));

  // DefaultRoute must be true exactly when "." is a route domain.
  bool routesRoot = std::find(config.RouteDomains.begin(), config.RouteDomains.end(), ".") !=
                    config.RouteDomains.end();
  if (routesRoot != config.DefaultRoute)
    return fail(dnsProtocolError("dns default route does not match root route"));
  return {};
}

bool validDNSDomain(std::string_view domain, bool allowRoot) {
  // The root is allowed only for route domains; search domains pass allowRoot as false.
  if (domain == ".") return allowRoot;
  if (domain.empty() || domain.size() > maxDNSDomainLength) return false;
  // Upper case, a final dot and any character outside [a-z0-9-.] all fail
  // the label rule below.
  while (true) {
    // Example: "a.b" checks "a", then "b", and ends at npos with success; "a." leaves an empty
    // final label, which fails.
    size_t dot = domain.find('.');
    if (!validLabel(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace tesk::netadmin
