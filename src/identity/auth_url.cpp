/*
 * Checks by hand, without building a parsed URI, whether text is an https URL fit for a pending
 * authorization link. isHTTPSAuthURL cuts the text from the front: the scheme, then the "//", then
 * the fragment, the query and the path, until only the authority is left. validAuthority splits
 * host from port, sending a bracketed host to validIPLiteral and any other host to a character
 * test. onlyChars applies each component's character set and checks every percent escape.
 */
#include "identity/auth_url.hpp"

#include <arpa/inet.h>

#include <string>

namespace tesk::identity {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is allowed by `allowed` or starts a percent escape "%HH".
template <class Allowed>
bool onlyChars(std::string_view s, Allowed allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A '%' needs two hex digits after it: in "a%4" the test i + 2 >= size holds and the string
      // fails, while "%41" passes and the loop steps past both digits.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Folds only ASCII letters, so "HTTPS" and "hTtPs" both match "https", while any other byte must
// match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address with an optional "%25" zone
// (RFC 6874), or an IPvFuture literal.
bool validIPLiteral(std::string_view s) {
  // IPvFuture is "v", at least one hex digit, a dot, then at least one further character; the test
  // dot < 2 rejects "v.x".
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const auto dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view addr = s;
  // A zone needs "%25" and at least one more character, so "fe80::1%25eth0" gives inet_pton only
  // "fe80::1", while a bare "%25" fails.
  if (const auto zone = s.find('%'); zone != std::string_view::npos) {
    addr = s.substr(0, zone);
    const std::string_view rest = s.substr(zone);
    if (rest.size() <= 3 || rest.substr(0, 3) != "%25" || !onlyChars(rest.substr(3), isUnreserved)) return false;
  }
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(addr).c_str(), buf) == 1;
}

// authority = host [":" port] with no user information; the host must not
// be empty.
bool validAuthority(std::string_view authority) {
  // Any '@' is refused, which rules out user information before the host is looked at.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (host.empty() || !validIPLiteral(host)) return false;
  } else {
    // Without brackets, the last ':' starts the port. With no colon, substr(0, npos) keeps the
    // whole text as the host. An empty port, as in "host:", passes the digit loop.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !onlyChars(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return false;
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool isHTTPSAuthURL(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return false;
  if (!equalFoldASCII(text.substr(0, colon), "https")) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // no authority, so no host
  rest.remove_prefix(2);

  std::string_view fragment;
  bool hasFragment = false;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  // Only a trailing "#" with nothing after it is accepted.
  if (hasFragment && !fragment.empty()) return false;

  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  if (!validAuthority(authority)) return false;
  if (!onlyChars(path, [](char c) { return isPChar(c) || c == '/'; })) return false;
  return onlyChars(query, [](char c) { return isPChar(c) || c == '/' || c == '?'; });
}

}  // namespace tesk::identity
