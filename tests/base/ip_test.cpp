/*
 * Tests the ip value types: Addr parsing and canonical text, families, IPv4-mapped addresses,
 * zones, global unicast classification and ordering. It also covers Prefix parsing, masking and
 * containment, and AddrPort parsing. Parsing is strict throughout, and each canonical address text
 * must parse back to an equal value.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tesk::ip {
namespace {

// Records a failed parse without stopping the test and returns an invalid Addr, so later checks
// still run.
Addr addr(std::string_view s) {
  auto a = Addr::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(Addr{});
}

// Same as addr, for prefixes: a failed parse yields the invalid Prefix.
Prefix prefix(std::string_view s) {
  auto p = Prefix::parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(Prefix{});
}

// Input text and the canonical text of what it parses to.
struct Canon {
  const char* in;
  const char* canonical;
};

TEST(IpAddrTest, CanonicalText) {
  // IPv6 output is lowercase with leading zeros dropped, and a zone after % is kept verbatim; for
  // 1:0:0:2:0:0:0:3 the three-group zero run beats the two-group run, giving 1:0:0:2::3.
  const Canon cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"100.64.0.1", "100.64.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"FD00::1", "fd00::1"},
      {"fd00:0::1", "fd00::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // Longest run wins; the first on ties.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      // Dotted tail only for IPv4-mapped addresses.
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:102:304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"::102:304", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%tesk-dns_0.1", "fe80::1%tesk-dns_0.1"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
  };
  for (const auto& c : cases) {
    auto a = Addr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->toString(), c.canonical) << c.in;
    // The canonical text parses back to the same value.
    EXPECT_EQ(Addr::parse(a->toString()), a) << c.in;
  }
}

TEST(IpAddrTest, ParseRefuses) {
  // IPv4 octets must be decimal without leading zeros, sign or spaces, and IPv4 takes no zone.
  // IPv6 refuses extra or missing groups, a second ::, an embedded IPv4 anywhere but the last 32
  // bits, brackets and a prefix length. Zones must be non-empty and not overlong; '#', ']', a
  // space and a second '%' are refused.
  const char* cases[] = {
      "", "1.2.3", "1.2.3.4.5", "1.2.3.256", "100.064.0.1", "01.2.3.4", "1.2.3.00",
      "1..2.3", "1.2.3.4.", ".1.2.3.4", "+1.2.3.4", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 ",
      "1.2.3.4%eth0", "0x1.2.3.4", "1000.2.3.4",
      // IPv6
      ":", ":::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8", "1::2::3", "1:::2", ":1::2", "1::2:", "1:2", "12345::",
      "g::1", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4:5", "::01.2.3.4",
      "::256.1.1.1", "1.2.3.4::", "fe80::1%", "fe80::1%eth0#x", "fe80::1%a]b",
      "fe80::1%a b", "fe80::1%a%b", "fe80::1%abcdefghijklmnop", "[::1]", "::1/128",
  };
  for (const char* c : cases) EXPECT_FALSE(Addr::parse(c)) << c;
}

TEST(IpAddrTest, FamiliesAndMapping) {
  Addr v4 = addr("1.2.3.4");
  Addr mapped = addr("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.is4());
  EXPECT_EQ(v4.bitLen(), 32);
  EXPECT_EQ(v4.bytes().size(), 4u);
  EXPECT_TRUE(mapped.is6());
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_FALSE(addr("::102:304").is4In6());
  // The IPv4 address and its IPv4-mapped form are distinct values of different families.
  EXPECT_NE(v4, mapped);
  // The zero Addr is invalid, has no bits and no bytes, and prints a fixed marker.
  EXPECT_FALSE(Addr{}.isValid());
  EXPECT_EQ(Addr{}.bitLen(), 0);
  EXPECT_TRUE(Addr{}.bytes().empty());
  EXPECT_EQ(Addr{}.toString(), "invalid IP");
  Addr zoned = addr("fe80::1%eth0");
  EXPECT_EQ(zoned.zone(), "eth0");
  EXPECT_EQ(zoned.withoutZone(), addr("fe80::1"));
  // The zone takes part in equality, and withoutZone strips it.
  EXPECT_NE(zoned, addr("fe80::1"));
}

TEST(IpAddrTest, GlobalUnicastClass) {
  // Private, shared and documentation ranges count as global unicast here. Unspecified, broadcast,
  // loopback, multicast and link-local addresses do not, including their IPv4-mapped forms, and a
  // zone changes nothing either way.
  const char* global[] = {"100.64.0.1", "10.0.0.1", "192.168.1.1", "198.18.0.1", "192.0.2.53",
                          "8.8.8.8", "fd00::1", "2001:db8::1", "fd00::53%tesk0"};
  const char* notGlobal[] = {"0.0.0.0", "255.255.255.255", "127.0.0.1", "127.255.0.9",
                             "224.0.0.1", "239.1.1.1", "169.254.1.1", "::", "::1", "fe80::1",
                             "febf::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:0.0.0.0",
                             "::%eth0"};
  for (const char* s : global) EXPECT_TRUE(addr(s).isGlobalUnicast()) << s;
  for (const char* s : notGlobal) EXPECT_FALSE(addr(s).isGlobalUnicast()) << s;
  EXPECT_FALSE(Addr{}.isGlobalUnicast());
  EXPECT_TRUE(addr("fec0::1").isGlobalUnicast());  // just past fe80::/10
  // An IPv4-mapped address is classified by its embedded IPv4 address.
  EXPECT_TRUE(addr("::ffff:1.2.3.4").isGlobalUnicast());
}

TEST(IpAddrTest, Ordering) {
  // Invalid, then IPv4, then IPv6; bytes big-endian; then zone.
  std::vector<Addr> sorted = {Addr{},           addr("0.0.0.0"),      addr("1.2.3.4"),
                              addr("1.2.3.5"),  addr("255.0.0.0"),    addr("::"),
                              addr("::1"),      addr("::ffff:0.0.0.0"), addr("fd00::1"),
                              addr("fd00::1%a"), addr("fd00::1%b"),   addr("fd00::2")};
  for (size_t i = 0; i + 1 < sorted.size(); ++i)
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].toString() << " " << sorted[i + 1].toString();
  // Sorting the reversed list must restore it, so operator< gives one consistent order.
  std::vector<Addr> shuffled(sorted.rbegin(), sorted.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
}

TEST(IpPrefixTest, ParseAndText) {
  // The address part is kept unmasked and canonicalised as in Addr.
  const Canon cases[] = {
      {"100.64.0.1/32", "100.64.0.1/32"},
      {"100.64.0.1/10", "100.64.0.1/10"},  // not masked
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::/8", "fd00::/8"},
      {"FD00::1/128", "fd00::1/128"},
      {"fd00:0::1/128", "fd00::1/128"},
      {"::ffff:100.64.0.0/106", "::ffff:100.64.0.0/106"},
      {"::/0", "::/0"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->toString(), c.canonical) << c.in;
  }
  // Refused: a missing address or length, leading zeros or signs, lengths over 32 or 128, a length
  // too large to parse, trailing text, and any zone.
  const char* refused[] = {"fd00::1",     "100.64.0.1/032", "100.064.0.1/32", "100.64.0.1/33",
                           "fd00::1/129", "1.2.3.4/",       "1.2.3.4/+1",     "1.2.3.4/-1",
                           "/32",         "1.2.3.4/3 ",     "1.2.3.4//32",    "fe80::1%eth0/128",
                           "1.2.3.4/00",  "1.2.3.4/1e1",    "1.2.3.4/99999999999"};
  for (const char* s : refused) EXPECT_FALSE(Prefix::parse(s)) << s;
}

TEST(IpPrefixTest, ConstructionAndMasking) {
  EXPECT_FALSE(Prefix().isValid());
  // The invalid Prefix reports -1 bits, and an out-of-range length or an invalid address yields a
  // value equal to it.
  EXPECT_EQ(Prefix().bits(), -1);
  EXPECT_EQ(Prefix().toString(), "invalid Prefix");
  EXPECT_FALSE(Prefix(addr("1.2.3.4"), 33).isValid());
  EXPECT_FALSE(Prefix(addr("1.2.3.4"), -1).isValid());
  EXPECT_FALSE(Prefix(Addr{}, 0).isValid());
  EXPECT_EQ(Prefix(addr("1.2.3.4"), 33), Prefix());
  EXPECT_TRUE(Prefix(addr("fd00::1"), 128).isValid());

  const Canon masks[] = {
      {"100.64.0.1/10", "100.64.0.0/10"},   {"100.127.255.255/10", "100.64.0.0/10"},
      {"1.2.3.4/0", "0.0.0.0/0"},           {"1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.255/31", "1.2.3.254/31"},     {"fd12:3456::1/8", "fd00::/8"},
      {"fd00::ffff/127", "fd00::fffe/127"}, {"::ffff:100.65.1.1/106", "::ffff:100.64.0.0/106"},
  };
  for (const auto& c : masks) EXPECT_EQ(prefix(c.in).masked().toString(), c.canonical) << c.in;
  // Masking drops the zone.
  Prefix zoned(addr("fe80::1%eth0"), 64);
  EXPECT_EQ(zoned.addr().zone(), "eth0");
  EXPECT_EQ(zoned.masked().addr(), addr("fe80::"));
  EXPECT_FALSE(Prefix().masked().isValid());
}

TEST(IpPrefixTest, Contains) {
  // Containment needs the same family and an address without a zone, and it compares only the
  // first bits of an unmasked prefix: fd00::1/127 ignores the last bit, so fd00:: matches and
  // fd00::2 does not.
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.1", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"100.64.0.1/10", "100.100.0.0", true},  // unmasked prefix still compares its first bits
      {"0.0.0.0/0", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"100.64.0.0/10", "::ffff:100.64.0.1", false},  // mapped is IPv6
      {"::ffff:100.64.0.0/106", "100.64.0.1", false},
      {"::ffff:100.64.0.0/106", "::ffff:100.64.0.1", true},
      {"fd00::/8", "fd00::1", true},
      {"fd00::/8", "fdff:ffff::1", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::/8", "fd00::1%eth0", false},  // zoned addresses are never contained
      {"::/0", "::1", true},
      {"::/0", "1.2.3.4", false},
      {"fd00::1/127", "fd00::", true},
      {"fd00::1/127", "fd00::2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.want) << c.prefix << " " << c.addr;
  // An invalid prefix contains nothing, and no prefix contains the invalid Addr.
  EXPECT_FALSE(Prefix().contains(addr("1.2.3.4")));
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(Addr{}));
}

TEST(IpAddrPortTest, ParseAndText) {
  // IPv6 needs brackets and IPv4 must not have them; the port is decimal from 0 to 65535 without
  // leading zeros or sign.
  const Canon cases[] = {
      {"192.0.2.53:1053", "192.0.2.53:1053"},
      {"[fd00::53]:1053", "[fd00::53]:1053"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"[FD00::53]:1053", "[fd00::53]:1053"},
      {"[::ffff:192.0.2.53]:0", "[::ffff:192.0.2.53]:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::parse(c.in);
    ASSERT_TRUE(ap) << c.in;
    EXPECT_EQ(ap->toString(), c.canonical) << c.in;
  }
  auto ap = AddrPort::parse("[fe80::1%eth0]:53");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->addr(), addr("fe80::1%eth0"));
  EXPECT_EQ(ap->port(), 53);

  // Refused: a missing or empty port, port 65536, leading zeros or signs in the port, misplaced
  // brackets, an empty address, a bad zone and trailing text.
  const char* refused[] = {"192.0.2.53",       "192.0.2.53:",      "192.0.2.53:65536",
                           "192.0.2.53:01053", "192.0.2.53:-1",    "192.0.2.53:+53",
                           "fd00::53:1053",    "[192.0.2.53]:53",  "[fd00::53]",
                           "[fd00::53:1053",   "fd00::53]:1053",   "[]:53",
                           ":53",              "[fd00::53]:53x",   "[fd00::53%]:53",
                           "[fe80::1%a]b]:53", "[fe80::1%a#b]:53", "192.0.2.53:1053 "};
  for (const char* s : refused) EXPECT_FALSE(AddrPort::parse(s)) << s;

  // The default AddrPort is invalid, and equality compares both address and port.
  EXPECT_FALSE(AddrPort().isValid());
  EXPECT_EQ(AddrPort().toString(), "invalid AddrPort");
  EXPECT_EQ(AddrPort(addr("192.0.2.53"), 1053), *AddrPort::parse("192.0.2.53:1053"));
  EXPECT_NE(AddrPort(addr("192.0.2.53"), 1053), AddrPort(addr("192.0.2.53"), 1054));
}

}  // namespace
}  // namespace tesk::ip
