// IP address, prefix and address-and-port value types.
//
// Parsing is strict: IPv4 is four dot-separated decimal octets without leading
// zeros; IPv6 is RFC 4291 text, optionally with a "%zone" (addresses only) and
// an embedded dotted IPv4 tail. toString() gives the canonical text: dotted
// decimal for IPv4, RFC 5952 for IPv6 (lower case, longest run of two or more
// zero groups as "::", first run on ties), with a dotted tail only for
// IPv4-mapped addresses (::ffff:a.b.c.d). An IPv4-mapped IPv6 address is an
// IPv6 value, distinct from the IPv4 address.
//
// A zone is 1 to 15 bytes of ASCII letters, digits, '-', '_' and '.' (what
// interface names and indexes use); anything else in a zone is refused, so a
// zone never brings syntax of its own into texts built from an address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tesk::ip {

class Addr {
 public:
  // The zero value: invalid, bitLen() == 0.
  Addr() = default;
  static Addr v4(const std::array<uint8_t, 4>& b);
  static Addr v6(const std::array<uint8_t, 16>& b, std::string zone = {});
  static std::optional<Addr> parse(std::string_view text);

  bool isValid() const noexcept { return width_ != 0; }
  bool is4() const noexcept { return width_ == 32; }
  bool is6() const noexcept { return width_ == 128; }
  bool is4In6() const noexcept;
  // 0 (invalid), 32 or 128.
  int bitLen() const noexcept { return width_; }
  const std::string& zone() const noexcept { return zone_; }
  Addr withoutZone() const;
  // 4 bytes for IPv4, 16 for IPv6 (network order); empty when invalid.
  std::span<const uint8_t> bytes() const noexcept;

  // The classes ignore the zone; an IPv4-mapped address is classed as the
  // IPv4 address it maps (::ffff:127.0.0.1 is loopback).
  bool isUnspecified() const noexcept;
  bool isLoopback() const noexcept;
  bool isMulticast() const noexcept;
  bool isLinkLocalUnicast() const noexcept;
  // Not unspecified, not 255.255.255.255, not loopback, multicast or
  // link-local unicast. Private and unique-local addresses count.
  bool isGlobalUnicast() const noexcept;

  // Canonical text; "invalid IP" when invalid.
  std::string toString() const;

  // Order: invalid < IPv4 < IPv6; then bytes as a big-endian number; then zone.
  std::strong_ordering operator<=>(const Addr& o) const noexcept;
  bool operator==(const Addr& o) const noexcept = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 uses b_[0..3]
  std::string zone_;
  uint8_t width_ = 0;
};

class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;
  // Valid when addr is valid and 0 <= bits <= addr.bitLen(); else invalid.
  Prefix(Addr addr, int bits);
  // "address/length"; the length is decimal without leading zeros or sign;
  // a zone in the address is a parse failure.
  static std::optional<Prefix> parse(std::string_view text);

  bool isValid() const noexcept { return bits_ >= 0; }
  const Addr& addr() const noexcept { return addr_; }
  // -1 when invalid.
  int bits() const noexcept { return bits_; }
  // The prefix with every address bit beyond the length cleared (and no zone).
  Prefix masked() const;
  // Valid prefix, zone-free address of the same family, first bits() equal.
  bool contains(const Addr& a) const noexcept;
  // Canonical text, unmasked: "100.64.0.1/10". "invalid Prefix" when invalid.
  std::string toString() const;

  bool operator==(const Prefix& o) const noexcept = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  // "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%zone]:port" (brackets required
  // for IPv6 and refused for IPv4); the port is decimal without leading zeros.
  static std::optional<AddrPort> parse(std::string_view text);
  const Addr& addr() const noexcept { return addr_; }
  uint16_t port() const noexcept { return port_; }
  bool isValid() const noexcept { return addr_.isValid(); }
  // "192.0.2.53:1053", "[fd00::53]:1053", "[fe80::1%eth0]:53".
  std::string toString() const;
  bool operator==(const AddrPort& o) const noexcept = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

}  // namespace tesk::ip
