/*
 * Tests the helper's wire protocol. It covers decoding a JSON request body, validating it per
 * operation into a validatedRequest, encoding responses with a fixed failure vocabulary, and
 * parsing file descriptors out of socket control data. decodeAndValidate chains decodeMessage and
 * validateRequest so each request case runs both steps. Errors are split into errProtocol and
 * errInvalidTUNConfiguration. ControlBytes builds raw cmsg buffers to feed parseDescriptors both
 * well-formed and malformed input. A socketpair test then sends a real descriptor using the
 * control bytes from descriptorControlFor.
 */
#include "netadmin/protocol.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netadmin/descriptors.hpp"
#include "netadmin/framing.hpp"

namespace tesk::netadmin {
namespace {

using Strings = std::vector<std::string>;

// Prefix of every protocol error message. TUN list problems use the second prefix instead.
constexpr const char* kProtocol = "netadmin: protocol error: ";
constexpr const char* kTUN = "netadmin: invalid tun configuration: ";

// TRY returns early with the decode error, so a body that fails to decode never reaches
// validation.
Result<validatedRequest> decodeAndValidate(std::string_view body) {
  request req;
  TRY(decodeMessage(body, req));
  return validateRequest(req);
}

// The JSON members of a request body, with version and operation first.
std::string body(std::string_view op, std::string_view rest = "") {
  // The rest text is appended after a comma. For example, body("open_dns") gives
  // {"version":5,"operation":"open_dns"}, and version 5 is the only version the cases accept.
  std::string b = sprintf("{\"version\":5,\"operation\":\"%s\"", op);
  if (!rest.empty()) b += "," + std::string(rest);
  return b + "}";
}

struct FramingCase {
  const char* name;
  std::string input;
  std::string error;  // empty: decodes
};

TEST(DecodeMessageTest, SizeAndSingleValue) {
  // A request padded with trailing white space to an exact size.
  auto padded = [](size_t size) {
    // Spaces are added until the string is exactly size bytes, so size must not be below the
    // length of the reset_dns body.
    std::string b = body("reset_dns");
    return b + std::string(size - b.size(), ' ');
  };
  // 32768 bytes is the largest accepted body, and empty input is refused by size before any JSON
  // parsing. A bare null decodes; trailing white space is allowed, but any other trailing byte,
  // NUL included, counts as a second value.
  const FramingCase cases[] = {
      {"exactly 32768 bytes", padded(32768), ""},
      {"32769 bytes", padded(32769), std::string(kProtocol) + "message size is outside the allowed range"},
      {"empty", "", std::string(kProtocol) + "message size is outside the allowed range"},
      {"null", "null", ""},
      {"trailing white space", body("reset_dns") + " \n\t\r", ""},
      {"second object", body("reset_dns") + "{}", std::string(kProtocol) + "message must contain one json value"},
      {"other byte after", body("reset_dns") + "x", std::string(kProtocol) + "message must contain one json value"},
      {"NUL after", body("reset_dns") + std::string(1, '\0'),
       std::string(kProtocol) + "message must contain one json value"},
      {"white space only", "  ", std::string(kProtocol) + "decoding message: json: syntax error"},
      {"truncated", "{\"version\":5", std::string(kProtocol) + "decoding message: json: syntax error"},
      {"unknown member", body("reset_dns", "\"extra\":true"),
       std::string(kProtocol) + "decoding message: json: unknown member \"extra\""},
      {"version as float", "{\"version\":5.0}", std::string(kProtocol) + "decoding message: json: field"},
      {"version as string", "{\"version\":\"5\"}",
       std::string(kProtocol) + "decoding message: json: cannot decode string into integer field \"version\""},
      {"top-level array", "[]", std::string(kProtocol) + "decoding message: json: cannot decode array"},
  };
  for (const auto& c : cases) {
    request req;
    auto st = decodeMessage(c.input, req);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Matched by prefix, because JSON errors may carry more detail after the shown text.
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.name << ": " << st.error().message();
    EXPECT_TRUE(st.error().is(errProtocol)) << c.name;
  }
}

TEST(DecodeMessageTest, FillsEveryFieldAndFoldsNames) {
  request req;
  // Member names match regardless of case (VERSION, Operation, Routes). A JSON null for a list
  // leaves it unset while [] sets it to empty, which is why want never sets Addresses.
  ASSERT_TRUE(decodeMessage(
      R"({"VERSION":5,"Operation":"set_dns","addresses":null,"Routes":[],"interface_name":"teskdns0",)"
      R"("resolver":"192.0.2.53:1053","search_domains":["a"],"route_domains":["."],"dns_default_route":true})",
      req));
  request want;
  want.Version = 5;
  want.Operation = "set_dns";
  want.Routes = Strings{};
  want.InterfaceName = "teskdns0";
  want.Resolver = "192.0.2.53:1053";
  want.SearchDomains = Strings{"a"};
  want.RouteDomains = Strings{"."};
  want.DNSDefaultRoute = true;
  EXPECT_EQ(req, want);
  // A request encodes in field order and reads back unchanged.
  auto encoded = encodeMessage(want);
  ASSERT_TRUE(encoded);
  // Encoding writes lower-case member names in field order and writes the unset Addresses as null.
  // Decoding that text gives back an equal request.
  EXPECT_EQ(*encoded,
            R"({"version":5,"operation":"set_dns","addresses":null,"routes":[],"interface_name":"teskdns0",)"
            R"("resolver":"192.0.2.53:1053","search_domains":["a"],"route_domains":["."],"dns_default_route":true})");
  request back;
  ASSERT_TRUE(decodeMessage(*encoded, back));
  EXPECT_EQ(back, want);
}

struct ValidateCase {
  const char* name;
  std::string body;
  std::string error;  // empty: valid
};

TEST(ValidateRequestTest, OperationsRequireAndForbidFields) {
  const std::string dnsFields = R"("interface_name":"teskdns0","resolver":"192.0.2.53:1053")";
  const std::string tunLists = R"("addresses":["100.64.0.1/32"],"routes":["100.64.0.2/32"])";
  const std::string p = kProtocol;
  // open_dns and reset_dns refuse any TUN list, even an empty one, and any DNS configuration
  // field, but they ignore domain lists. A false dns_default_route counts as absent. set_dns needs
  // a non-null search_domains and no TUN lists. open_tun needs both lists non-null and no DNS
  // fields, and the lists must already be sorted, whereas parseTUNConfig sorts them itself.
  const ValidateCase cases[] = {
      // Version and operation.
      {"version 4", R"({"version":4,"operation":"reset_dns"})", p + "unsupported protocol version"},
      {"version missing", R"({"operation":"reset_dns"})", p + "unsupported protocol version"},
      {"null request", "null", p + "unsupported protocol version"},
      {"empty operation", body(""), p + "unsupported operation"},
      {"operation in other case", body("OPEN_TUN", tunLists), p + "unsupported operation"},
      {"unknown operation", body("open"), p + "unsupported operation"},
      // open_dns and reset_dns.
      {"open_dns", body("open_dns"), ""},
      {"reset_dns", body("reset_dns"), ""},
      {"open_dns ignores domain lists", body("open_dns", R"("search_domains":["x"],"route_domains":[".","x"])"),
       ""},
      {"open_dns with null addresses", body("open_dns", R"("addresses":null)"), ""},
      {"open_dns with empty addresses", body("open_dns", R"("addresses":[])"), p + "dns lifecycle fields are invalid"},
      {"reset_dns with routes", body("reset_dns", R"("routes":[])"), p + "dns lifecycle fields are invalid"},
      {"open_dns with interface", body("open_dns", R"("interface_name":"teskdns0")"),
       p + "dns lifecycle fields are invalid"},
      {"reset_dns with resolver", body("reset_dns", R"("resolver":"192.0.2.53:1053")"),
       p + "dns lifecycle fields are invalid"},
      {"reset_dns with default route", body("reset_dns", R"("dns_default_route":true)"),
       p + "dns lifecycle fields are invalid"},
      {"reset_dns with default route false", body("reset_dns", R"("dns_default_route":false)"), ""},
      // set_dns.
      {"set_dns", body("set_dns", dnsFields + R"(,"search_domains":["corp.example"],"route_domains":[])"), ""},
      {"set_dns root route", body("set_dns", dnsFields + R"(,"search_domains":[],"route_domains":["."],)"
                                                         R"("dns_default_route":true)"),
       ""},
      {"set_dns without search domains", body("set_dns", dnsFields + R"(,"route_domains":["a"])"),
       p + "dns configuration fields are invalid"},
      {"set_dns with null search domains", body("set_dns", dnsFields + R"(,"search_domains":null,"route_domains":["a"])"),
       p + "dns configuration fields are invalid"},
      {"set_dns with addresses", body("set_dns", dnsFields + R"(,"search_domains":["a"],"route_domains":[],"addresses":[])"),
       p + "dns configuration fields are invalid"},
      {"set_dns with routes", body("set_dns", dnsFields + R"(,"search_domains":["a"],"route_domains":[],"routes":[])"),
       p + "dns configuration fields are invalid"},
      {"set_dns bad interface", body("set_dns", R"("interface_name":"eth0","resolver":"192.0.2.53:1053",)"
                                                R"("search_domains":["a"],"route_domains":[])"),
       p + "dns interface name is invalid"},
      {"set_dns bad resolver", body("set_dns", R"("interface_name":"teskdns0","resolver":"192.0.2.53:53",)"
                                               R"("search_domains":["a"],"route_domains":[])"),
       p + "dns resolver endpoint is invalid"},
      {"set_dns no domains", body("set_dns", dnsFields + R"(,"search_domains":[],"route_domains":[])"),
       p + "dns domain count is outside the allowed range"},
      {"set_dns default route without root", body("set_dns", dnsFields + R"(,"search_domains":["a"],"route_domains":[],)"
                                                                         R"("dns_default_route":true)"),
       p + "dns default route does not match root route"},
      // open_tun and set_tun_routes.
      {"open_tun", body("open_tun", tunLists), ""},
      {"set_tun_routes", body("set_tun_routes", tunLists), ""},
      {"open_tun empty lists", body("open_tun", R"("addresses":[],"routes":[])"), ""},
      {"open_tun without routes", body("open_tun", R"("addresses":[])"), p + "tun fields are invalid"},
      {"open_tun with null addresses", body("open_tun", R"("addresses":null,"routes":[])"),
       p + "tun fields are invalid"},
      {"open_tun with search domains", body("open_tun", tunLists + R"(,"search_domains":[])"),
       p + "tun fields are invalid"},
      {"open_tun with interface", body("open_tun", tunLists + R"(,"interface_name":"tesk0")"),
       p + "tun fields are invalid"},
      {"open_tun with default route", body("set_tun_routes", tunLists + R"(,"dns_default_route":true)"),
       p + "tun fields are invalid"},
      {"routes out of order", body("open_tun", R"("addresses":["100.64.0.1/32"],"routes":["100.64.0.3/32","100.64.0.2/32"])"),
       std::string(kTUN) + "prefixes must be sorted and canonical"},
      {"ipv6 before ipv4", body("open_tun", R"("addresses":["fd00::1/128","100.64.0.1/32"],"routes":[])"),
       std::string(kTUN) + "prefixes must be sorted and canonical"},
      {"leading zero", body("open_tun", R"("addresses":["100.064.0.1/32"],"routes":[])"),
       std::string(kTUN) + "address is malformed"},
      {"route not canonical", body("open_tun", R"("addresses":["100.64.0.1/32"],"routes":["FD00::1/128"])"),
       std::string(kTUN) + "route is malformed"},
      {"duplicate address", body("open_tun", R"("addresses":["100.64.0.1/32","100.64.0.1/32"],"routes":[])"),
       std::string(kTUN) + "address is duplicated"},
      {"routes without address", body("open_tun", R"("addresses":[],"routes":["100.64.0.1/32"])"),
       std::string(kTUN) + "routes require an interface address"},
  };
  // Each error has exactly one kind: messages under the TUN prefix carry
  // errInvalidTUNConfiguration, and all others carry errProtocol.
  for (const auto& c : cases) {
    auto got = decodeAndValidate(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    const bool tun = c.error.starts_with(kTUN);
    EXPECT_EQ(got.error().is(errInvalidTUNConfiguration), tun) << c.name;
    EXPECT_EQ(got.error().is(errProtocol), !tun) << c.name;
  }
}

TEST(ValidateRequestTest, ResultsCarryTheParsedConfiguration) {
  // A null search_domains counts as absent, so open_tun still accepts it, unlike the refused empty
  // list.
  auto tun = decodeAndValidate(body("open_tun", R"("addresses":["100.64.0.1/32","fd00::1/128"],)"
                                                R"("routes":["100.64.0.2/32"],"search_domains":null)"));
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_EQ(tun->Operation, "open_tun");
  EXPECT_EQ(prefixStrings(tun->TUN.Addresses), (Strings{"100.64.0.1/32", "fd00::1/128"}));
  EXPECT_EQ(prefixStrings(tun->TUN.Routes), (Strings{"100.64.0.2/32"}));
  // A TUN result leaves the DNS part at its default, and a set_dns result below leaves the TUN
  // part at its default.
  EXPECT_EQ(tun->DNS, DNSConfig{});

  auto dns = decodeAndValidate(body("set_dns", R"("interface_name":"teskdns0","resolver":"[fd00::53]:1053",)"
                                               R"("search_domains":["corp.example"],"route_domains":["."],)"
                                               R"("dns_default_route":true)"));
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Operation, "set_dns");
  EXPECT_EQ(dns->TUN, TUNConfig{});
  EXPECT_EQ(dns->DNS.Endpoint.InterfaceName, "teskdns0");
  EXPECT_EQ(dns->DNS.Endpoint.Resolver.toString(), "[fd00::53]:1053");
  EXPECT_EQ(dns->DNS.SearchDomains, Strings{"corp.example"});
  EXPECT_EQ(dns->DNS.RouteDomains, Strings{"."});
  EXPECT_TRUE(dns->DNS.DefaultRoute);

  auto open = decodeAndValidate(body("open_dns", R"("search_domains":["x"])"));
  ASSERT_TRUE(open);
  // open_dns carries no configuration even when a domain list was sent.
  EXPECT_EQ(*open, (validatedRequest{"open_dns", {}, {}}));
}

TEST(ValidateRequestTest, DNSFieldPredicates) {
  request r;
  // The request predicate also counts domain lists, even empty ones, while the config predicate
  // does not. Both count an interface name, a resolver and a true default route.
  EXPECT_FALSE(hasDNSConfigFields(r));
  EXPECT_FALSE(hasDNSRequestFields(r));
  r.SearchDomains = Strings{};
  EXPECT_FALSE(hasDNSConfigFields(r));
  EXPECT_TRUE(hasDNSRequestFields(r));
  request iface;
  iface.InterfaceName = "x";
  request resolver;
  resolver.Resolver = "x";
  request route;
  route.DNSDefaultRoute = true;
  request routeDomains;
  routeDomains.RouteDomains = Strings{};
  for (const auto* q : {&iface, &resolver, &route}) {
    EXPECT_TRUE(hasDNSConfigFields(*q));
    EXPECT_TRUE(hasDNSRequestFields(*q));
  }
  EXPECT_TRUE(hasDNSRequestFields(routeDomains));
}

struct ResponseCase {
  const char* name;
  response in;
  const char* want;
};

// A success response with the fields an opened TUN interface reports. Routes is set to empty so it
// encodes as [] rather than null.
response withTUN() {
  response r = successResponse();
  r.InterfaceName = "tesk0";
  r.MTU = 1280;
  r.Addresses = Strings{"100.64.0.1/32"};
  r.Routes = Strings{};
  return r;
}

// A success response with the DNS link name and resolver, leaving both lists unset.
response withDNS() {
  response r = successResponse();
  r.InterfaceName = "teskdns0";
  r.Resolver = "192.0.2.53:1053";
  return r;
}

TEST(EncodeMessageTest, ExactResponseBytes) {
  // Failures add code and message. addresses and routes are always written, as null when unset,
  // while other unset fields are left out. resolver follows routes. Each encoding must decode back
  // to an equal response.
  const ResponseCase cases[] = {
      {"invalid request", failureResponse(failInvalidRequest),
       R"({"version":5,"ok":false,"code":"invalid_request","message":"request is invalid","addresses":null,"routes":null})"},
      {"forbidden", failureResponse(failForbidden),
       R"({"version":5,"ok":false,"code":"forbidden","message":"peer uid is not authorized","addresses":null,"routes":null})"},
      {"set_dns success", successResponse(), R"({"version":5,"ok":true,"addresses":null,"routes":null})"},
      {"open_tun success", withTUN(),
       R"({"version":5,"ok":true,"interface_name":"tesk0","mtu":1280,"addresses":["100.64.0.1/32"],"routes":[]})"},
      {"open_dns success", withDNS(),
       R"({"version":5,"ok":true,"interface_name":"teskdns0","addresses":null,"routes":null,"resolver":"192.0.2.53:1053"})"},
  };
  for (const auto& c : cases) {
    auto got = encodeMessage(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    response back;
    ASSERT_TRUE(decodeMessage(*got, back)) << c.name;
    EXPECT_EQ(back, c.in) << c.name;
  }
}

TEST(EncodeMessageTest, VocabularyIsFixed) {
  // Each failure has a fixed code and message. failInvalidFraming and failInvalidRequest share the
  // code invalid_request but differ in message.
  const std::pair<responseFailure, const char*> table[] = {
      {failForbidden, "forbidden|peer uid is not authorized"},
      {failInvalidFraming, "invalid_request|request framing is invalid"},
      {failInvalidRequest, "invalid_request|request is invalid"},
      {failUnsupportedRequest, "unsupported_request|request is not supported"},
      {failInvalidTUNConfig, "invalid_tun_config|requested prefixes are outside the helper allowlist"},
      {failTUNUnavailable, "tun_unavailable|tun interface could not be opened"},
      {failInvalidTUNState, "invalid_tun_state|tun interface is not owned by this helper generation"},
      {failTUNConfigFailed, "tun_config_failed|tun routes could not be replaced"},
      {failDNSUnavailable, "dns_unavailable|dns support is not enabled"},
      {failDNSLinkUnavailable, "dns_link_unavailable|dns link could not be opened"},
      {failInvalidDNSConfig, "invalid_dns_config|dns endpoint does not match helper configuration"},
      {failDNSConfigFailed, "dns_config_failed|host dns configuration failed"},
      {failDNSResetFailed, "dns_reset_failed|host dns reset failed"},
  };
  for (const auto& [f, want] : table) EXPECT_EQ(std::string(f.Code) + "|" + std::string(f.Message), want);
}

TEST(EncodeMessageTest, Failures) {
  response big = successResponse();
  // Each entry costs about 16 bytes of JSON (13 characters, two quotes and a comma), so 4000
  // entries make roughly 64000 bytes. That exceeds the 32768 limit, so encoding is refused by size
  // just like decoding.
  big.Addresses = Strings(4000, "100.64.0.1/32");
  auto tooBig = encodeMessage(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), std::string(kProtocol) + "message size is outside the allowed range");
  EXPECT_TRUE(tooBig.error().is(errProtocol));

  response bad = successResponse();
  // The byte 0xFF never appears in UTF-8, so the JSON encoder refuses the string.
  bad.InterfaceName = "tesk\xFF";
  auto invalid = encodeMessage(bad);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with(std::string(kProtocol) + "encoding message: json: "))
      << invalid.error().message();
  EXPECT_TRUE(invalid.error().is(errProtocol));
}

// Control data assembled message by message, each padded to 8 bytes.
class ControlBytes {
 public:
  // Copies the descriptors as raw ints into the payload. The header length is CMSG_LEN of that
  // payload, as a kernel-built message would have.
  ControlBytes& message(int level, int type, const std::vector<int>& fds) {
    std::vector<unsigned char> data(fds.size() * sizeof(int));
    if (!fds.empty()) std::memcpy(data.data(), fds.data(), data.size());
    return raw(CMSG_LEN(data.size()), level, type, data);
  }
  // The header length is taken as given, so it can disagree with the bytes written. Each message
  // still occupies CMSG_SPACE bytes, so the next header starts aligned.
  ControlBytes& raw(size_t len, int level, int type, const std::vector<unsigned char>& data) {
    struct cmsghdr h {};
    h.cmsg_len = len;
    h.cmsg_level = level;
    h.cmsg_type = type;
    const size_t at = bytes_.size();
    bytes_.resize(at + CMSG_SPACE(data.size()));
    std::memcpy(bytes_.data() + at, &h, sizeof(h));
    if (!data.empty()) std::memcpy(bytes_.data() + at + CMSG_LEN(0), data.data(), data.size());
    return *this;
  }
  // Adds zero bytes, such as a tail too short to hold a header.
  ControlBytes& append(size_t n) {
    bytes_.resize(bytes_.size() + n);
    return *this;
  }
  std::span<const unsigned char> span() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// F_GETFD fails on a descriptor number that is not open, so this reports whether a parse closed
// it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

int newFd() {
  // An eventfd is a cheap real descriptor, and EFD_CLOEXEC keeps it out of exec'd children.
  int fd = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

std::vector<int> numbers(const std::vector<UniqueFd>& fds) {
  std::vector<int> out;
  for (const auto& fd : fds) out.push_back(fd.get());
  return out;
}

TEST(DescriptorsTest, RightsMessagesGiveTheirDescriptors) {
  const int a = newFd(), b = newFd(), c = newFd();
  // parseDescriptors returns owning UniqueFd values in the order the messages carry them.
  auto fds = parseDescriptors(ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {a, b}).span());
  EXPECT_EQ(numbers(fds), (std::vector<int>{a, b}));
  // Two messages, and a tail shorter than a header, which is ignored.
  auto more = parseDescriptors(
      ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {c}).message(SOL_SOCKET, SCM_RIGHTS, {}).append(8).span());
  EXPECT_EQ(numbers(more), (std::vector<int>{c}));
  // closeDescriptors closes every descriptor in the vector and empties it. c belongs to the other
  // vector and stays open.
  closeDescriptors(fds);
  EXPECT_TRUE(fds.empty());
  EXPECT_FALSE(isOpen(a));
  EXPECT_FALSE(isOpen(b));
  EXPECT_TRUE(isOpen(c));
  more.clear();  // owned: closed when dropped
  EXPECT_FALSE(isOpen(c));
  // Empty control data yields no descriptors.
  EXPECT_TRUE(parseDescriptors({}).empty());
}

TEST(DescriptorsTest, ForeignOrMalformedDataGivesNoneAndClosesWhatItCarried) {
  struct Case {
    const char* name;
    std::function<ControlBytes(int, int)> build;
  } cases[] = {
      {"credentials after rights",
       [](int x, int y) {
         return ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {x, y}).message(SOL_SOCKET, SCM_CREDENTIALS, {0, 0, 0});
       }},
      {"credentials before rights",
       [](int x, int y) {
         return ControlBytes().message(SOL_SOCKET, SCM_CREDENTIALS, {0, 0, 0}).message(SOL_SOCKET, SCM_RIGHTS, {x, y});
       }},
      {"rights type at another level",
       [](int x, int y) {
         return ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {x, y}).message(SOL_IP, SCM_RIGHTS, {0});
       }},
      {"length beyond the data",
       [](int x, int y) {
         // Claims 64 bytes when only a bare header follows, so the length runs past the end of the
         // buffer.
         return ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {x, y}).raw(64, SOL_SOCKET, SCM_RIGHTS, {});
       }},
      {"length below a header",
       [](int x, int y) { return ControlBytes().message(SOL_SOCKET, SCM_RIGHTS, {x, y}).raw(4, SOL_SOCKET, 0, {}); }},
  };
  // A credentials message in either position, a rights type under another level, or a length past
  // the buffer or below a header rejects the whole buffer. Descriptors already carried by it must
  // then be closed, not leaked.
  for (const auto& c : cases) {
    const int x = newFd(), y = newFd();
    auto control = c.build(x, y);
    EXPECT_TRUE(parseDescriptors(control.span()).empty()) << c.name;
    EXPECT_FALSE(isOpen(x)) << c.name;
    EXPECT_FALSE(isOpen(y)) << c.name;
  }
}

