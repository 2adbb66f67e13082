/*
 * Tests the address policy behind TUN configuration: canonical prefix parsing, the fixed overlay
 * frame, the host-prefix rule, sorting and checking by parseTUNConfig, the ordering from
 * comparePrefixes, normalization of allowed prefixes, and checking a configuration against that
 * allowlist. Small helpers convert between text and ip::Prefix so cases can be written as strings
 * and results compared as whole vectors. Refusals are checked by exact message. TUN configuration
 * errors also carry errInvalidTUNConfiguration, while allowlist normalization errors must not.
 */
#include "netadmin/prefix_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netadmin/overlay_frame.hpp"

namespace tesk::netadmin {
namespace {

using Strings = std::vector<std::string>;

// A parse failure fails the test but still pushes an empty Prefix. The result therefore keeps one
// element per input, and callers may index [0] safely.
std::vector<ip::Prefix> prefixes(const Strings& texts) {
  std::vector<ip::Prefix> out;
  for (const auto& t : texts) {
    auto p = ip::Prefix::parse(t);
    EXPECT_TRUE(p) << t;
    out.push_back(p.value_or(ip::Prefix{}));
  }
  return out;
}

// Turns results back into text so a whole vector can be compared against a Strings literal.
Strings texts(const std::vector<ip::Prefix>& list) {
  Strings out;
  for (const auto& p : list) out.push_back(p.toString());
  return out;
}

// n distinct host prefixes inside 100.64.0.0/10, in canonical order.
Strings hosts(size_t n, int thirdOctet = 0) {
  Strings out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(sprintf("100.64.%d.%d/32", thirdOctet + static_cast<int>(i / 250),
                          static_cast<int>(i % 250) + 1));
  return out;
}

// Every TUN configuration error message starts with this text, followed by the specific reason.
constexpr const char* kPrefix = "netadmin: invalid tun configuration: ";

TEST(OverlayFrameTest, FrameIsFixedAndCopied) {
  auto frame = SafeOverlayFrame();
  EXPECT_EQ(texts(frame), (Strings{"100.64.0.0/10", "198.18.0.0/15", "fd00::/8"}));
  // Clearing the returned vector leaves the next call's result at three entries, so each caller
  // gets its own vector.
  frame.clear();
  EXPECT_EQ(SafeOverlayFrame().size(), 3u);

  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"100.64.0.0/10", true},      {"100.64.0.1/32", true},  {"100.127.255.0/24", true},
      {"198.19.255.255/32", true},  {"fd00::/8", true},       {"fdff::1/128", true},
      {"100.0.0.0/9", false},  // holds frame addresses but is wider than the frame
      {"100.64.0.0/9", false},      {"198.18.0.0/14", false}, {"192.168.0.0/16", false},
      {"fc00::/7", false},          {"fe00::1/128", false},   {"::ffff:100.64.0.0/106", false},
  };
  // A prefix is accepted only when it lies inside one frame entry and is no wider than it. An
  // IPv4-mapped IPv6 form of a frame address does not count.
  for (const auto& c : cases)
    EXPECT_EQ(withinSafeOverlayFrame(prefixes({c.prefix})[0]), c.want) << c.prefix;
  // An empty Prefix and a zoned address are both refused, although fd00::1 without a zone lies
  // inside fd00::/8.
  EXPECT_FALSE(withinSafeOverlayFrame(ip::Prefix{}));
  EXPECT_FALSE(withinSafeOverlayFrame(ip::Prefix(*ip::Addr::parse("fd00::1%tesk0"), 128)));
}

