/*
 * Maps request and response records to JSON fields and checks each request against its operation
 * before a handler sees it. validateRequest checks the version and dispatches on the operation
 * name to one of three checkers. Each checker insists on the members its operation needs, refuses
 * those of other operations, and fills only the matching part of validatedRequest. successResponse
 * and failureResponse build the version-5 base that handlers extend.
 */
#include "netadmin/protocol.hpp"

#include "netadmin/dns_validation.hpp"
#include "netadmin/prefix_policy.hpp"

namespace tesk::netadmin {

using json::Field;
using json::Omit;

// The array order is the member order of the encoded JSON, and encodeMessage writes fields in that
// order.
std::array<Field, 9> jsonFields(request& r) {
  return {Field::integer("version", r.Version),
          Field::text("operation", r.Operation),
          Field::textList("addresses", r.Addresses),
          Field::textList("routes", r.Routes),
          Field::text("interface_name", r.InterfaceName, Omit::WhenEmpty),
          Field::text("resolver", r.Resolver, Omit::WhenEmpty),
          Field::textList("search_domains", r.SearchDomains),
          Field::textList("route_domains", r.RouteDomains),
          Field::boolean("dns_default_route", r.DNSDefaultRoute, Omit::WhenEmpty)};
}

std::array<Field, 9> jsonFields(response& r) {
  return {Field::integer("version", r.Version),
          Field::boolean("ok", r.OK),
          Field::text("code", r.Code, Omit::WhenEmpty),
          Field::text("message", r.Message, Omit::WhenEmpty),
          Field::text("interface_name", r.InterfaceName, Omit::WhenEmpty),
          Field::integer("mtu", r.MTU, Omit::WhenEmpty),
          Field::textList("addresses", r.Addresses),
          Field::textList("routes", r.Routes),
          Field::text("resolver", r.Resolver, Omit::WhenEmpty)};
}

// OK keeps its false default, so a failure response never reports success.
response failureResponse(const responseFailure& failure) {
  response r;
  r.Version = protocolVersion;
  r.Code = failure.Code;
  r.Message = failure.Message;
  return r;
}

response successResponse() {
  response r;
  r.Version = protocolVersion;
  r.OK = true;
  return r;
}

// DNSDefaultRoute counts only when true, since a false value looks the same as an absent member.
bool hasDNSConfigFields(const request& req) {
  return !req.InterfaceName.empty() || !req.Resolver.empty() || req.DNSDefaultRoute;
}

// A domain list counts as soon as it is present, even when it is an empty array.
bool hasDNSRequestFields(const request& req) {
  return hasDNSConfigFields(req) || req.SearchDomains.has_value() || req.RouteDomains.has_value();
}

std::vector<std::string> prefixStrings(const std::vector<ip::Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(p.toString());
  return out;
}

namespace {

std::unexpected<Error> protocolError(const char* what) {
  return fail(errorf("%w: %s", Error::of(errProtocol), what));
}

Result<validatedRequest> validateSetDNS(const request& req) {
  // set_dns needs both domain lists present (empty arrays are allowed) and forbids both prefix
  // lists.
  if (req.Addresses || req.Routes || !req.SearchDomains || !req.RouteDomains) {
    return protocolError("dns configuration fields are invalid");
  }
  DNSConfig dns;
  // parseDNSEndpoint checks the name and resolver texts, and validateDNSConfig then checks the
  // assembled configuration as a whole; TRY stops at the first error.
  dns.Endpoint = TRY(parseDNSEndpoint(req.InterfaceName, req.Resolver));
  dns.SearchDomains = *req.SearchDomains;
  dns.RouteDomains = *req.RouteDomains;
  dns.DefaultRoute = req.DNSDefaultRoute;
  TRY(validateDNSConfig(dns));
  return validatedRequest{req.Operation, {}, std::move(dns)};
}

Result<validatedRequest> validateDNSLifecycle(const request& req) {
  // The domain lists are not examined for these operations.
  if (req.Addresses || req.Routes || hasDNSConfigFields(req)) {
    return protocolError("dns lifecycle fields are invalid");
  }
  return validatedRequest{req.Operation, {}, {}};
}

// The request's texts equal the canonical texts of the normalized list, in
// its order.
bool sameTexts(const std::vector<ip::Prefix>& normalized, const std::vector<std::string>& texts) {
  if (normalized.size() != texts.size()) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (normalized[i].toString() != texts[i]) return false;
  }
  return true;
}

Result<validatedRequest> validateTUN(const request& req) {
  if (!req.Addresses || !req.Routes || hasDNSRequestFields(req)) {
    return protocolError("tun fields are invalid");
  }
  TUNConfig tun = TRY(parseTUNConfig(*req.Addresses, *req.Routes));
  if (!sameTexts(tun.Addresses, *req.Addresses) || !sameTexts(tun.Routes, *req.Routes)) {
    return fail(errorf("%w: prefixes must be sorted and canonical", Error::of(errInvalidTUNConfiguration)));
  }
  return validatedRequest{req.Operation, std::move(tun), {}};
}

}  // namespace

Result<validatedRequest> validateRequest(const request& req) {
  // The version is checked first, so a request with an unknown operation at another version is
  // reported as an unsupported version.
  if (req.Version != protocolVersion) return protocolError("unsupported protocol version");
  const std::string_view op = req.Operation;
  if (op == opSetDNS) return validateSetDNS(req);
  if (op == opOpenDNS || op == opResetDNS) return validateDNSLifecycle(req);
  // Both TUN operations share these field rules; the state rules that separate them are applied in
  // the handlers.
  if (op == opOpenTUN || op == opSetTUNRoutes) return validateTUN(req);
  return protocolError("unsupported operation");
}

}  // namespace tesk::netadmin
