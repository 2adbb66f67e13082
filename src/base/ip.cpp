/*
 * Parses, formats, classifies and orders IP addresses, and builds prefixes and address-port pairs
 * on top of them. Addr::parse sends text without a colon to parse4; any other text has its "%zone"
 * split off and checked, then goes to parse6. toString writes into a fixed TextBuf through format4
 * or format6. The class tests first turn an IPv4-mapped address into its IPv4 form with unmapped.
 * Prefix and AddrPort reuse Addr::parse and parseDecimal for their own number parts.
 */
#include "base/ip.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tesk::ip {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal without sign or leading zeros ("0" itself is fine), at most max.
std::optional<unsigned> parseDecimal(std::string_view s, unsigned max) {
  // Five digits at most keeps v well inside unsigned before the max test; every caller's max is at
  // most 65535.
  if (s.empty() || s.size() > 5) return std::nullopt;
  // "0" passes, but "01" and "00" are refused.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // For example "256" with max 255 fails here.
  if (v > max) return std::nullopt;
  return v;
}

// Zones name an interface (or its index). Only characters that interface
// names commonly use are accepted, so that a zone can never carry text that
// a consumer of the address text would read as syntax ("#", "]", "%", ":",
// white space, control bytes).
constexpr size_t kMaxZoneLen = 15;

bool validZone(std::string_view z) {
  // An empty zone ("fe80::1%") is refused here.
  if (z.empty() || z.size() > kMaxZoneLen) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' ||
           c == '_' || c == '.';
  });
}

// Fields 0 to 2 must each end at a dot, and field 3 takes all the rest. So "1.2.3.4.5" leaves
// "4.5" as the last field, which fails on the non-digit '.'.
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    std::string_view field = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (field.size() > 3) return std::nullopt;
    auto v = parseDecimal(field, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

// Fills bytes left to right and records the byte offset where "::" appeared. At the end it shifts
// the bytes after that offset to the right end and zero-fills the gap.
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  size_t n = 0;          // bytes filled
  int ellipsis = -1;     // byte offset of "::"
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (!s.empty()) {
    // One group: up to four hex digits, or a dotted IPv4 tail.
    size_t len = 0;
    unsigned v = 0;
    // A fifth hex digit fails the group, so "12345::" is refused.
    while (len < s.size() && hexValue(s[len]) >= 0) {
      if (len == 4) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(hexValue(s[len]));
      ++len;
    }
    // Digits followed by '.' start a dotted IPv4 tail. parse4 rereads them as decimal from the
    // start of s and takes the whole rest of the text. The tail needs 4 free bytes, hence n <= 12.
    if (len < s.size() && s[len] == '.') {
      if (n > 12) return std::nullopt;
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      std::memcpy(out.data() + n, v4->data(), 4);
      n += 4;
      s = {};
      break;
    }
    // len == 0 catches text such as ":::" or "1::g"; n == 16 catches a ninth group.
    if (len == 0 || n == 16) return std::nullopt;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    s.remove_prefix(len);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    // A second ':' right after the separator marks the ellipsis at the bytes filled so far. Only
    // one is allowed.
    if (s.starts_with(":")) {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single ':'
    }
  }
  if (ellipsis < 0) {
    // Without "::", exactly eight groups (or six groups and a tail) are required.
    if (n != 16) return std::nullopt;
    return out;
  }
  // "::" stands for at least one zero group.
  if (n == 16) return std::nullopt;
  size_t gap = 16 - n;
  auto e = static_cast<size_t>(ellipsis);
  // For "1::2": out starts 00 01 00 02, n = 4, e = 2, gap = 12. Bytes 2..3 move to 14..15 and
  // bytes 2..13 become zero, giving 1::2 in full.
  std::memmove(out.data() + e + gap, out.data() + e, n - e);
  std::fill(out.begin() + static_cast<ptrdiff_t>(e),
            out.begin() + static_cast<ptrdiff_t>(e + gap), uint8_t{0});
  return out;
}

const char kHex[] = "0123456789abcdef";