TEST(PrefixPolicyTest, ParsePrefixStringsRequiresCanonicalText) {
  auto ok = parsePrefixStrings({"100.64.0.2/32", "fd00::1/128", "100.64.0.1/10"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(texts(*ok), (Strings{"100.64.0.2/32", "fd00::1/128", "100.64.0.1/10"}));  // input order
  // Refused forms: upper-case hex, an uncompressed zero group, a missing length, leading zeros in
  // the length or an octet, a zone, empty text and non-address text.
  for (const char* bad : {"FD00::1/128", "fd00:0::1/128", "fd00::1", "100.64.0.1/032",
                          "100.064.0.1/32", "fd00::1%tesk0/128", "", "garbage"}) {
    // Each bad string sits after a valid one, so a single bad element anywhere fails the whole
    // list.
    auto r = parsePrefixStrings({"100.64.0.1/32", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "prefix is not canonical");
  }
}

TEST(PrefixPolicyTest, ParseTUNConfigAccepts) {
  struct Case {
    Strings addresses, routes;
    Strings wantAddresses, wantRoutes;
  } cases[] = {
      {{}, {}, {}, {}},
      {{"100.64.0.1/32"}, {}, {"100.64.0.1/32"}, {}},
      {{"fd00::1/128"}, {"fd00::2/128"}, {"fd00::1/128"}, {"fd00::2/128"}},
      // Sorted: IPv4 before IPv6, numeric not textual order.
      {{"100.64.0.2/32", "100.64.0.1/32"}, {}, {"100.64.0.1/32", "100.64.0.2/32"}, {}},
      {{"fd00::1/128", "100.64.0.1/32"}, {}, {"100.64.0.1/32", "fd00::1/128"}, {}},
      {{"100.64.0.10/32", "100.64.0.9/32"}, {}, {"100.64.0.9/32", "100.64.0.10/32"}, {}},
      {{"100.64.0.1/32"},
       {"fd00::a/128", "100.64.0.3/32", "100.64.0.2/32"},
       {"100.64.0.1/32"},
       {"100.64.0.2/32", "100.64.0.3/32", "fd00::a/128"}},
      // Global unicast includes private and documentation space.
      {{"10.0.0.1/32", "192.0.2.1/32", "2001:db8::1/128"},
       {},
       {"10.0.0.1/32", "192.0.2.1/32", "2001:db8::1/128"},
       {}},
  };
  for (const auto& c : cases) {
    Strings inA = c.addresses, inR = c.routes;
    // Unlike parsePrefixStrings, results come back sorted numerically with IPv4 first. For
    // example, .9 sorts before .10 although "10" sorts first as text.
    auto r = parseTUNConfig(c.addresses, c.routes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(texts(r->Addresses), c.wantAddresses);
    EXPECT_EQ(texts(r->Routes), c.wantRoutes);
    EXPECT_EQ(c.addresses, inA);  // inputs untouched
    EXPECT_EQ(c.routes, inR);
  }
}

TEST(PrefixPolicyTest, ParseTUNConfigRefuses) {
  struct Case {
    Strings addresses, routes;
    const char* want;
  } cases[] = {
      {{"FD00::1/128"}, {}, "address is malformed"},
      {{"fd00:0::1/128"}, {}, "address is malformed"},
      {{"fd00::1"}, {}, "address is malformed"},
      {{"100.64.0.1/032"}, {}, "address is malformed"},
      {{"100.064.0.1/32"}, {}, "address is malformed"},
      {{"100.64.0.1/32"}, {"FD00::1/128"}, "route is malformed"},
      {{"100.64.0.1/32"}, {"100.064.0.2/32"}, "route is malformed"},
      {{"100.64.0.1/32"}, {"fd00::2"}, "route is malformed"},
      // Malformed addresses are reported before malformed routes and before counts.
      {{"x"}, {"y"}, "address is malformed"},
      {hosts(9), {"y"}, "route is malformed"},
      {hosts(9), {}, "too many addresss"},
      {{"100.64.0.1/32"}, hosts(513, 10), "too many routes"},
      {{"100.64.0.1/31"}, {}, "address must be a canonical global host prefix"},
      {{"100.64.0.0/24"}, {}, "address must be a canonical global host prefix"},
      {{"::ffff:100.64.0.1/128"}, {}, "address must be a canonical global host prefix"},
      {{"100.64.0.1/32"}, {"100.64.0.0/24"}, "route must be a canonical global host prefix"},
      {{"100.64.0.1/32"}, {"::1/128"}, "route must be a canonical global host prefix"},
      {{"100.64.0.1/32", "100.64.0.1/32"}, {}, "address is duplicated"},
      {{"100.64.0.1/32"}, {"fd00::2/128", "100.64.0.2/32", "fd00::2/128"}, "route is duplicated"},
      {{}, {"100.64.0.1/32"}, "routes require an interface address"},
      {{"100.64.0.1/32", "fd00::1/128"}, {"100.64.0.2/32", "fd00::1/128"},
       "route overlaps an interface address"},
      // Host-prefix rule before duplicates, addresses before routes.
      {{"100.64.0.1/32", "100.64.0.1/32", "127.0.0.1/32"}, {},
       "address must be a canonical global host prefix"},
      {{"100.64.0.1/32", "100.64.0.1/32"}, {"127.0.0.1/32"}, "address is duplicated"},
  };
  // Each refusal must match the shared prefix plus the reason exactly, and must carry the
  // errInvalidTUNConfiguration kind.
  for (const auto& c : cases) {
    auto r = parseTUNConfig(c.addresses, c.routes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), std::string(kPrefix) + c.want);
    EXPECT_TRUE(r.error().is(errInvalidTUNConfiguration)) << c.want;
  }
}

TEST(PrefixPolicyTest, HostPrefixRule) {
  const char* refused[] = {"127.0.0.1/32",   "0.0.0.0/32", "255.255.255.255/32", "224.0.0.1/32",
                           "169.254.1.1/32", "::1/128",    "fe80::1/128",        "ff02::1/128",
                           "::/128",         "::ffff:100.64.0.1/128"};
  for (const char* s : refused)
    EXPECT_FALSE(isCanonicalGlobalHostPrefix(prefixes({s})[0])) << s;
  for (const char* s : {"100.64.0.1/32", "fd00::1/128", "255.255.255.254/32", "8.8.8.8/32"})
    EXPECT_TRUE(isCanonicalGlobalHostPrefix(prefixes({s})[0])) << s;
  // As with the frame check, an empty Prefix and a zoned address fail the rule.
  EXPECT_FALSE(isCanonicalGlobalHostPrefix(ip::Prefix{}));
  EXPECT_FALSE(isCanonicalGlobalHostPrefix(ip::Prefix(*ip::Addr::parse("fd00::1%tesk0"), 128)));
}

TEST(PrefixPolicyTest, HostPrefixCountLimits) {
  // The count is checked before any element: nine invalid prefixes still
  // report the count.
  std::vector<ip::Prefix> nineBad(9, ip::Prefix{});
  auto r = normalizeHostPrefixes("address", nineBad, maxTUNAddresses);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kPrefix) + "too many addresss");

  // Eight addresses and 512 routes are the largest accepted counts. Nine addresses and 513 routes
  // are refused in the case table above.
  EXPECT_TRUE(parseTUNConfig(hosts(8), {}));
  auto routes512 = parseTUNConfig({"100.64.0.1/32"}, hosts(512, 10));
  ASSERT_TRUE(routes512) << routes512.error().message();
  EXPECT_EQ(routes512->Routes.size(), 512u);
}

TEST(PrefixPolicyTest, ComparePrefixes) {
  auto p = [](const char* s) { return prefixes({s})[0]; };
  ip::Prefix zonedA(*ip::Addr::parse("fd00::1%a"), 128);
  ip::Prefix zonedB(*ip::Addr::parse("fd00::1%b"), 128);
  // Each strictly before the next.
  std::vector<ip::Prefix> order = {ip::Prefix{},      p("0.0.0.0/0"),   p("100.64.0.0/10"),
                                   p("100.64.0.0/24"), p("100.64.0.1/32"), p("255.0.0.0/8"),
                                   p("::/0"),          p("fd00::1/64"),  p("fd00::1/128"),
                                   zonedA,             zonedB,           p("fd00::2/128")};
  // The list implies this order: the empty Prefix first, all IPv4 before all IPv6, then by
  // address, then shorter length first, then zone text, with no zone before any zone. Checking
  // both directions shows the comparison is antisymmetric.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(comparePrefixes(order[i], order[i + 1]), 0) << i;
    EXPECT_GT(comparePrefixes(order[i + 1], order[i]), 0) << i;
  }
  // With equal addresses the result is the length difference, 10 − 24 = −14.
  EXPECT_EQ(comparePrefixes(p("100.64.0.0/10"), p("100.64.0.0/24")), -14);
  EXPECT_EQ(comparePrefixes(p("fd00::1/128"), p("fd00::1/128")), 0);
}

