/*
 * Tests the netadmin checks on DNS interface names, resolver endpoints, domain names and whole
 * DNSConfig values. Accepted and refused inputs sit at the limits: name length, port 1024, 63- and
 * 64-byte labels, 253- and 254-byte domains, 256 and 257 domains, and the total domain byte
 * budget. Each refusal is compared by its full message under the protocol-error prefix and must be
 * errProtocol. Mixed cases settle which error wins when several apply.
 */
#include "netadmin/dns_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::netadmin {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kPrefix = "netadmin: protocol error: ";

// Parses with the defaults. On failure it records a test failure and returns a default
// DNSEndpoint, which validateDNSConfig refuses as an invalid endpoint.
DNSEndpoint endpoint(const char* name = "teskdns0", const char* resolver = "192.0.2.53:1053") {
  auto e = parseDNSEndpoint(name, resolver);
  EXPECT_TRUE(e) << resolver;
  return e.value_or(DNSEndpoint{});
}

// A domain of exactly n bytes: 63-byte labels and a last label of the rest
// (1 to 63 bytes as long as n % 64 != 0).
std::string domainOfLength(size_t n, char c) {
  std::string d;
  // Each pass adds a 63-byte label and a dot while more than 64 bytes remain. For n = 253 the
  // length goes 64, 128, 192, then the remaining 61 bytes become the last label. For n = 128 the
  // loop stops with 64 bytes left, so the last label is 64 bytes long.
  while (n - d.size() > 64) {
    d.append(63, c);
    d.push_back('.');
  }
  d.append(n - d.size(), c);
  return d;
}

std::string distinctDomain(size_t n, int i) {
  // Replace the first three bytes with a number so that many domains differ.
  std::string d = domainOfLength(n, 'a');
  // 100 + i stays three digits for the 65 indexes used, so every domain differs and its first
  // label remains 63 bytes.
  std::string tag = sprintf("%d", 100 + i);
  d.replace(0, tag.size(), tag);
  return d;
}

TEST(DNSValidationTest, InterfaceNames) {
  // Accepted names are 'tesk' in lowercase followed by 1 to 11 letters, digits or hyphens. So 15
  // characters is the longest accepted, and the 16-character name below is refused.
  for (const char* ok : {"teskdns0", "tesk0", "teskDNS-0", "tesk-", "tesk01234567890"})
    EXPECT_TRUE(validInterfaceName(ok)) << ok;
  for (const char* bad : {"", "tesk", "tesk012345678901", "TESKdns0", "Tesk0", "tesk_dns",
                          "tesk.dns", "tesk dns", "tesk/0", "xtesk0", "eth0", "tesk\xc3\xa9",
                          "tesk\xff", "tesk0\n"})
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
  // The length 7 keeps the NUL and the 'x' after it, so the check covers the whole view, not just
  // the bytes before the NUL.
  EXPECT_FALSE(validInterfaceName(std::string_view("tesk0\0x", 7)));
}

TEST(DNSValidationTest, ParseDNSEndpoint) {
  for (const char* ok : {"192.0.2.53:1053", "[fd00::53]:1053", "[fd00::53%teskdns0]:1053",
                         "100.64.0.53:65535", "10.0.0.1:1024"}) {
    auto e = parseDNSEndpoint("teskdns0", ok);
    ASSERT_TRUE(e) << ok;
    EXPECT_EQ(e->InterfaceName, "teskdns0");
    EXPECT_EQ(e->Resolver.toString(), ok);
  }
  EXPECT_EQ(endpoint("teskdns0", "[fd00::53%teskdns0]:1053").Resolver.addr().zone(), "teskdns0");

  // Refused are ports below 1024, and loopback, unspecified, broadcast, link-local (even with a
  // zone), multicast and IPv4-mapped addresses. Also refused is text not in canonical form, such
  // as a zero-padded port, uppercase hex or an uncompressed zero group.
  for (const char* bad :
       {"192.0.2.53:53", "192.0.2.53:1023", "127.0.0.1:1053", "0.0.0.0:1053",
        "255.255.255.255:1053", "169.254.0.53:1053", "224.0.0.53:1053", "[::1]:1053",
        "[::]:1053", "[fe80::53]:1053", "[fe80::53%teskdns0]:1053", "[ff02::53]:1053",
        "[::ffff:192.0.2.53]:1053", "192.0.2.53:01053", "[FD00::53]:1053", "[fd00:0::53]:1053",
        "fd00::53:1053", "192.0.2.53", "[192.0.2.53]:1053", "", "[fd00::53%a#b]:1053"}) {
    auto e = parseDNSEndpoint("teskdns0", bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), std::string(kPrefix) + "dns resolver endpoint is invalid");
    EXPECT_TRUE(e.error().is(errProtocol));
  }
  // The name is checked first.
  auto e = parseDNSEndpoint("eth0", "not an endpoint");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), std::string(kPrefix) + "dns interface name is invalid");
  EXPECT_TRUE(e.error().is(errProtocol));
}