// Address text is built in a fixed buffer: 39 bytes is the longest IPv6
// text without zone ("::ffff:" and a dotted tail is shorter).
struct TextBuf {
  // put does no bounds check; the callers write at most 39 bytes.
  char data[48];
  size_t n = 0;
  void put(char c) { data[n++] = c; }
  // Room for a "/128" suffix without a second allocation.
  std::string str() const {
    std::string s;
    s.reserve(n + 4);
    s.append(data, n);
    return s;
  }
};

// Leading zero digits are dropped but the last digit is always written: 0 gives "0", 0x0db8 gives
// "db8".
void appendHexGroup(TextBuf& out, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out.put(kHex[d]);
      started = true;
    }
  }
}

template <class Out>
void appendDecimalOctet(Out& out, unsigned v) {
  // Handles 0 to 999 without leading zeros; the middle digit of 128 is 128 / 10 % 10 = 2.
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void format4(TextBuf& out, std::span<const uint8_t> b) {
  // An adapter that gives TextBuf a push_back, so the same template serves both TextBuf and
  // std::string.
  struct Put {
    TextBuf& t;
    void push_back(char c) { t.put(c); }
  } put{out};
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.put('.');
    appendDecimalOctet(put, b[i]);
  }
}

void format6(TextBuf& out, const std::array<uint8_t, 16>& b) {
  unsigned g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // Longest run of two or more zero groups; the first one on ties.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict ">" keeps the first run when two runs are equally long.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", never as "::".
  if (bestLen < 2) bestStart = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.put(':');
      out.put(':');
      // The loop's ++i steps past the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // Writes ':' before every group except at the start and right after "::". For
    // 2001:db8:0:0:0:0:0:1 this gives "2001:db8" + "::" + "1".
    if (out.n != 0 && out.data[out.n - 1] != ':') out.put(':');
    appendHexGroup(out, g[i]);
  }
}

bool is4In6Bytes(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  // IPv4-mapped means 80 zero bits followed by 0xffff.
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

// ---- Addr ----

Addr Addr::v4(const std::array<uint8_t, 4>& b) {
  Addr a;
  // Bytes 4..15 stay zero from the default b_, which the byte-wise ordering relies on.
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.width_ = 32;
  return a;
}

Addr Addr::v6(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.b_ = b;
  a.zone_ = std::move(zone);
  a.width_ = 128;
  return a;
}

std::optional<Addr> Addr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto b = parse4(text);
    if (!b) return std::nullopt;
    return v4(*b);
  }
  std::string zone;
  // The split is at the first '%'; a second '%' fails validZone.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view z = text.substr(pct + 1);
    if (!validZone(z)) return std::nullopt;
    zone.assign(z);
    text = text.substr(0, pct);
  }
  auto b = parse6(text);
  if (!b) return std::nullopt;
  return v6(*b, std::move(zone));
}

bool Addr::is4In6() const noexcept { return is6() && is4In6Bytes(b_); }

Addr Addr::withoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

std::span<const uint8_t> Addr::bytes() const noexcept {
  // width_ / 8 gives 0, 4 or 16 bytes.
  return std::span<const uint8_t>(b_.data(), static_cast<size_t>(width_ / 8));
}