TEST(PrefixPolicyTest, NormalizeAllowedPrefixesAccepts) {
  struct Case {
    Strings in, want;
  } cases[] = {
      {{"100.64.0.0/10"}, {"100.64.0.0/10"}},
      {{"100.64.1.0/24", "100.64.0.0/24"}, {"100.64.0.0/24", "100.64.1.0/24"}},
      {{"fd00::/8", "198.18.0.0/15", "100.64.0.0/10"},
       {"100.64.0.0/10", "198.18.0.0/15", "fd00::/8"}},
      {{"fd00:1::/32", "100.64.0.0/32"}, {"100.64.0.0/32", "fd00:1::/32"}},
  };
  for (const auto& c : cases) {
    // The input copy is compared after the call, showing normalization returns a new sorted list
    // and leaves its argument alone.
    auto in = prefixes(c.in);
    auto r = normalizeAllowedPrefixes(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(texts(*r), c.want);
    EXPECT_EQ(texts(in), c.in);
  }
  // Sixteen disjoint prefixes inside the frame.
  auto r = normalizeAllowedPrefixes(prefixes([] {
    Strings s;
    for (int i = 15; i >= 0; --i) s.push_back(sprintf("100.64.%d.0/24", i));
    return s;
  }()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().toString(), "100.64.0.0/24");
  EXPECT_EQ(r->back().toString(), "100.64.15.0/24");
}

TEST(PrefixPolicyTest, NormalizeAllowedPrefixesRefuses) {
  const std::string count = "netadmin: allowed prefix count is outside the allowed range";
  const std::string invalid = "netadmin: allowed prefix is invalid";
  const std::string unsafe = "netadmin: allowed prefix is unsafe";
  const std::string outside = "netadmin: allowed prefix is outside the overlay frame";
  const std::string overlap = "netadmin: allowed prefixes overlap";
  // A zoned prefix is refused as unsafe rather than as outside the frame.
  ip::Prefix zoned(*ip::Addr::parse("fd00::%tesk0"), 8);
  std::vector<ip::Prefix> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(prefixes({sprintf("100.64.%d.0/24", i)})[0]);
  struct Case {
    std::vector<ip::Prefix> in;
    std::string want;
  } cases[] = {
      {{}, count},
      {seventeen, count},
      {{ip::Prefix{}}, invalid},
      {prefixes({"100.64.0.1/10"}), unsafe},
      {prefixes({"::ffff:100.64.0.0/106"}), unsafe},
      {{zoned}, unsafe},
      {prefixes({"100.0.0.0/9"}), outside},
      {prefixes({"192.168.0.0/16"}), outside},
      {prefixes({"0.0.0.0/0"}), outside},
      {prefixes({"100.64.0.0/10", "100.64.1.0/24"}), overlap},
      {prefixes({"100.64.1.0/24", "100.64.0.0/10"}), overlap},
      {prefixes({"100.64.0.0/24", "100.64.0.0/24"}), overlap},
      {prefixes({"100.64.0.0/16", "100.64.0.0/24"}), overlap},
      {prefixes({"100.64.0.0/16", "100.64.5.0/24", "fd00::/16", "fd00:0:1::/48"}), overlap},
      // The first failing element decides, in input order.
      {prefixes({"192.168.0.0/16", "100.64.0.1/10"}), outside},
      {{prefixes({"100.64.0.1/10"})[0], ip::Prefix{}}, unsafe},
  };
  // Host bits set, IPv4-mapped and zoned forms all report unsafe, which is distinct from outside.
  // Overlap covers duplicates and containment in either input order, and also applies within each
  // family separately.
  for (const auto& c : cases) {
    auto r = normalizeAllowedPrefixes(c.in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // These errors carry only a message and not the TUN configuration kind.
    EXPECT_FALSE(r.error().is(errInvalidTUNConfiguration));
  }
}

TEST(PrefixPolicyTest, ValidateAllowedTUNConfig) {
  auto allowed = prefixes({"100.64.0.0/24", "fd00:1::/32"});
  auto config = [](const Strings& a, const Strings& r) {
    return TUNConfig{.Addresses = prefixes(a), .Routes = prefixes(r)};
  };
  // An empty configuration has nothing to check and passes.
  EXPECT_TRUE(validateAllowedTUNConfig(TUNConfig{}, allowed));
  // Each address and route must fall inside some allowed prefix, and mixed families are fine when
  // each family is covered.
  EXPECT_TRUE(validateAllowedTUNConfig(
      config({"100.64.0.1/32", "fd00:1::1/128"}, {"100.64.0.255/32", "fd00:1:ffff::1/128"}),
      allowed));
  // Each refused configuration has exactly one prefix outside the allowlist: a route, an IPv6
  // route, an address, or a second IPv6 address.
  const TUNConfig refused[] = {
      config({"100.64.0.1/32"}, {"100.64.1.1/32"}),
      config({"100.64.0.1/32"}, {"fd00::1/128"}),
      config({"100.64.1.1/32"}, {}),
      config({"fd00:1::1/128", "fd00:2::1/128"}, {}),
  };
  for (const auto& c : refused) {
    auto r = validateAllowedTUNConfig(c, allowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string(kPrefix) + "requested prefix is outside the helper allowlist");
    EXPECT_TRUE(r.error().is(errInvalidTUNConfiguration));
  }
}

}  // namespace
}  // namespace tesk::netadmin
