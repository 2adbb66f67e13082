/*
 * Parses command-line integers. parseUint does the work: it resolves a base-0 prefix and
 * accumulates digits, checking overflow of both 64 bits and the requested width. It checks
 * underscore placement afterwards on the whole text, and only if an underscore was skipped.
 * parseInt strips a sign, hands the magnitude to parseUint, applies the signed bounds and rewraps
 * any error so the message names the signed text.
 */
#include "numbers.hpp"

namespace tesk::tesknetd {

namespace {

// Sets the ASCII case bit, so 'X' becomes 'x' and digits stay unchanged. Other characters may
// change, which is why results are only compared with letter ranges.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error numberError(std::string_view text, const ErrorKind& kind) {
  return errorf("parsing %q: %w", text, Error::of(kind));
}

// Underscores may only separate digits, or follow a base prefix, and may
// not end the number.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After a prefix the state starts at '0', so "0x_1" is accepted.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit; for example "1_!" is refused.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<uint64_t> parseUint(std::string_view text, int base, int bits) {
  std::string_view s = text;
  if (s.empty()) return fail(numberError(text, errSyntax));
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    // A lone "0" takes the octal branch and leaves an empty string, which parses as 0. "0x" is
    // only two characters long, so it also goes octal, and 'x' then fails as a digit.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (base < 2 || base > 36 || bits < 1 || bits > 64) return fail(numberError(text, errSyntax));
  // For example, bits 8 gives maxVal 255.
  const uint64_t maxVal = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // With base 10 the cutoff is 1844674407370955162; any n at or above it would overflow when
  // multiplied by the base.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    // Underscores are skipped only with base 0; with an explicit base, '_' falls through to the
    // syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return fail(numberError(text, errSyntax));
    }
    if (d >= static_cast<unsigned>(base)) return fail(numberError(text, errSyntax));
    if (n >= cutoff) return fail(numberError(text, errRange));
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    // n1 < n catches wraparound when adding the digit; maxVal enforces the requested width.
    if (n1 < n || n1 > maxVal) return fail(numberError(text, errRange));
    n = n1;
  }
  if (underscores && !underscoresOK(text)) return fail(numberError(text, errSyntax));
  return n;
}

Result<int64_t> parseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return fail(numberError(text, errSyntax));
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // The width is checked here so that the error names the full signed text.
  if (bits < 1 || bits > 64) return fail(numberError(text, errSyntax));
  auto magnitude = parseUint(s, base, bits);
  if (!magnitude) {
    return fail(numberError(text, magnitude.error().is(errRange) ? errRange : errSyntax));
  }
  // For example, bits 8 gives a cutoff of 128: positive values up to 127 are allowed, negative
  // ones down to -128.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!negative && *magnitude >= cutoff) return fail(numberError(text, errRange));
  if (negative && *magnitude > cutoff) return fail(numberError(text, errRange));
  // The unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

}  // namespace tesk::tesknetd