TEST(DNSValidationTest, Domains) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Valid domains are lowercase letter, digit and hyphen labels of 1 to 63 bytes, with at most 253
  // bytes in all and no trailing dot. An all-digit label and a punycode label both pass.
  for (const std::string& ok :
       {std::string("corp.example"), std::string("example"), std::string("xn--bcher-kva.example"),
        std::string("1-2.example"), std::string("0"), label63 + ".example",
        domainOfLength(253, 'b')}) {
    EXPECT_TRUE(validDNSDomain(ok, false)) << ok;
    EXPECT_TRUE(validDNSDomain(ok, true)) << ok;
  }
  for (const std::string& bad :
       {std::string(""), std::string("Corp.example"), std::string("corp.example."),
        std::string(".corp.example"), std::string("corp..example"), std::string("-corp.example"),
        std::string("corp-.example"), std::string("_sip.corp.example"), std::string(".."),
        std::string("corp example"), std::string("corp.ex\xc3\xa4mple"), label64 + ".example",
        domainOfLength(254, 'b'), std::string("corp.example\n")}) {
    EXPECT_FALSE(validDNSDomain(bad, false)) << bad;
    EXPECT_FALSE(validDNSDomain(bad, true)) << bad;
  }
  // The second argument only admits the lone root '.'; every other domain gets the same answer
  // either way.
  EXPECT_TRUE(validDNSDomain(".", true));
  EXPECT_FALSE(validDNSDomain(".", false));
  EXPECT_EQ(domainOfLength(253, 'b').size(), 253u);
}

TEST(DNSValidationTest, ValidateDNSConfigAccepts) {
  // At least one domain must appear across the two lists, and the default-route flag must go with
  // '.' among the route domains. The resolver's zone need not equal the interface name.
  const DNSConfig cases[] = {
      {endpoint(), {"corp.example"}, {}, false},
      {endpoint(), {}, {"lab.example"}, false},
      {endpoint(), {"corp.example"}, {".", "lab.example"}, true},
      {endpoint(), {}, {"."}, true},
      {endpoint("tesk-dns", "[fd00::53%teskdns0]:1053"), {"a", "b"}, {"c"}, false},
  };
  for (const auto& c : cases) {
    auto r = validateDNSConfig(c);
    EXPECT_TRUE(r) << r.error().message();
  }
}