namespace {

// The IPv4 address an IPv4-mapped address stands for, else the address
// itself: the address classes treat ::ffff:127.0.0.1 as loopback.
Addr unmapped(const Addr& a) {
  if (!a.is4In6()) return a;
  auto b = a.bytes();
  return Addr::v4({b[12], b[13], b[14], b[15]});
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

bool Addr::isUnspecified() const noexcept {
  Addr a = unmapped(*this);
  // The isValid test matters: an invalid address has no bytes, and allZero of an empty span is
  // true.
  return a.isValid() && allZero(a.bytes());
}

bool Addr::isLoopback() const noexcept {
  Addr a = unmapped(*this);
  if (a.is4()) return a.b_[0] == 127;
  if (!a.is6()) return false;
  // Only ::1 counts.
  return allZero(std::span<const uint8_t>(a.b_.data(), 15)) && a.b_[15] == 1;
}

bool Addr::isMulticast() const noexcept {
  Addr a = unmapped(*this);
  if (a.is4()) return (a.b_[0] & 0xf0) == 0xe0;
  return a.is6() && a.b_[0] == 0xff;
}

bool Addr::isLinkLocalUnicast() const noexcept {
  Addr a = unmapped(*this);
  if (a.is4()) return a.b_[0] == 169 && a.b_[1] == 254;
  // The top ten bits must be 1111111010, which is fe80::/10.
  return a.is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool Addr::isGlobalUnicast() const noexcept {
  if (!isValid()) return false;
  Addr a = unmapped(*this);
  if (a.isUnspecified()) return false;
  if (a.is4() && a.b_[0] == 255 && a.b_[1] == 255 && a.b_[2] == 255 && a.b_[3] == 255)
    return false;
  return !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::string Addr::toString() const {
  if (!isValid()) return "invalid IP";
  TextBuf text;
  if (is4()) {
    format4(text, bytes());
  } else if (is4In6()) {
    // A mapped address is written as "::ffff:" and then the dotted form of bytes 12..15.
    for (char c : std::string_view("::ffff:")) text.put(c);
    format4(text, bytes().subspan(12));
  } else {
    format6(text, b_);
  }
  std::string out = text.str();
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& o) const noexcept {
  // Comparing widths first puts invalid (0) before IPv4 (32) before IPv6 (128).
  if (auto c = width_ <=> o.width_; c != 0) return c;
  // The 16 bytes as two big-endian 64-bit halves.
  auto half = [](const std::array<uint8_t, 16>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    // Swapping on little-endian hosts makes the integer comparison match byte-by-byte network
    // order.
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  };
  if (auto c = half(b_, 0) <=> half(o.b_, 0); c != 0) return c;
  if (auto c = half(b_, 8) <=> half(o.b_, 8); c != 0) return c;
  return zone_ <=> o.zone_;
}

// ---- Prefix ----

Prefix::Prefix(Addr addr, int bits) {
  // On any failed check the prefix keeps bits_ = -1 and stays invalid.
  if (addr.isValid() && bits >= 0 && bits <= addr.bitLen()) {
    addr_ = std::move(addr);
    bits_ = bits;
  }
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto addr = Addr::parse(addrText);
  if (!addr) return std::nullopt;
  auto bits = parseDecimal(text.substr(slash + 1), static_cast<unsigned>(addr->bitLen()));
  if (!bits) return std::nullopt;
  return Prefix(std::move(*addr), static_cast<int>(*bits));
}

Prefix Prefix::masked() const {
  if (!isValid()) return {};
  auto src = addr_.bytes();
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < src.size(); ++i) {
    int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    b[i] = static_cast<uint8_t>(src[i] & static_cast<uint8_t>(0xff00u >> keep));
  }
  if (addr_.is4()) return Prefix(Addr::v4({b[0], b[1], b[2], b[3]}), bits_);
  return Prefix(Addr::v6(b), bits_);
}

bool Prefix::contains(const Addr& a) const noexcept {
  if (!isValid() || !a.zone().empty() || a.bitLen() != addr_.bitLen()) return false;
  auto p = addr_.bytes();
  auto q = a.bytes();
  int left = bits_;
  // Only bytes inside the prefix are compared, so /0 contains every zone-free address of its
  // family.
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    auto mask = static_cast<uint8_t>(0xff00u >> std::min(left, 8));
    if ((p[i] & mask) != (q[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  std::string out = addr_.toString();
  out.push_back('/');
  appendDecimalOctet(out, static_cast<unsigned>(bits_));
  return out;
}

// ---- AddrPort ----

std::optional<AddrPort> AddrPort::parse(std::string_view text) {
  // The last ':' separates the port, so the colons of an IPv6 host stay in host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parseDecimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::optional<Addr> addr;
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    addr = Addr::parse(host.substr(1, host.size() - 2));
    if (!addr || !addr->is6()) return std::nullopt;
  } else {
    addr = Addr::parse(host);
    if (!addr || !addr->is4()) return std::nullopt;
  }
  return AddrPort(std::move(*addr), static_cast<uint16_t>(*port));
}

std::string AddrPort::toString() const {
  if (addr_.is4()) return addr_.toString() + ":" + std::to_string(port_);
  if (addr_.is6()) return "[" + addr_.toString() + "]:" + std::to_string(port_);
  return "invalid AddrPort";
}

}  // namespace tesk::ip