TEST(DescriptorsTest, ControlForOneDescriptorTravelsOverASocket) {
  int pair[2];
  // SOCK_SEQPACKET keeps the two-byte body as one record that arrives together with its control
  // data.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd sender(pair[0]), receiver(pair[1]);
  UniqueFd passed(newFd());
  // Storing 7 in the counter lets the receiver prove, by reading it back, that it holds the same
  // open file.
  ASSERT_EQ(::eventfd_write(passed.get(), 7), 0);

  // descriptorControlFor builds the control bytes for one descriptor, and all of them are handed
  // to sendmsg.
  descriptorControl control = descriptorControlFor(passed.get());
  char body[] = "{}";
  struct iovec iov {body, 2};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes.data();
  msg.msg_controllen = control.bytes.size();
  ASSERT_EQ(::sendmsg(sender.get(), &msg, MSG_NOSIGNAL), 2);

  char buf[16];
  // Sized by descriptorControlSize and aligned for cmsghdr. If the buffer were too small the
  // kernel would set MSG_CTRUNC, which the flag check below rejects.
  alignas(struct cmsghdr) unsigned char cbuf[descriptorControlSize];
  struct iovec riov {buf, sizeof(buf)};
  struct msghdr rmsg {};
  rmsg.msg_iov = &riov;
  rmsg.msg_iovlen = 1;
  rmsg.msg_control = cbuf;
  rmsg.msg_controllen = sizeof(cbuf);
  // MSG_CMSG_CLOEXEC makes the received descriptor close-on-exec as it arrives.
  ASSERT_EQ(::recvmsg(receiver.get(), &rmsg, MSG_CMSG_CLOEXEC), 2);
  EXPECT_EQ(rmsg.msg_flags & (MSG_CTRUNC | MSG_TRUNC), 0);
  // Only the control length the kernel filled in is parsed, not the whole buffer.
  auto fds = parseDescriptors({cbuf, rmsg.msg_controllen});
  ASSERT_EQ(fds.size(), 1u);
  eventfd_t value = 0;
  ASSERT_EQ(::eventfd_read(fds[0].get(), &value), 0);
  EXPECT_EQ(value, 7u);  // the same open file
}

}  // namespace
}  // namespace tesk::netadmin