TEST(DNSValidationTest, ValidateDNSConfigRefuses) {
  // These endpoints are changed after parsing, so validateDNSConfig checks the interface name and
  // resolver again on its own.
  DNSEndpoint badName = endpoint();
  badName.InterfaceName = "eth0";
  DNSEndpoint badResolver = endpoint();
  badResolver.Resolver = ip::AddrPort(*ip::Addr::parse("127.0.0.1"), 1053);
  DNSEndpoint lowPort = endpoint();
  lowPort.Resolver = ip::AddrPort(*ip::Addr::parse("192.0.2.53"), 53);
  // 257 distinct short domains. Split 200 and 57 across the two lists they are still refused, so
  // the count covers both lists together.
  Strings many(257);
  for (size_t i = 0; i < many.size(); ++i) many[i] = sprintf("d%d", static_cast<int>(i));
  Strings split1(many.begin(), many.begin() + 200), split2(many.begin() + 200, many.end());

  // '.' is refused as a search domain, and duplicates are found both within a list and across the
  // two lists.
  struct Case {
    DNSConfig config;
    const char* want;
  } cases[] = {
      {{DNSEndpoint{}, {"corp.example"}, {}, false}, "dns endpoint is invalid"},
      {{badName, {"corp.example"}, {}, false}, "dns endpoint is invalid"},
      {{badResolver, {"corp.example"}, {}, false}, "dns endpoint is invalid"},
      {{lowPort, {"corp.example"}, {}, false}, "dns endpoint is invalid"},
      {{endpoint(), {}, {}, false}, "dns domain count is outside the allowed range"},
      {{endpoint(), {}, {}, true}, "dns domain count is outside the allowed range"},
      {{endpoint(), many, {}, false}, "dns domain count is outside the allowed range"},
      {{endpoint(), split1, split2, false}, "dns domain count is outside the allowed range"},
      {{endpoint(), {"."}, {}, false}, "dns search domain is invalid"},
      {{endpoint(), {"Corp.example"}, {}, false}, "dns search domain is invalid"},
      {{endpoint(), {}, {"corp.example."}, false}, "dns route domain is invalid"},
      {{endpoint(), {"a", "a"}, {}, false}, "dns domain is duplicated"},
      {{endpoint(), {}, {".", "."}, true}, "dns domain is duplicated"},
      {{endpoint(), {"corp.example"}, {"corp.example"}, false}, "dns domain is duplicated"},
      {{endpoint(), {}, {"lab.example"}, true}, "dns default route does not match root route"},
      {{endpoint(), {}, {"lab.example", "."}, false},
       "dns default route does not match root route"},
      // Order: domain validity (search then route) before the default route.
      {{endpoint(), {"ok"}, {"BAD"}, true}, "dns route domain is invalid"},
      {{endpoint(), {"BAD"}, {"a", "a"}, false}, "dns search domain is invalid"},
  };
  for (const auto& c : cases) {
    auto r = validateDNSConfig(c.config);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), std::string(kPrefix) + c.want);
    EXPECT_TRUE(r.error().is(errProtocol)) << c.want;
  }
}

TEST(DNSValidationTest, DomainCountAndByteBudget) {
  Strings d256(256);
  for (size_t i = 0; i < d256.size(); ++i) d256[i] = sprintf("d%d", static_cast<int>(i));
  // 256 domains, the top of the count range, pass in one list and also as 100 search plus 155
  // route domains with the root.
  EXPECT_TRUE(validateDNSConfig({endpoint(), d256, {}, false}));
  // 100 search and 155 route domains plus the root: 256 in the two lists.
  Strings search(d256.begin(), d256.begin() + 100);
  Strings routes(d256.begin() + 100, d256.begin() + 255);
  routes.push_back(".");
  EXPECT_TRUE(validateDNSConfig({endpoint(), search, routes, true}));

  Strings sixtyFour, sixtyFive;
  for (int i = 0; i < 65; ++i) {
    auto d = distinctDomain(253, i);
    // Every generated domain is valid, so the failures below come from the byte budget alone,
    // whose limit lies between 16192 and 16444 bytes.
    ASSERT_TRUE(validDNSDomain(d, false)) << d;
    if (i < 64) sixtyFour.push_back(d);
    sixtyFive.push_back(d);
  }
  EXPECT_TRUE(validateDNSConfig({endpoint(), sixtyFour, {}, false}));  // 16192 bytes
  auto r = validateDNSConfig({endpoint(), sixtyFive, {}, false});      // 16445 bytes
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string(kPrefix) + "dns domain bytes exceed the allowed range");
  // The budget is checked after every domain: a later invalid domain wins.
  Strings overBudgetThenBad = sixtyFive;
  overBudgetThenBad.push_back("BAD");
  r = validateDNSConfig({endpoint(), overBudgetThenBad, {}, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kPrefix) + "dns search domain is invalid");
  // The budget comes before the default-route check.
  r = validateDNSConfig({endpoint(), sixtyFive, {}, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string(kPrefix) + "dns domain bytes exceed the allowed range");
}

}  // namespace
}  // namespace tesk::netadmin
